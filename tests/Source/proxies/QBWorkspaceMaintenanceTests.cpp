// The workspace's device identifiers, maintenance requests and test-rig
// hooks against a real qbd, from a process without the maintenance
// entitlements: what qbd refuses comes back as its error, the advertising
// identifier stays all zero, and the hooks do nothing outside the test rig.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "ProxyWorld.h"
#include "Quaybell/base/QBCallerIdentity.h"
#include "Quaybell/proxies/QBApplicationWorkspace+Maintenance.h"

namespace {

using proxytest::describe;
using proxytest::ProxyWorld;
using proxytest::text;

// Checks each workspace call by its return value and by the error it leaves in the caller's
// reference, from a process that qbd will not let do maintenance. Identifiers are compared as
// text, with "<nil>" standing for a null one, so two null answers also count as equal. A fresh
// workspace object serves each test, but the daemon behind it is shared. The test that replaces
// the set of removed system applications therefore puts the earlier set back.
std::string uuidText(const kr::Ref<KRUUIDRef>& uuid) {
  return uuid ? text(kr::adopt(KRUUIDCreateString(nullptr, uuid.get())).get()) : "<nil>";
}

class WorkspaceMaintenance : public ::testing::Test {
 protected:
  // A fatal assertion in SetUp makes gtest skip the test body, so no test calls the workspace
  // without a running daemon.
  void SetUp() override { ASSERT_TRUE(ProxyWorld::shared().serving()) << "qbd did not start"; }
  QBApplicationWorkspaceMaintenance ws_;
};

TEST_F(WorkspaceMaintenance, VersionsCompareByTheirNumbers) {
  // Parts are compared as numbers from the left: "1.10" beats "1.9" because 10 > 9, although as
  // text it would sort lower. "10" beats "9.9.9" on the first part alone, whatever the number of
  // parts. Equal versions pass, as the minimum is inclusive.
  struct Case {
    const char* version;
    const char* minimum;
    bool expected;
  } const cases[] = {{"2.0", "2.0", true}, {"2.0", "1.9", true},  {"1.9", "2.0", false},
                     {"1.10", "1.9", true}, {"1.2.3", "1.2.4", false}, {"10", "9.9.9", true}};
  for (const Case& c : cases)
    EXPECT_EQ(ws_.isVersion(kr::makeString(c.version).get(), kr::makeString(c.minimum).get()), c.expected)
        << c.version << " >= " << c.minimum;
  // Each death check runs its statement in a child process, so the failed assertion ends the child
  // and this test goes on.
  EXPECT_DEATH(ws_.isVersion(nullptr, KRSTR("1")), "version != nil");
  EXPECT_DEATH(ws_.isVersion(KRSTR("1"), nullptr), "minVersion != nil");
}

TEST_F(WorkspaceMaintenance, TheAdvertisingIdentifierIsAlwaysZero) {
  const std::string zero = "00000000-0000-0000-0000-000000000000";
  EXPECT_EQ(uuidText(ws_.deviceIdentifierForAdvertising()), zero);
  ws_.clearAdvertisingIdentifier();
  EXPECT_EQ(uuidText(ws_.deviceIdentifierForAdvertising()), zero);
  EXPECT_FALSE(ws_.urlContainsDeviceIdentifierForAdvertising(nullptr));
}

TEST_F(WorkspaceMaintenance, VendorIdentifiersAreStableAnswersOfTheService) {
  // Whatever qbd answers this process (nil without the vendor entitlement),
  // it answers the same each time, and the call returns.
  EXPECT_EQ(uuidText(ws_.deviceIdentifierForVendor()), uuidText(ws_.deviceIdentifierForVendor()));
  // The two calls differ only in the second argument, null against "ignored", so equal answers
  // show that it has no effect on the identifier.
  EXPECT_EQ(uuidText(ws_.createDeviceIdentifierWithVendorName(KRSTR("Example"), nullptr)),
            uuidText(ws_.createDeviceIdentifierWithVendorName(KRSTR("Example"), KRSTR("ignored"))));
  // The seed is never handed out.
  EXPECT_FALSE(ws_.deviceIdentifierForVendorSeedData());
}

TEST_F(WorkspaceMaintenance, MaintenanceRequestsReportQbdsRefusal) {
  kr::Ref<const RZError> error;
  EXPECT_FALSE(ws_.garbageCollectDatabaseWithError(&error));
  EXPECT_EQ(describe(error), "RZOSStatusErrorDomain -54");
  // Cleared so that the next check cannot pass on the error left by the garbage collection
  // request.
  error = nullptr;
  EXPECT_FALSE(ws_.forceDatabaseSaveForTestingWithError(&error));
  EXPECT_EQ(describe(error), "RZOSStatusErrorDomain -54");
  EXPECT_FALSE(ws_._QBPrivateDatabaseNeedsRebuild());
  EXPECT_FALSE(ws_._QBPrivateRebuildApplicationDatabasesForSystemApps(true, true, true));
  uid_t uid = 0;
  EXPECT_FALSE(ws_._QBPrivateRebuildApplicationDatabasesForSystemApps(false, false, true, &uid));
  // Mapping the database is a separate right: this process may map it, although the requests above
  // were refused with -54.
  const audit_token_t* own = _QBGetAuditTokenForSelf();
  ASSERT_TRUE(own);
  EXPECT_TRUE(ws_.mayProcessWithAuditTokenMapDatabase(*own));
  ws_._QBClearSchemaCaches();
  ws_.acquireDatabase();
}

TEST_F(WorkspaceMaintenance, ARestrictionUpdateCompletes) {
  std::mutex m;
  std::condition_variable cv;
  std::optional<std::string> outcome;
  ws_.noteRestrictionsUpdateForOpensWithCompletion([&](bool ok, const RZError* error) {
    std::lock_guard<std::mutex> lock(m);
    outcome = ok ? std::string("ok") : describe(error);
    cv.notify_all();
  });
  // The predicate also covers a completion that ran before the wait began, whose notification
  // would otherwise be missed. Only the arrival of an answer is required, not which one it was.
  std::unique_lock<std::mutex> lock(m);
  EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return outcome.has_value(); }));
  lock.unlock();
  // Read straight after the call with no lock or wait, so the refusal of a null URL has to reach
  // the completion before the call returns. A completion that never ran would leave this empty and
  // fail the comparison.
  std::optional<std::string> rebuilt;
  ws_.rebuildDatabaseContentForFrameworkAtURL(nullptr, [&](bool ok, const RZError* error) {
    rebuilt = ok ? std::string("ok") : describe(error);
  });
  EXPECT_EQ(rebuilt, std::optional<std::string>("RZOSStatusErrorDomain -4"));
}

