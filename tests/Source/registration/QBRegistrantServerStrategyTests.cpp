// The daemon's registrant strategy and database context: what they run and
// hand over, the options they pass to registration, and what the operations
// answer over an empty database.
#include <gtest/gtest.h>

#include <vector>

#include "Kelvane/KRString.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/database/QBDBExecutionContext.h"
#include "Quaybell/records/QBExtensionPointRecord.h"
#include "registration/QBRegistrantServerStrategy.h"
#include "registration/QBYNResultRegistrantTrueDatabaseContext.h"
#include "tables/QBRegistrationServices.h"

#include "../tables/ScopedHooks.h"
#include "../tables/ScratchDatabase.h"

namespace {

using namespace Quaybell;

// The table shows how the bits map. Bits 1 and 2 pass through, bit 4 also brings in bit 1, and bit
// 8 is dropped. So 4 gives 5, 6 gives 7, 8 gives 0, and 0xC (8 and 4) gives 5.
TEST(RegistrantOptions, UnregistrationTypesAndRegistrationOptions) {
  struct Case {
    uint32_t type, options;
  } cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 5}, {5, 5}, {6, 7}, {7, 7}, {8, 0}, {0xC, 5}};
  for (const Case& c : cases) EXPECT_EQ(unregistrationOptionsForType(c.type), c.options) << "type " << c.type;
  // The two results differ in bit 0x10 alone, which is set when the argument is true. The next
  // test expects the same two values to reach the registration hook.
  EXPECT_EQ(registrantBundleRegistrationOptions(true), 0x2000011u);
  EXPECT_EQ(registrantBundleRegistrationOptions(false), 0x2000001u);
}

struct Registered {
  QBContext* context;
  uint32_t options;
  KRDictionaryRef extra;
};
// The fake hook below is a lambda that captures nothing, so it can reach the test only through
// globals. They outlive the test, which is why it clears the list before its first call and puts
// the status back to 0.
std::vector<Registered> gRegistered;
OSStatus gRegistrationStatus = 0;

TEST(RegistrantTrueDatabaseContext, RegistersThroughFindOrRegisterAndReportsItsStatus) {
  RegistrationServices fakes;
  fakes._QBFindOrRegisterBundleNode = [](QBContext* context, FSNode*, QBContainerID, uint32_t options,
                                         KRDictionaryRef extra, QBBundleID* outUnit, const QBBundleData**) {
    gRegistered.push_back({context, options, extra});
    // On failure the out unit is left untouched, so the 0 expected from the failing call is not a
    // value the fake wrote.
    if (gRegistrationStatus == 0) *outUnit = 0x40;
    return gRegistrationStatus;
  };
  qbtest::ScopedHooks<RegistrationServices> installed(fakes);
  tablestest::ScratchDatabase scratch;
  QBYNResultRegistrantTrueDatabaseContext context(scratch);
  // The context must work on the very database it was given; the pointer comparison would catch a
  // second one opened for the same store.
  ASSERT_EQ(context.contextPointer()->db.get(), scratch.get());

  // An empty dictionary is enough, because the test checks only that this same pointer arrives at
  // the hook as the extra argument.
  kr::Ref<KRDictionaryRef> install = kr::adopt(KRDictionaryCreate(nullptr, nullptr, nullptr, 0, nullptr, nullptr));
  kr::Ref<const RZError> error;
  gRegistered.clear();
  EXPECT_EQ(context.registerBundleNode(nullptr, true, install.get(), nullptr, &error), 0x40u);
  EXPECT_FALSE(error);
  gRegistrationStatus = -10811;
  EXPECT_EQ(context.registerBundleNode(nullptr, false, nullptr, nullptr, &error), 0u);
  // Reset before the first ASSERT, which returns from the test when it fails and would leave the
  // failing status behind in the global.
  gRegistrationStatus = 0;
  ASSERT_EQ(gRegistered.size(), 2u);
  EXPECT_EQ(gRegistered[0].context, context.contextPointer());
  EXPECT_EQ(gRegistered[0].options, 0x2000011u);
  EXPECT_EQ(gRegistered[0].extra, install.get());
  EXPECT_EQ(gRegistered[1].options, 0x2000001u);
  ASSERT_TRUE(error);
  // The hook's own status has to survive inside the error, while the text tells which step of the
  // registration failed.
  EXPECT_EQ(_QBGetOSStatusFromRZError(error.get()), -10811);
  EXPECT_NE(std::string(kr::utf8(rz::debugDescription(error.get()).get()))
                .find("could not register full bundle unit while registering parallel placeholder"),
            std::string::npos);
}

