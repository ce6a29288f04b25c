// Contracts with the subsystems above the tables: every entry answers
// "absent" (never success) until a body is installed, the entries whose
// bodies this program holds are those bodies, fakes replace and restore
// bodies in nested scopes, and readers see whole sets while another thread
// installs.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "Quaybell/tables/QBBundleLookup.h"
#include "Quaybell/tables/QBBundleNames.h"
#include "Quaybell/tables/QBBundleTable.h"
#include "Quaybell/tables/QBBundleViability.h"
#include "Quaybell/tables/QBExtensionPointData.h"
#include "Quaybell/tables/QBPluginData.h"
#include "Source/tables/BundleFixtures.h"
#include "Source/tables/ScopedHooks.h"
#include "Source/tables/ScratchDatabase.h"
#include "database/QBDatabaseSave.h"
#include "database/QBDatabaseStore.h"
#include "tables/QBBundleDump.h"
#include "tables/QBBindingServices.h"
#include "tables/QBBundleLookupServices.h"
#include "tables/QBBundleViabilityServices.h"
#include "tables/QBDaemonServices.h"
#include "tables/QBIconServices.h"
#include "tables/QBLocalizedString.h"
#include "tables/QBLocalizedStringServices.h"
#include "tables/QBPluginServices.h"
#include "tables/QBRegistrationServices.h"
#include "tables/QBSecurityServices.h"
#include "tables/QBSettingsServices.h"
#include "tables/QBTypeServices.h"
#include "tables/QBURLPropertyServices.h"