TEST_F(WorkspaceMaintenance, RemovedSystemApplicationsGoThroughTheRestrictionsManager) {
  const void* ids[] = {KRSTR("com.example.Removed")};
  kr::Ref<KRSetRef> set = kr::adopt(KRSetCreate(nullptr, ids, 1, &kKRTypeSetCallBacks));
  // Kept for the last line of the test, because the set outlives this workspace object and would
  // otherwise be seen by later tests.
  kr::Ref<KRSetRef> before = ws_._QBPrivateRemovedSystemAppIdentifiers();
  ws_._QBPrivateSetRemovedSystemAppIdentifiers(set.get());
  kr::Ref<KRSetRef> now = ws_._QBPrivateRemovedSystemAppIdentifiers();
  ASSERT_TRUE(now);
  EXPECT_TRUE(KRSetContainsValue(now.get(), KRSTR("com.example.Removed")));
  ws_._QBPrivateUpdateAppRemovalRestrictions();
  ws_._QBPrivateSetRemovedSystemAppIdentifiers(before.get());
}

TEST_F(WorkspaceMaintenance, TestRigHooksDoNothingOutsideTheRig) {
  kr::Ref<const RZError> error;
  EXPECT_FALSE(ws_.qb_testWithCleanDatabaseWithError(&error));
  EXPECT_EQ(describe(error), "RZOSStatusErrorDomain -5500");
  // Starts with an unrelated error, so finding none afterwards proves that the call cleared the
  // reference and did not merely leave it alone.
  error = _QBMakeRZError(RZOSStatusErrorDomain, 1, nullptr);
  EXPECT_FALSE(ws_.qb_injectJWTypeWithDeclaration(nullptr, nullptr, &error));
  EXPECT_FALSE(error);
  ws_.qb_resetTestingDatabase();
}

}  // namespace