TEST(RegistrantTrueDatabaseContext, OperationsOnAnEmptyDatabaseFindNothingAndReportItsOwnStatus) {
  tablestest::ScratchDatabase scratch;
  QBYNResultRegistrantTrueDatabaseContext context(scratch);
  // Folds an operation's outcome into one number: 0 for success, the error's status for a reported
  // failure, and 1 for a failure that left the error unset. A forgotten error therefore cannot
  // pass as success. The bool conversion lets it take operations that return units, references,
  // actions or plain bools.
  const auto failsWith = [](auto&& operation) {
    kr::Ref<const RZError> error;
    const bool succeeded = bool(operation(&error));
    return succeeded ? OSStatus(0) : error ? _QBGetOSStatusFromRZError(error.get()) : OSStatus(1);
  };
  KRStringRef id = KRSTR("com.example.Mail");
  // A null node is a bad argument, not a failed search, so the status differs from the not-found
  // one below. The next check makes the same kind of call with no place for an error, which must
  // be accepted.
  EXPECT_EQ(failsWith([&](auto* e) { return context.findApplicationBundleAtNode(nullptr, e); }), kQBParamErr);
  EXPECT_EQ(context.findPluginAtNode(nullptr, nullptr), 0u);
  // Removal by unit names one particular record, so its absence is an error. Removal by
  // identifier, next, asks for an end state that already holds, so it succeeds.
  EXPECT_EQ(failsWith([&](auto* e) { return context.unregisterApplicationBundleByUnit(4, e); }),
            kQBApplicationNotFoundErr);
  EXPECT_EQ(failsWith([&](auto* e) { return context.unregisterApplicationWithBundleIdentifier(id, 4, e); }), 0)
      << "nothing to remove is not a failure";
  EXPECT_EQ(failsWith([&](auto* e) { return context.unregisterNonBundledExtensionPointWithIdentifier(id, e); }), 0);
  EXPECT_EQ(failsWith([&](auto* e) { return context.findContainerizedRecordForBundleUnit(4, e); }),
            kQBApplicationNotFoundErr);
  EXPECT_EQ(context.pluginDataForPlugin(4), nullptr);
  EXPECT_FALSE(context.fullBundleExistsForIdentifier(id, nullptr));
  EXPECT_FALSE(context.containerizedBundleExistsForIdentifier(id));
}

TEST(RegistrantTrueDatabaseContext, ExtensionPointRecordsAreMadeOfEachUnitUntilTheBlockStops) {
  tablestest::ScratchDatabase scratch;
  // The units have identical zero-filled contents, so the records can be told apart by unit ID
  // alone.
  const uint8_t unitBytes[76] = {};
  std::vector<VXStoreUnitID> units;
  for (int i = 0; i < 3; ++i) units.push_back(scratch.addUnit(scratch.schema().extensionPointTable, unitBytes, 76));
  QBYNResultRegistrantTrueDatabaseContext context(scratch);
  // A record of any other class gives 0, which then shows up in the compared list instead of
  // crashing the test.
  const auto unitOf = [](const RZObject* record) {
    const auto* point = dynamic_cast<const QBExtensionPointRecord*>(record);
    return point ? point->unitID() : VXStoreUnitID(0);
  };

  std::vector<VXStoreUnitID> seen;
  // This block never touches the stop flag, so the walk completes only if the flag starts out
  // false. Order counts too: the IDs must come in the order the units were added.
  context.enumerateExtensionPointRecords([&](const RZObject* record, bool*) { seen.push_back(unitOf(record)); });
  EXPECT_EQ(seen, units);
  seen.clear();
  // The flag turns true on the second record, when the list reaches size 2, so the third unit must
  // not be visited.
  context.enumerateExtensionPointRecords([&](const RZObject* record, bool* stop) {
    seen.push_back(unitOf(record));
    *stop = seen.size() == 2;
  });
  EXPECT_EQ(seen, (std::vector<VXStoreUnitID>{units[0], units[1]}));
}

TEST(RegistrantServerStrategy, RunsWriteBlocksSynchronouslyAndHandsNothingOn) {
  tablestest::ScratchDatabase scratch;
  kr::Ref<_QBDatabase> db(scratch.get());
  // The execution context gets its database from this function, which holds its own reference and
  // returns the scratch database. That makes the pointer comparison below meaningful.
  kr::Ref<QBDBExecutionContext> execution =
      QBDBExecutionContext::_init({[db](kr::Ref<const RZError>*) { return db; }, nullptr});
  QBRegistrantServerStrategy strategy(execution.get());
  _QBDefaults* defaults = __QBDefaultsGetSharedInstance();
  // The server flag belongs to a shared instance, so it must be put back for later tests. The
  // checks before the reset are EXPECTs, which do not return early, so a failed one still reaches
  // it.
  defaults->setServer(true);
  bool ran = false;
  _QBDatabase* inside = nullptr;
  strategy.runSyncBlockInWriteContext([&](QBRegistrantDatabaseContextProviding&) {
    ran = true;
    inside = execution->getPerThreadDatabaseWithError(nullptr);
  });
  EXPECT_TRUE(ran) << "the block has run when the call returns";
  EXPECT_EQ(inside, scratch.get()) << "with write access to the database";
  defaults->setServer(false);

  QBYNResultRegistrantTrueDatabaseContext context(scratch);
  EXPECT_FALSE(strategy.preUnregistrationContextForBundleIdentifier(KRSTR("com.example.Mail")));
  EXPECT_FALSE(strategy.preUnregistrationContextForBundleUnit(4, context));
  EXPECT_FALSE(strategy.notificationJournallerForBundleIdentifier(KRSTR("com.example.Mail"), true));
  int definitions = 0;
  strategy.enumerateSystemUQExtensionPoints([&](const ExtensionPointDefinition&, bool*) { ++definitions; });
  EXPECT_EQ(definitions, 0) << "no extension framework on this platform";
}

TEST(RegistrantServerStrategyDeathTest, TheProviderIsTheDaemonsAlone) {
  // In this style the child process runs the test binary afresh instead of continuing from a bare
  // fork, which matters when earlier tests may have left threads running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Relies on the server flag being off, which is why the test above has to reset it after its
  // write block.
  EXPECT_DEATH(QBYNResultRegistrantServerDatabaseContextProviding(), "from within the Quaybell daemon");
}

}  // namespace