namespace {

using Quaybell::kHookAbsentStatus;

// Both the domain and the code have to match, and a null reference gives false. A call that fails
// without filling in its error therefore does not pass for an absent one.
bool isAbsentError(const kr::Ref<const RZError>& error) {
  return error && KREqual(error->domain(), RZOSStatusErrorDomain) && error->code() == kHookAbsentStatus;
}

// Contracts that nothing in this program fills are read through their accessors, such as
// typeServices(). Those that linked code fills on load are checked on a freshly made record
// instead, because the accessor would return the installed bodies. The accessor checks also need
// every earlier test to have taken its fakes down again.
TEST(Hooks, EveryContractAnswersAbsentUntilInstalled) {
  const Quaybell::TypeServices& types = Quaybell::typeServices();
  // Three forms of absence appear in this group: the status where an entry returns OSStatus, null
  // where it returns a pointer, and 0 where it returns a unit or a comparison.
  EXPECT_EQ(types._JWTypeRemove(nullptr, 4), kHookAbsentStatus);
  EXPECT_EQ(types._JWTypeGet(nullptr, 4), nullptr);
  EXPECT_EQ(types._JWTypeComparePriority(nullptr, 4, nullptr, 8), 0);
  EXPECT_EQ(types._JWTypeGetActiveIdentifierForTag(nullptr, KRSTR("public.filename-extension"), KRSTR("txt"), 0, 0),
            0u);
  EXPECT_EQ(types._JWTypeGetTypePackage(nullptr), 0u);
  EXPECT_EQ(types._JWTypeGetTypeData(nullptr), 0u);
  EXPECT_EQ(types._JWTypeCreateDynamicIdentifierForTag(nullptr, KRSTR("a"), KRSTR("b"), KRSTR("public.data")), nullptr);
  // This entry returns nothing, so the check is only that the call comes back when given a null
  // database.
  types._JWTypeSetGeneration(nullptr, 4, 1);

  // The bundle dump, linked into this program, installs the words of the
  // validation states; the rest of this record stays absent.
  const Quaybell::RegistrationServices registration{};
  // The start value 99 shows whether the default body writes the out parameter at all. A start of
  // 0 could not be told apart from a body that stores 0.
  QBBundleID unit = 99;
  EXPECT_EQ(registration._QBFindOrRegisterBundleNode(nullptr, nullptr, 0, 0x2000000, nullptr, &unit, nullptr),
            kHookAbsentStatus);
  EXPECT_EQ(unit, 99u) << "nothing is handed out";
  kr::Ref<const RZError> error;
  // An entry that returns a Boolean has no room for the status, so the reason travels in the error
  // and both have to be checked.
  EXPECT_FALSE(registration._QBRegisterBundleNode(nullptr, nullptr, 1, 0, &error));
  EXPECT_TRUE(isAbsentError(error));
  EXPECT_EQ(registration._QBUnregisterBundle(nullptr, 4, 0), kHookAbsentStatus);
  // The flag starts false and must come back true, which proves that the default body writes it. A
  // caller without a registration body thus sees a node that exists and has not changed, not one
  // that has vanished.
  Boolean exists = false;
  EXPECT_FALSE(registration._QBNodeHasChanged(nullptr, nullptr, 4, nullptr, &exists)) << "no change seen";
  EXPECT_TRUE(exists);
  EXPECT_EQ(registration._QBRegisterDocumentTypes(nullptr, 4, nullptr, nullptr, nullptr, 0x6000), kHookAbsentStatus);
  EXPECT_EQ(registration._QBUpdateContainerState(nullptr, 4, nullptr), kHookAbsentStatus);
  EXPECT_FALSE(registration._QBServer_GetIOQueue());
  EXPECT_EQ(registration._QBProfileValidationStateGetVisualizationDescription(1), nullptr);

  const Quaybell::BindingServices& binding = Quaybell::bindingServices();
  Quaybell::BindingServices::Binding found{};
  // The error still holds the absent error of the registration call above. Without this reset the
  // next isAbsentError check would pass even if the binding entry wrote nothing; the same holds
  // for the reset before getBoundBundleURLs.
  error.reset();
  EXPECT_FALSE(binding.BindingEvaluator_getBestBinding(nullptr, {}, &found, &error));
  EXPECT_TRUE(isAbsentError(error));
  error.reset();
  EXPECT_EQ(binding.BindingEvaluator_getBoundBundleURLs(nullptr, {}, &error), nullptr);
  EXPECT_TRUE(isAbsentError(error));
  EXPECT_FALSE(binding.QBBundleMeetsBasicDefaultAppRequirements(nullptr, 4, nullptr));
  EXPECT_FALSE(binding.QBGetDefaultAppCategoryInfoForCategory_test(1, nullptr, 4, nullptr, true));
  EXPECT_EQ(binding.QBGetDefaultAppsClaimUnitIDForBundle(nullptr, 4), 0u);
  EXPECT_EQ(binding._QBGetAllClaimedTypesOrSchemesForBundleID(nullptr, nullptr, kQBRolesAll, true), nullptr);
  // Here 0 is the success value and not the absent status, so a caller that stops on a nonzero
  // status carries on without a binding body.
  EXPECT_EQ(binding._QBBundleActivateBindingsForUserActivityTypes(nullptr, 4, nullptr), 0) << "registration goes on";
  binding._QBBundleDeactivateBindingsForUserActivityTypes(nullptr, 4, nullptr);
  EXPECT_EQ(binding.BindingEvaluator_compareBundles(nullptr, 4, nullptr, 5, nullptr), 0) << "bundles compare equal";

  // The empty optional keeps "nobody answered" apart from an answer whose value is null or false.
  EXPECT_EQ(Quaybell::settingsServices().Capability_getValueForURLPropertyForBundle(
                KRSTR("_kQBURLApplicationShouldBeHiddenBySystemPreferenceKey"), nullptr, nullptr, 4, nullptr),
            std::nullopt);

  // The modify service's client, linked into this program, installs its
  // entries of the daemon contract; these are the bodies it replaces.
  const Quaybell::DaemonServices daemon{};
  audit_token_t token{};
  EXPECT_FALSE(daemon._QBCheckQBDServiceAccessForAuditToken(&token, kQBConnectionTypeModifyDB));
  daemon._QBDModifyService_removeContainer(4);
  // The counter is captured by reference and read right after the call, so the default body has to
  // run the completion before it returns. A completion run later would leave the count at 0, and
  // one run twice would make it 2.
  int completions = 0;
  daemon._QBDModifyService_registerContainerURL(nullptr, true, [&](QBContainerID container, const RZError* e) {
    ++completions;
    EXPECT_EQ(container, 0u);
    EXPECT_TRUE(isAbsentError(kr::Ref<const RZError>(e)));
  });
  EXPECT_EQ(completions, 1) << "the completion runs exactly once";

  // The flag starts true so that the false expected below can only come from the body writing it.
  // Unlike most entries, this one reports success by default and leaves the error empty.
  Boolean translocated = true;
  error.reset();
  // Without translocation no volume is a translocation mount.
  EXPECT_TRUE(Quaybell::securityServices()._QBIsNodeTranslocatedMountPoint(nullptr, &translocated, &error));
  EXPECT_FALSE(translocated);
  EXPECT_FALSE(error);
  // The restrictions manager's fixed answers of this platform.
  EXPECT_TRUE(Quaybell::securityServices().QBApplicationRestrictionsManager_isRatingAllowed(1000));
  // With no body installed nothing is restricted: both restriction questions answer false, while
  // the rating question above answers true.
  EXPECT_FALSE(Quaybell::securityServices().QBApplicationRestrictionsManager_isApplicationRestricted(KRSTR("a"), 0));
  EXPECT_FALSE(Quaybell::securityServices().QBApplicationRestrictionsManager_isAppExtensionRestricted(KRSTR("a")));

  EXPECT_EQ(Quaybell::urlPropertyServices()._QBStringLocalizer_missingLocalizationPlaceholder(), nullptr);
  EXPECT_EQ(Quaybell::iconServices()._QBBindingCreateWithBookmarkData(nullptr, nullptr), nullptr);
  EXPECT_EQ(Quaybell::iconServices()._QBBindingCreateVariant(nullptr, nullptr, 0, 512), nullptr);

  // The plug-in and viability tables live in this subsystem and install
  // their bodies as this program loads: their contracts' absent answers are
  // those of a record made before installation.
  const Quaybell::PluginServices plugins;
  // These four entries return nothing, so the test only shows that the default bodies accept a
  // null database and come back.
  plugins.QBPluginAddInfoToPayloadDict(nullptr, nullptr, 4, false, false);
  plugins._QBPluginRemove(nullptr, 4);
  plugins.QBPluginSendNotification(nullptr, KRSTR("com.orvane.Quaybell.pluginsunregistered"), nullptr);
  plugins._QBExtensionPointRemove(nullptr, 4);

  // Counting the visits shows that the callback is never run, which the returned status alone
  // would not prove.
  int visits = 0;
  // The capital B makes this a temporary default record. bundleViabilityServices(), with a small
  // b, returns the installed set and would run the real enumeration on a null database.
  EXPECT_EQ(Quaybell::BundleViabilityServices()._QBEnumerateViableBundlesOfClass(
                nullptr, kQBBundleClassApplication, [&](QBBundleID, const QBBundleData*, bool*) { ++visits; }),
            kHookAbsentStatus);
  EXPECT_EQ(visits, 0);
}

// Comparing addresses proves which body is installed without running it. The two lookup entries
// are missing from that list because their signatures differ from the functions behind them, for
// instance in the pointer types they return, so they are compared by their answers further down.
TEST(InstalledContracts, PluginEntriesAreThePluginTablesFunctions) {
  const Quaybell::PluginServices& plugins = Quaybell::pluginServices();
  // Each comparison is paired with the entry's name, so a mismatch can be traced to one entry.
  qbtest::expectEachEntry({
      {"QBPluginAddInfoToPayloadDict", plugins.QBPluginAddInfoToPayloadDict == &QBPluginAddInfoToPayloadDict},
      {"_QBPluginRemove", plugins._QBPluginRemove == &_QBPluginRemove},
      {"QBPluginSendNotification", plugins.QBPluginSendNotification == &QBPluginSendNotification},
      {"_QBExtensionPointRemove", plugins._QBExtensionPointRemove == &_QBExtensionPointRemove},
  });
  // The adapters answer as the functions: nothing for units and identifiers
  // the table does not hold.
  tablestest::ScratchDatabase db;
  for (VXStoreUnitID unit : {VXStoreUnitID(0), VXStoreUnitID(4)}) {
    SCOPED_TRACE(unit);
    EXPECT_EQ(plugins._QBGetPlugin(db, unit), static_cast<const void*>(_QBGetPlugin(db, unit)));
    // Both out values start at 99. They agree if neither call writes, or if both write the same
    // unit, and they differ as soon as only one of them stores something else.
    VXStoreUnitID found = 99;
    QBPluginID direct = 99;
    EXPECT_EQ(plugins._QBPluginFindWithInfo(db, nullptr, KRSTR("com.example.none"), unit, nullptr, &found, nullptr),
              static_cast<const void*>(
                  _QBPluginFindWithInfo(db, nullptr, KRSTR("com.example.none"), unit, nullptr, &direct, nullptr)));
    EXPECT_EQ(found, direct);
  }
}

// The short description is not in the address list: the contract's entry takes a third argument
// that _QBBundleGetShortDescription lacks, so an adapter stands between them and only the results
// can be compared.
TEST(InstalledContracts, ViabilityEntriesAreTheViabilityFunctions) {
  const Quaybell::BundleViabilityServices& viability = Quaybell::bundleViabilityServices();
  qbtest::expectEachEntry({
      {"_QBEnumerateViableBundlesOfClass",
       viability._QBEnumerateViableBundlesOfClass == &_QBEnumerateViableBundlesOfClass},
      {"_QBBundleDataGetUnsupportedFormatFlag",
       viability._QBBundleDataGetUnsupportedFormatFlag == &_QBBundleDataGetUnsupportedFormatFlag},
      {"_QBBundleDataIsInUnsupportedLocation",
       viability._QBBundleDataIsInUnsupportedLocation == &_QBBundleDataIsInUnsupportedLocation},
  });
  // The short description takes the unit and leaves the data aside.
  tablestest::ScratchDatabase db;
  const QBBundleID viewer = tablestest::BundleFactory(db).add({});
  // The loop covers a bundle the database holds and unit 0, so the adapter has to match the
  // function on both kinds of unit.
  for (QBBundleID unit : {viewer, QBBundleID(0)}) {
    SCOPED_TRACE(unit);
    // Both calls return a raw string that the caller owns, and kr::adopt takes it over so that it
    // is released at the end of each round.
    kr::Ref<KRStringRef> viaContract = kr::adopt(viability._QBBundleGetShortDescription(db, unit, nullptr));
    kr::Ref<KRStringRef> direct = kr::adopt(_QBBundleGetShortDescription(db, unit));
    // Null is turned into a marker text first. Two nulls then compare equal, a null against a real
    // string fails, and kr::utf8 is not called on null.
    EXPECT_EQ(viaContract ? std::string(kr::utf8(viaContract.get())) : "<none>",
              direct ? std::string(kr::utf8(direct.get())) : "<none>");
  }
}

// All four entries share the functions' exact signatures, so the addresses can be compared
// directly and no database is needed.
TEST(InstalledContracts, LookupEntriesAreTheBundleTablesFunctions) {
  const Quaybell::BundleLookupServices& lookups = Quaybell::bundleLookupServices();
  qbtest::expectEachEntry({
      {"_QBBundleFindWithNode", lookups._QBBundleFindWithNode == &_QBBundleFindWithNode},
      {"_QBBundleFindWithInfo", lookups._QBBundleFindWithInfo == &_QBBundleFindWithInfo},
      {"_QBBundleCopyNode", lookups._QBBundleCopyNode == &_QBBundleCopyNode},
      {"_QBBundleRemove", lookups._QBBundleRemove == &_QBBundleRemove},
  });
}

TEST(InstalledContracts, LocalizedStringEntriesAnswerAsTheTable) {
  const Quaybell::LocalizedStringServices& strings = Quaybell::localizedStringServices();
  tablestest::ScratchDatabase db;
  tablestest::BundleFactory factory(db);
  const _QBLocalizedStringID unit = factory.localized("Viewer Document", "Document de Viewer");
  // This has to be an ASSERT, because the result of the same Get call is dereferenced two lines
  // below.
  ASSERT_TRUE(Quaybell::LocalizedString::Get(db, unit));
  // The contract hands back a raw owned pointer, which needs kr::adopt, while the method called on
  // the next line already returns a reference that owns its string.
  kr::Ref<KRStringRef> viaContract = kr::adopt(strings.localizeUnsafely(db, unit));
  kr::Ref<KRStringRef> direct = Quaybell::LocalizedString::Get(db, unit)->localizeUnsafely(db, nullptr);
  // Both strings must exist before their texts are read; two nulls would otherwise reach kr::utf8.
  ASSERT_TRUE(viaContract && direct);
  EXPECT_EQ(kr::utf8(viaContract.get()), kr::utf8(direct.get()));
  // Neither unit 0 nor 0x7FFFFFFC is a string of this scratch database. The entry must answer null
  // for both, though the method behind it needs an existing object to be called on.
  for (_QBLocalizedStringID none : {_QBLocalizedStringID(0), _QBLocalizedStringID(0x7FFFFFFC)})
    EXPECT_EQ(strings.localizeUnsafely(db, none), nullptr) << none;
  EXPECT_EQ(strings.localizeUnsafely(nullptr, unit), nullptr);
  strings.Remove(nullptr, unit);  // no database: nothing happens
  // Finding the unit again proves that the call with a null database removed nothing. The removal
  // that follows comes last because every check above needs the unit.
  ASSERT_TRUE(Quaybell::LocalizedString::Get(db, unit));
  strings.Remove(db, unit);
  EXPECT_FALSE(Quaybell::LocalizedString::Get(db, unit));
}

TEST(InstalledContracts, DaemonEntriesAreTheModifyServiceClients) {
  // The modify service's client installs its two entries; the others wait
  // for the daemon.
  const Quaybell::DaemonServices& daemon = Quaybell::daemonServices();
  // The default record serves as the yardstick: an entry equal to its counterpart was left alone,
  // and one that differs was replaced. This shows that a client body is in place, but not which
  // function it is.
  const Quaybell::DaemonServices absent{};
  qbtest::expectEachEntry({
      {"_QBCheckQBDServiceAccessForAuditToken",
       daemon._QBCheckQBDServiceAccessForAuditToken == absent._QBCheckQBDServiceAccessForAuditToken},
      {"_QBDModifyService_removeContainer",
       daemon._QBDModifyService_removeContainer != absent._QBDModifyService_removeContainer},
      {"_QBDModifyService_registerContainerURL",
       daemon._QBDModifyService_registerContainerURL != absent._QBDModifyService_registerContainerURL},
      {"_QBDModifyService_resetDatabase",
       daemon._QBDModifyService_resetDatabase == absent._QBDModifyService_resetDatabase},
  });
}

TEST(InstalledContracts, RegistrationAnswersTheValidationWordsOfTheBundleDump) {
  const Quaybell::RegistrationServices& registration = Quaybell::registrationServices();
  // An entry equal to the one in this default record has no body installed. The description of the
  // validation states is left out of the list because it is the one expected to differ, and the
  // loop below checks it by its answers.
  const Quaybell::RegistrationServices absent{};
  qbtest::expectEachEntry({
      {"_QBFindOrRegisterBundleNode", registration._QBFindOrRegisterBundleNode == absent._QBFindOrRegisterBundleNode},
      {"_QBRegisterBundleNode", registration._QBRegisterBundleNode == absent._QBRegisterBundleNode},
      {"_QBUnregisterBundle", registration._QBUnregisterBundle == absent._QBUnregisterBundle},
      {"_QBNodeHasChanged", registration._QBNodeHasChanged == absent._QBNodeHasChanged},
      {"_QBRegisterDocumentTypes", registration._QBRegisterDocumentTypes == absent._QBRegisterDocumentTypes},
      {"_QBUpdateContainerState", registration._QBUpdateContainerState == absent._QBUpdateContainerState},
      {"_QBServer_GetIOQueue", registration._QBServer_GetIOQueue == absent._QBServer_GetIOQueue},
      {"_QBSetDatabaseIsSeeded", registration._QBSetDatabaseIsSeeded == absent._QBSetDatabaseIsSeeded},
  });
  // The words are the dump's, borrowed: the same string at every call, none
  // past the last state.
  for (unsigned state : {0u, 1u, 2u, 3u, 4u, 255u}) {
    SCOPED_TRACE(state);
    // This string is borrowed, so it is neither adopted nor released. The copy on the next line is
    // owned and has to be adopted.
    const KRStringRef word = registration._QBProfileValidationStateGetVisualizationDescription(uint8_t(state));
    kr::Ref<KRStringRef> made = kr::adopt(Quaybell::Bundles::copyProfileValidationStateDescription(uint8_t(state)));
    // Only the presence of a string is compared here. When both sides are null, as for a state
    // past the last one, the round ends at the next line before any text is read.
    ASSERT_EQ(word != nullptr, made != nullptr);
    if (!word) continue;
    EXPECT_EQ(kr::utf8(word), kr::utf8(made.get()));
    // This compares pointers and not texts. A body that built a new string at each call would pass
    // the text check above but fail here, and since callers do not release the result, each of its
    // strings would leak.
    EXPECT_EQ(registration._QBProfileValidationStateGetVisualizationDescription(uint8_t(state)), word);
  }
}

// The hooks are tested for being set, not for being a certain function. The first six entries must
// hold a body and the last six, written with a negation, must be empty. Installing a body for one
// of those later means moving its line to the other group.
TEST(InstalledContracts, CleaningAndSavingCallTheTablesSteps) {
  // The steps whose bodies are in the tables are installed (their own tests
  // run them); registration's, binding's and the daemon's stay empty.
  const Quaybell::Database::CleaningHooks cleaning = Quaybell::Database::cleaningHooks();
  const Quaybell::Database::SaveHooks saving = Quaybell::Database::saveHooks();
  qbtest::expectEachEntry({
      {"resetContainerStates", bool(cleaning.resetContainerStates)},
      {"removeOldContainers", bool(cleaning.removeOldContainers)},
      {"updateDeveloperToolFlags", bool(cleaning.updateDeveloperToolFlags)},
      {"updateKernelPackageExtensions", bool(saving.updateKernelPackageExtensions)},
      {"armSave", bool(cleaning.armSave)},
      {"commitDatabase", bool(cleaning.commitDatabase)},
      {"registerBundlePath", !cleaning.registerBundlePath},
      {"registerFrameworkExtensionPoints", !cleaning.registerFrameworkExtensionPoints},
      {"loadHandlerPreferences", !cleaning.loadHandlerPreferences},
      {"registerCanonicalNames", !cleaning.registerCanonicalNames},
      {"resetServerThroughDaemon", !cleaning.resetServerThroughDaemon},
      {"saveHandlerPreferences", !saving.saveHandlerPreferences},
  });
}

// The two fakes differ only in their result, so a returned 1 or 2 tells which of them answered.
OSStatus removedOnce(_QBDatabase*, VXStoreUnitID) { return 1; }
OSStatus removedTwice(_QBDatabase*, VXStoreUnitID) { return 2; }

TEST(Hooks, ScopedFakesReplaceBodiesAndRestoreThePreviousOnes) {
  // This reference is taken before any fake goes in, because its address is compared at the end to
  // show that the very same set is back.
  const Quaybell::TypeServices& absent = Quaybell::typeServices();
  {
    // The record starts from the default bodies, so every entry not assigned here answers absent
    // while it is installed.
    Quaybell::TypeServices outer;
    outer._JWTypeRemove = removedOnce;
    // The guard installs the record for as long as it lives. Guards of one contract have to end in
    // the reverse order of their creation, which the nested blocks ensure.
    qbtest::ScopedHooks<Quaybell::TypeServices> first(outer);
    const Quaybell::TypeServices& installed = Quaybell::typeServices();
    EXPECT_EQ(installed._JWTypeRemove(nullptr, 4), 1);
    EXPECT_EQ(installed._JWTypeGet(nullptr, 4), nullptr) << "entries left alone stay absent";
    {
      // Copying the current set is what keeps the outer fakes. A default record would put every
      // entry but the one assigned below back to absent.
      Quaybell::TypeServices inner = Quaybell::typeServices();  // keeps the outer fakes but one
      inner._JWTypeRemove = removedTwice;
      qbtest::ScopedHooks<Quaybell::TypeServices> second(inner);
      EXPECT_EQ(Quaybell::typeServices()._JWTypeRemove(nullptr, 4), 2);
      // The reference was read before the second installation and still leads to the first fake.
      // Installing must therefore leave earlier sets unchanged and alive, since a caller may be in
      // the middle of using one.
      EXPECT_EQ(installed._JWTypeRemove(nullptr, 4), 1) << "a set once read stays whole and valid";
    }
    EXPECT_EQ(Quaybell::typeServices()._JWTypeRemove(nullptr, 4), 1);
  }
  // The addresses are compared, so an equal copy would not do: ending the outer scope has to put
  // back the earlier set itself.
  EXPECT_EQ(&Quaybell::typeServices(), &absent);
  EXPECT_EQ(Quaybell::typeServices()._JWTypeRemove(nullptr, 4), kHookAbsentStatus);
}

// A contract of two entries that must always be read from the same set.
struct PairServices {
  // The default bodies return 0, a value neither installed set uses, so 0 marks the state in which
  // nothing is installed.
  int (*first)() = [] { return 0; };
  int (*second)() = [] { return 0; };
};

TEST(Hooks, ReadersSeeWholeSetsWhileAnotherThreadInstalls) {
  // Within each set both entries return the same number. A reader that gets 1 from one entry and 2
  // from the other has seen parts of two sets.
  PairServices ones{[] { return 1; }, [] { return 1; }};
  PairServices twos{[] { return 2; }, [] { return 2; }};
  // The flag only ends the readers' loops and carries no other data, which is why the readers may
  // load it with relaxed ordering.
  std::atomic<bool> done{false};
  std::atomic<int> mixed{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i)
    readers.emplace_back([&] {
      while (!done.load(std::memory_order_relaxed)) {
        // Both entries are called through one reference. Calling get() for each of them could
        // fetch two different whole sets, and the test would then count a mix where none happened.
        const PairServices& set = Quaybell::Hooks<PairServices>::get();
        if (set.first() != set.second()) mixed.fetch_add(1);
      }
    });
  // This keeps the set that was current before the first installation. Later calls return one of
  // the test's own sets, which must not be the one restored.
  const PairServices* before = nullptr;
  for (int i = 0; i < 2000; ++i) {
    // Even rounds install the twos and odd rounds the ones, so each installation changes the
    // values. The last round, 1999, leaves the ones in place.
    const PairServices* previous = Quaybell::Hooks<PairServices>::install(i % 2 ? ones : twos);
    if (!before) before = previous;
  }
  done = true;
  // The threads hold references to locals of this test, so they have to be joined before it ends.
  // Joining first also makes the count final when it is read.
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(mixed.load(), 0);
  // The installed set belongs to the whole program and would outlive the test. After the restore
  // the default 0 has to come back, not the 1 of the last round.
  Quaybell::Hooks<PairServices>::restore(before);
  EXPECT_EQ(Quaybell::Hooks<PairServices>::get().first(), 0);
}

}  // namespace
