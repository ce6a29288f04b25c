// Contracts with the subsystems above the tables: every entry answers
// "absent" (never success) until a body is installed, fakes replace and
// restore bodies in nested scopes, and readers see whole sets while another
// thread installs.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "Source/tables/ScopedHooks.h"
#include "tables/QBBindingServices.h"
#include "tables/QBBundleViabilityServices.h"
#include "tables/QBDaemonServices.h"
#include "tables/QBIconServices.h"
#include "tables/QBPluginServices.h"
#include "tables/QBRegistrationServices.h"
#include "tables/QBSecurityServices.h"
#include "tables/QBSettingsServices.h"
#include "tables/QBTypeServices.h"
#include "tables/QBURLPropertyServices.h"

namespace {

using Quaybell::kHookAbsentStatus;

bool isAbsentError(const kr::Ref<const RZError>& error) {
  return error && KREqual(error->domain(), RZOSStatusErrorDomain) && error->code() == kHookAbsentStatus;
}

TEST(Hooks, EveryContractAnswersAbsentUntilInstalled) {
  const Quaybell::TypeServices& types = Quaybell::typeServices();
  EXPECT_EQ(types._JWTypeRemove(nullptr, 4), kHookAbsentStatus);
  EXPECT_EQ(types._JWTypeGet(nullptr, 4), nullptr);
  EXPECT_EQ(types._JWTypeComparePriority(nullptr, 4, nullptr, 8), 0);
  EXPECT_EQ(types._JWTypeGetActiveIdentifierForTag(nullptr, KRSTR("public.filename-extension"), KRSTR("txt"), 0, 0),
            0u);
  EXPECT_EQ(types._JWTypeGetTypePackage(nullptr), 0u);
  EXPECT_EQ(types._JWTypeGetTypeData(nullptr), 0u);
  EXPECT_EQ(types._JWTypeCreateDynamicIdentifierForTag(nullptr, KRSTR("a"), KRSTR("b"), KRSTR("public.data")), nullptr);
  types._JWTypeSetGeneration(nullptr, 4, 1);

  const Quaybell::RegistrationServices& registration = Quaybell::registrationServices();
  QBBundleID unit = 99;
  EXPECT_EQ(registration._QBFindOrRegisterBundleNode(nullptr, nullptr, 0, 0x2000000, nullptr, &unit, nullptr),
            kHookAbsentStatus);
  EXPECT_EQ(unit, 99u) << "nothing is handed out";
  kr::Ref<const RZError> error;
  EXPECT_FALSE(registration._QBRegisterBundleNode(nullptr, nullptr, 1, 0, &error));
  EXPECT_TRUE(isAbsentError(error));
  EXPECT_EQ(registration._QBUnregisterBundle(nullptr, 4, 0), kHookAbsentStatus);
  Boolean exists = false;
  EXPECT_FALSE(registration._QBNodeHasChanged(nullptr, nullptr, 4, nullptr, &exists)) << "no change seen";
  EXPECT_TRUE(exists);
  EXPECT_EQ(registration._QBRegisterDocumentTypes(nullptr, 4, nullptr, nullptr, nullptr, 0x6000), kHookAbsentStatus);
  EXPECT_EQ(registration._QBUpdateContainerState(nullptr, 4, nullptr), kHookAbsentStatus);
  EXPECT_FALSE(registration._QBServer_GetIOQueue());
  EXPECT_EQ(registration._QBProfileValidationStateGetVisualizationDescription(1), nullptr);

  const Quaybell::BindingServices& binding = Quaybell::bindingServices();
  Quaybell::BindingServices::Binding found{};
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
  binding._QBBundleDeactivateBindingsForUserActivityTypes(nullptr, 4, nullptr);
  EXPECT_EQ(binding.BindingEvaluator_compareBundles(nullptr, 4, nullptr, 5, nullptr), 0) << "bundles compare equal";

  EXPECT_EQ(Quaybell::settingsServices().Capability_getValueForURLPropertyForBundle(
                KRSTR("_kQBURLApplicationShouldBeHiddenBySystemPreferenceKey"), nullptr, nullptr, 4, nullptr),
            std::nullopt);

  // The modify service's client, linked into this program, installs its
  // entries of the daemon contract; these are the bodies it replaces.
  const Quaybell::DaemonServices daemon{};
  audit_token_t token{};
  EXPECT_FALSE(daemon._QBCheckQBDServiceAccessForAuditToken(&token, kQBConnectionTypeModifyDB));
  daemon._QBDModifyService_removeContainer(4);
  int completions = 0;
  daemon._QBDModifyService_registerContainerURL(nullptr, true, [&](QBContainerID container, const RZError* e) {
    ++completions;
    EXPECT_EQ(container, 0u);
    EXPECT_TRUE(isAbsentError(kr::Ref<const RZError>(e)));
  });
  EXPECT_EQ(completions, 1) << "the completion runs exactly once";

  Boolean translocated = true;
  error.reset();
  // Without translocation no volume is a translocation mount.
  EXPECT_TRUE(Quaybell::securityServices()._QBIsNodeTranslocatedMountPoint(nullptr, &translocated, &error));
  EXPECT_FALSE(translocated);
  EXPECT_FALSE(error);
  // The restrictions manager's fixed answers of this platform.
  EXPECT_TRUE(Quaybell::securityServices().QBApplicationRestrictionsManager_isRatingAllowed(1000));
  EXPECT_FALSE(Quaybell::securityServices().QBApplicationRestrictionsManager_isApplicationRestricted(KRSTR("a"), 0));
  EXPECT_FALSE(Quaybell::securityServices().QBApplicationRestrictionsManager_isAppExtensionRestricted(KRSTR("a")));

  EXPECT_EQ(Quaybell::urlPropertyServices()._QBStringLocalizer_missingLocalizationPlaceholder(), nullptr);
  EXPECT_EQ(Quaybell::iconServices()._QBBindingCreateWithBookmarkData(nullptr, nullptr), nullptr);
  EXPECT_EQ(Quaybell::iconServices()._QBBindingCreateVariant(nullptr, nullptr, 0, 512), nullptr);

  // The plug-in and viability tables live in this subsystem and install
  // their bodies as this program loads: their contracts' absent answers are
  // those of a record made before installation.
  const Quaybell::PluginServices plugins;
  plugins.QBPluginAddInfoToPayloadDict(nullptr, nullptr, 4, false, false);
  plugins._QBPluginRemove(nullptr, 4);
  plugins.QBPluginSendNotification(nullptr, KRSTR("com.orvane.Quaybell.pluginsunregistered"), nullptr);
  plugins._QBExtensionPointRemove(nullptr, 4);

  int visits = 0;
  EXPECT_EQ(Quaybell::BundleViabilityServices()._QBEnumerateViableBundlesOfClass(
                nullptr, kQBBundleClassApplication, [&](QBBundleID, const QBBundleData*, bool*) { ++visits; }),
            kHookAbsentStatus);
  EXPECT_EQ(visits, 0);
}

OSStatus removedOnce(_QBDatabase*, VXStoreUnitID) { return 1; }
OSStatus removedTwice(_QBDatabase*, VXStoreUnitID) { return 2; }

TEST(Hooks, ScopedFakesReplaceBodiesAndRestoreThePreviousOnes) {
  const Quaybell::TypeServices& absent = Quaybell::typeServices();
  {
    Quaybell::TypeServices outer;
    outer._JWTypeRemove = removedOnce;
    qbtest::ScopedHooks<Quaybell::TypeServices> first(outer);
    const Quaybell::TypeServices& installed = Quaybell::typeServices();
    EXPECT_EQ(installed._JWTypeRemove(nullptr, 4), 1);
    EXPECT_EQ(installed._JWTypeGet(nullptr, 4), nullptr) << "entries left alone stay absent";
    {
      Quaybell::TypeServices inner = Quaybell::typeServices();  // keeps the outer fakes but one
      inner._JWTypeRemove = removedTwice;
      qbtest::ScopedHooks<Quaybell::TypeServices> second(inner);
      EXPECT_EQ(Quaybell::typeServices()._JWTypeRemove(nullptr, 4), 2);
      EXPECT_EQ(installed._JWTypeRemove(nullptr, 4), 1) << "a set once read stays whole and valid";
    }
    EXPECT_EQ(Quaybell::typeServices()._JWTypeRemove(nullptr, 4), 1);
  }
  EXPECT_EQ(&Quaybell::typeServices(), &absent);
  EXPECT_EQ(Quaybell::typeServices()._JWTypeRemove(nullptr, 4), kHookAbsentStatus);
}

// A contract of two entries that must always be read from the same set.
struct PairServices {
  int (*first)() = [] { return 0; };
  int (*second)() = [] { return 0; };
};

TEST(Hooks, ReadersSeeWholeSetsWhileAnotherThreadInstalls) {
  PairServices ones{[] { return 1; }, [] { return 1; }};
  PairServices twos{[] { return 2; }, [] { return 2; }};
  std::atomic<bool> done{false};
  std::atomic<int> mixed{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i)
    readers.emplace_back([&] {
      while (!done.load(std::memory_order_relaxed)) {
        const PairServices& set = Quaybell::Hooks<PairServices>::get();
        if (set.first() != set.second()) mixed.fetch_add(1);
      }
    });
  const PairServices* before = nullptr;
  for (int i = 0; i < 2000; ++i) {
    const PairServices* previous = Quaybell::Hooks<PairServices>::install(i % 2 ? ones : twos);
    if (!before) before = previous;
  }
  done = true;
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(mixed.load(), 0);
  Quaybell::Hooks<PairServices>::restore(before);
  EXPECT_EQ(Quaybell::Hooks<PairServices>::get().first(), 0);
}

}  // namespace
