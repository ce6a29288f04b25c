// One registration in a database: what becomes of the units already
// registered for the same item or identifier, the sequence number, the
// wrapped and plug-in forms and the refusals.
#include "bundlereading/QBServerBundleRegistration.h"

#include <gtest/gtest.h>

#include "Log/Sink.h"
#include "tables/QBBindingServices.h"
#include "Quaybell/base/QBErrors.h"
#include "Source/base/BaseTestSupport.h"
#include "Source/bundlereading/ServerRegistrationSupport.h"
#include "Source/tables/BundleFixtures.h"
#include "Source/tables/ScopedHooks.h"
#include "Support/LogCapture.h"
#include "registration/QBBundleReadingServices.h"

namespace {

using qbtest::plistArray;
using qbtest::plistBool;
using qbtest::plistDict;
using qbtest::plistInteger;
using qbtest::plistString;
using qbtest::Registered;
using qbtest::Request;
using qbtest::ServerDatabase;
using tablestest::StoreCensus;

// The common starting point, which tests alter in their own copy. Two requests with the default
// path meet as the same item; with different paths they share only the identifier, which is what
// the placeholder rules go by.
Request maps(const std::string& path = "Applications/Maps.app") {
  Request r;
  r.path = path;
  r.info = {{"KRBundleIdentifier", plistString("com.example.maps")}, {"KRBundleName", plistString("Maps")}};
  return r;
}

TEST(QBServerBundleRegistration, ReRegistrationReplacesTheUnitAndKeepsTheInstallType) {
  qbtest::useOwnNotifyFolder();
  ServerDatabase server;
  Request first = maps();
  first.install = {{"QBInstallType", plistInteger(3)}};
  const Registered a = server.registerBundle(first);
  ASSERT_EQ(a.status, 0);
  EXPECT_TRUE(a.registeredNew);
  EXPECT_TRUE(a.childItemsTrusted);
  // Copied out as a number, because the next registration removes unit a and its record with it.
  const uint64_t firstSequence = server.unit(a.unit)->sequenceNumber;
  EXPECT_EQ(server.sequenceNumber(), firstSequence);

  // This request names no install type, so a 3 in the new record has to be carried over from the
  // old one.
  const Registered b = server.registerBundle(maps());
  ASSERT_EQ(b.status, 0);
  EXPECT_TRUE(b.registeredNew);
  EXPECT_EQ(server.db().unitCount(server.db().schema().bundleTable), 1u) << "the old unit is gone";
  const QBBundleData* now = server.unit(b.unit);
  ASSERT_TRUE(now);
  EXPECT_GT(now->sequenceNumber, firstSequence);
  EXPECT_EQ(server.sequenceNumber(), now->sequenceNumber);
  EXPECT_EQ(now->installType, 3u) << "inherited from the unit it replaced";
  // Removing one unit and adding another must leave the store consistent, contents included, and
  // not just with the right count.
  EXPECT_TRUE(_VXStoreValidate(server.db().store(), kVXStoreValidateContents));
}

TEST(QBServerBundleRegistration, AnIncompleteRequestOverACompleteUnitChangesNothing) {
  qbtest::useOwnNotifyFolder();
  // Either key alone marks a request as incomplete. Each gets a database of its own, so the second
  // round does not start from what the first one left.
  for (const char* key : {"_QBInfoPlistIsMissing", "_QBNoExecutableInfo"}) {
    SCOPED_TRACE(key);
    ServerDatabase server;
    const Registered a = server.registerBundle(maps());
    ASSERT_EQ(a.status, 0);
    const uint64_t sequence = server.sequenceNumber();
    // Taken after the complete bundle is in, so the later comparison shows that the skipped
    // request left the store as it was, beyond the unchanged sequence number.
    const StoreCensus before = StoreCensus::of(server.db().store());
    Log::CaptureSink sink;
    Request incomplete = maps();
    incomplete.info.push_back({key, plistBool(true)});
    const Registered b = server.registerBundle(incomplete);
    EXPECT_EQ(b.status, 0);
    // The caller still gets a usable unit: the one already registered, with registeredNew false.
    EXPECT_EQ(b.unit, a.unit);
    EXPECT_FALSE(b.registeredNew);
    EXPECT_EQ(server.sequenceNumber(), sequence);
    EXPECT_TRUE(StoreCensus::of(server.db().store()) == before);
    EXPECT_TRUE(qbtest::logged(sink, "skipping registration of an incomplete bundle"));
  }
}

TEST(QBServerBundleRegistration, AnUntrustedRequestDoesNotReplaceATrustedUnit) {
  qbtest::useOwnNotifyFolder();
  // The same untrusted request is tried twice, and only QBIsWrappedBundle differs. Without it the
  // result is -10675; with it the request is accepted.
  const struct {
    const char* name;
    bool wrapped;
    OSStatus status;
  } cases[] = {{"untrusted", false, -10675}, {"a wrapped bundle passes", true, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerDatabase server;
    const Registered trusted = server.registerBundle(maps());
    ASSERT_EQ(trusted.status, 0);
    const uint64_t sequence = server.sequenceNumber();
    Request untrusted = maps();
    // Clears every option, the trust included; path and identifier stay the same, so the request
    // still meets the trusted unit.
    untrusted.options = 0;
    if (c.wrapped) untrusted.info.push_back({"QBIsWrappedBundle", plistBool(true)});
    Log::CaptureSink sink;
    const Registered r = server.registerBundle(untrusted);
    EXPECT_EQ(r.status, c.status);
    // Ties the log line to the outcome in both directions: it must appear on refusal and must be
    // absent when the wrapped bundle gets through.
    EXPECT_EQ(qbtest::logged(sink, "refusing to replace a trusted bundle with an untrusted one at the same path"),
              c.status != 0);
    if (c.status != 0) {
      EXPECT_TRUE(server.unit(trusted.unit)) << "the trusted unit stays";
      EXPECT_EQ(server.sequenceNumber(), sequence);
      EXPECT_EQ(r.unit, 0xFFFFFFFFu) << "no out is written";
    } else {
      // The wrapped bundle is let in at a price: its record carries the launch-disabled flag.
      EXPECT_NE(server.unit(r.unit)->_bundleFlags & kQBBundleFlagLaunchDisabled, 0u);
    }
  }
}

TEST(QBServerBundleRegistration, PlaceholdersAndDowngradesReplaceByIdentifier) {
  qbtest::useOwnNotifyFolder();
  Quaybell::BindingServices fakes = Quaybell::Hooks<Quaybell::BindingServices>::get();
  // Starts from the hooks in force and swaps a single entry, so the other binding services keep
  // working. The scoped install below puts the former hooks back when the test ends.
  fakes.BindingEvaluator_getBestBinding = &qbtest::fakeBestBinding;
  qbtest::ScopedHooks<Quaybell::BindingServices> installed(fakes);
  qbtest::TemporaryFolder containers;
  // Builds a trusted installation request. An empty install list means a real application; a
  // filled one means a placeholder.
  const auto installation = [&](const std::string& path, qbtest::PlistEntries install) {
    Request r = maps(path);
    r.options = kQBRegisterTrusted | kQBRegisterInstallation;
    // Has to be decided before BundleContainer is added below: after that the list is never empty,
    // and the real application would be sent as a placeholder too.
    if (!install.empty()) r.options |= kQBRegisterPlaceholder;  // every other install here is a placeholder's
    install.push_back({"BundleContainer", plistString(containers.path().c_str())});
    r.install = install;
    return r;
  };
  {
    SCOPED_TRACE("a placeholder beside an installed application");
    ServerDatabase server;
    const Registered installed = server.registerBundle(installation("Applications/Maps.app", {}));
    ASSERT_EQ(installed.status, 0);
    // Confirms that the BundleContainer entry reached the record before the placeholder rules are
    // tried on it.
    ASSERT_NE(server.unit(installed.unit)->appContainerAlias, 0u);
    const Registered placeholder = server.registerBundle(
        installation("placeholders/Maps.app", {{"IsPlaceholder", plistBool(true)}}));
    ASSERT_EQ(placeholder.status, 0);
    ASSERT_TRUE(server.unit(installed.unit)) << "the application stays";
    // The unit is looked up again, since the second registration changed it: the application is
    // marked as having a placeholder beside it, and the placeholder as an update.
    EXPECT_NE(server.unit(installed.unit)->_bundleFlags & kQBBundleFlagHasParallelPlaceholder, 0u);
    EXPECT_NE(server.unit(placeholder.unit)->_bundleFlags & kQBBundleFlagApplicationUpdate, 0u);

    // The installation that follows removes the placeholder and takes over
    // its install type and update flag.
    Request final = installation("Applications/Maps 2.app", {});
    const Registered done = server.registerBundle(final);
    ASSERT_EQ(done.status, 0);
    EXPECT_FALSE(server.db().unitCount(server.db().schema().bundleTable) > 1) << "placeholder and application gone";
    // The final request says nothing about an update, so the flag can only come from the
    // placeholder it removed.
    EXPECT_NE(server.unit(done.unit)->_bundleFlags & kQBBundleFlagApplicationUpdate, 0u);
  }
  {
    SCOPED_TRACE("a downgrade removes the application");
    ServerDatabase server;
    const Registered installed = server.registerBundle(installation("Applications/Maps.app", {}));
    ASSERT_EQ(installed.status, 0);
    const Registered downgrade = server.registerBundle(installation(
        "placeholders/Maps.app", {{"IsPlaceholder", plistBool(true)}, {"QBAppDowngrade", plistBool(true)}}));
    ASSERT_EQ(downgrade.status, 0);
    EXPECT_EQ(server.db().unitCount(server.db().schema().bundleTable), 1u);
    // With the application removed there is nothing left to update, so this placeholder lacks the
    // flag that the one in the block above received.
    EXPECT_EQ(server.unit(downgrade.unit)->_bundleFlags & kQBBundleFlagApplicationUpdate, 0u);
  }
}

// The inner bundle travels inside the outer one's info dictionary: QBWrappedBundleInfo holds its
// identifier, its own request object and its bookmark. A single call then registers both and
// reports two units.
TEST(QBServerBundleRegistration, AWrappedBundleIsRegisteredFirst) {
  qbtest::useOwnNotifyFolder();
  ServerDatabase server;
  Request wrapper = maps();
  // Passes true, unlike the other parsePlist calls here, because this dictionary is changed
  // afterwards; the const_cast below relies on it being mutable.
  kr::Ref<KRDictionaryRef> outer = qbtest::parsePlist(qbtest::plistDict(wrapper.info), true);
  kr::Ref<KRMutableDictionaryRef> wrapped = kr::adopt(KRDictionaryCreateMutable(
      nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  KRDictionarySetValue(wrapped, KRSTR("KRBundleIdentifier"), KRSTR("com.example.maps.inner"));
  KRDictionarySetValue(wrapped, KRSTR("QBIsWrappedBundle"), kKRBooleanTrue);
  // Built from the same fields as the outer request. What sets the inner bundle apart is its
  // dictionary and the bookmark to Wrapper/Inner.app.
  kr::Ref<QBRegistrationInfo> innerRequest = server.request(wrapper);
  KRDictionarySetValue(wrapped, KRSTR("QBWrappedRegInfo"), static_cast<KRTypeRef>(innerRequest.get()));
  kr::Ref<KRDataRef> innerBookmark = server.bookmark("Applications/Maps.app/Wrapper/Inner.app");
  KRDictionarySetValue(wrapped, KRSTR("QBWrappedBundleAlias"), innerBookmark.get());
  KRDictionarySetValue(const_cast<KRMutableDictionaryRef>(static_cast<KRDictionaryRef>(outer.get())),
                       KRSTR("QBWrappedBundleInfo"), wrapped.get());

  kr::Ref<QBRegistrationInfo> request = server.request(wrapper);
  kr::Ref<KRDataRef> bookmark = server.bookmark(wrapper.path);
  kr::Ref<KRDictionaryRef> install = qbtest::parsePlist(qbtest::plistDict({}));
  uint32_t unit = 0, inner = 0;
  Boolean registeredNew = false;
  ASSERT_EQ(_QBServerItemInfoRegistration(server.context(), request.get(), bookmark.get(), outer.get(), install.get(),
                                          &unit, &inner, &registeredNew, nullptr),
            0);
  ASSERT_NE(inner, 0u);
  ASSERT_NE(unit, 0u);
  EXPECT_NE(inner, unit);
  // Checks the names as well as the numbers, so the two outs cannot have been swapped unnoticed.
  EXPECT_EQ(server.db().text(server.unit(inner)->identifier), "com.example.maps.inner");
  EXPECT_EQ(server.db().text(server.unit(unit)->identifier), "com.example.maps");
  EXPECT_TRUE(registeredNew);
}

TEST(QBServerBundleRegistration, TheSequenceNumberBecomesALargerUnitIdentifier) {
  qbtest::useOwnNotifyFolder();
  ServerDatabase server;
  // From 0 the next number would normally be 1. The new unit's identifier is larger than that, so
  // the sequence number jumps to it, and the record gets the same value.
  _QBDatabaseSetSequenceNumber(server.db(), 0);
  const Registered r = server.registerBundle(maps());
  ASSERT_EQ(r.status, 0);
  // A precondition of the test: if the unit were 1, counting up and taking over the identifier
  // would give the same result.
  ASSERT_GT(r.unit, 1u) << "a fresh store's first bundle unit lies past identifier 1";
  EXPECT_EQ(server.sequenceNumber(), r.unit);
  EXPECT_EQ(server.unit(r.unit)->sequenceNumber, r.unit);
}

TEST(QBServerBundleRegistration, RefusedRequests) {
  qbtest::useOwnNotifyFolder();
  // Each request is maps() with one thing spoiled, made by a lambda that is called on the spot, so
  // the status can be traced to that one change.
  const struct {
    const char* name;
    Request request;
    OSStatus status;
  } cases[] = {
      {"another action", [] { Request r = maps(); r.action = 206; return r; }(), -50},
      {"no bookmark", [] { Request r = maps(); r.path.clear(); return r; }(), -10817},
      {"no container", [] { Request r = maps(); r.withContainer = false; return r; }(), -9499},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerDatabase server;
    const StoreCensus before = StoreCensus::of(server.db().store());
    const Registered r = server.registerBundle(c.request);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.unit, 0xFFFFFFFFu);
    // A refusal has to come before anything is written, whichever check it fails.
    EXPECT_TRUE(StoreCensus::of(server.db().store()) == before);
  }
  ServerDatabase server;
  kr::Ref<QBRegistrationInfo> request = server.request(maps());
  kr::Ref<KRDataRef> bookmark = server.bookmark("Applications/Maps.app");
  // A valid object of the wrong type, here an empty array in place of the info dictionary. The
  // cast gets it past the compiler, so the refusal has to come from a check at run time.
  kr::Ref<KRArrayRef> notADictionary = kr::adopt(KRArrayCreate(nullptr, nullptr, 0, &kKRTypeArrayCallBacks));
  EXPECT_EQ(_QBServerItemInfoRegistration(server.context(), request.get(), bookmark.get(),
                                          reinterpret_cast<KRDictionaryRef>(notADictionary.get()), nullptr, nullptr,
                                          nullptr, nullptr, nullptr),
            -10817);
  // A null context is refused with the same -10817. The outs are null in this call and the one
  // above, so the refusals must also do without them.
  EXPECT_EQ(_QBServerItemInfoRegistration(nullptr, request.get(), bookmark.get(), nullptr, nullptr, nullptr, nullptr,
                                          nullptr, nullptr),
            -10817);
}

// A parse that answers NO fails the registration with -50, yet the record
// it registered counts: the sequence number moves on.
TEST(QBServerBundleRegistration, AFailedParseStillAdvancesTheSequenceNumber) {
  qbtest::useOwnNotifyFolder();
  ServerDatabase server;
  kr::Ref<QBRegistrationInfo> request = server.request(maps());
  kr::Ref<KRDataRef> bookmark = server.bookmark("Applications/Maps.app");
  kr::Ref<KRDictionaryRef> info = qbtest::parsePlist(qbtest::plistDict(maps().info));
  // The array stands in for the install dictionary this time, while info is valid. The request
  // therefore gets past the check that refuses a bad info dictionary and fails later, with -50.
  kr::Ref<KRArrayRef> notADictionary = kr::adopt(KRArrayCreate(nullptr, nullptr, 0, &kKRTypeArrayCallBacks));
  const uint64_t sequence = server.sequenceNumber();
  // Preset to a value no success would leave, so the check after the call shows whether the failed
  // registration wrote the unit.
  uint32_t unit = 0xFFFFFFFF;
  EXPECT_EQ(_QBServerItemInfoRegistration(server.context(), request.get(), bookmark.get(), info.get(),
                                          reinterpret_cast<KRDictionaryRef>(notADictionary.get()), &unit, nullptr,
                                          nullptr, nullptr),
            -50);
  EXPECT_EQ(unit, 0xFFFFFFFFu);
  // The record stays in the database although the caller is told of a failure, which is why the
  // sequence number has to move.
  EXPECT_EQ(server.db().unitCount(server.db().schema().bundleTable), 1u);
  EXPECT_GT(server.sequenceNumber(), sequence);
}

// The old unit is gone once the new record is registered: a record that
// cannot be registered is a failure, never a success without a unit.
TEST(QBServerBundleRegistration, ARecordThatCannotBeRegisteredAfterTheOldUnitWentIsAFailure) {
  qbtest::useOwnNotifyFolder();
  Quaybell::BindingServices fakes = Quaybell::Hooks<Quaybell::BindingServices>::get();
  // Makes one late step fail, the activation of bindings for user activity types, so the error
  // arises after the old unit has been removed.
  fakes._QBBundleActivateBindingsForUserActivityTypes = [](_QBDatabase*, QBBundleID, const QBBundleData*) -> OSStatus {
    return -9493;
  };
  ServerDatabase server;
  const Registered first = server.registerBundle(maps());
  ASSERT_EQ(first.status, 0);
  const uint64_t sequence = server.sequenceNumber();
  Request again = maps();
  // Gives the bundle an activity type, so that its registration has such bindings to activate and
  // reaches the failing hook.
  again.info.push_back({"RZUserActivityTypes", plistArray({plistString("com.example.navigate")})});
  // Installed only now, so that the first registration runs with the normal services.
  qbtest::ScopedHooks<Quaybell::BindingServices> installed(fakes);
  const Registered r = server.registerBundle(again);
  EXPECT_EQ(r.status, -9493);
  // Here the unit is 0, not the 0xFFFFFFFF seen after an early refusal: the call got far enough to
  // write its outs, and reports that no unit exists.
  EXPECT_EQ(r.unit, 0u);
  EXPECT_FALSE(r.registeredNew);
  // Neither record is left. The failure does not bring the old one back, so a caller cannot count
  // on the earlier registration after this error.
  EXPECT_EQ(server.db().unitCount(server.db().schema().bundleTable), 0u) << "the old unit was removed";
  EXPECT_GT(server.sequenceNumber(), sequence) << "the database changed";
}

TEST(QBServerBundleRegistration, APluginWithoutIdentifierIsLogged) {
  qbtest::useOwnNotifyFolder();
  ServerDatabase server;
  Request r = maps("Share.appex");
  r.action = kQBRegistrationActionRegisterPlugin;
  // Drops the identifier and the name that maps() supplied; the missing identifier is what
  // triggers the message.
  r.info = {};
  // Must exist before the call, as it gathers the messages logged while it is alive. The expected
  // text has the literal <private> where the path would stand.
  Log::CaptureSink sink;
  (void)server.registerBundle(r);  // the plug-in's own registration answers for itself
  EXPECT_TRUE(qbtest::logged(sink, "Quaybell: Asked to register a plugin at path <private> with no "
                                   "KRBundleIdentifier in their plist."))
      << ::testing::PrintToString(sink.texts());
  // Without a path there is no bookmark, and the plug-in action refuses that with the same status
  // as the bundle action.
  r.path.clear();
  EXPECT_EQ(server.registerBundle(r).status, -10817);
}

TEST(QBServerBundleRegistration, BundleReadingServesRegistration) {
  const Quaybell::BundleReadingServices& services = Quaybell::bundleReadingServices();
  // Compares function addresses, so the table has to hold these very functions and not wrappers
  // around them.
  EXPECT_EQ(services._QBServerItemInfoRegistration, &_QBServerItemInfoRegistration);
  EXPECT_EQ(services._QBServerCreateBundleDataAndRegister, &_QBServerCreateBundleDataAndRegister);
}

}  // namespace
