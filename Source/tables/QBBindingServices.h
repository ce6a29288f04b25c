// QBBindingServices.h — what the tables ask of binding evaluation and
// handler preferences, whose subsystem (binding) sits above them and
// installs these bodies from its QBBodies.h (Quaybell::Hooks<BindingServices>::install).
// Until then each entry is absent: no binding (NO with an error), no URLs,
// no default-application candidate, no claim, nothing deactivated, no set.
//
// Entries:
//   BindingEvaluator_getBestBinding (context, evaluation, out binding, out
//     error) → whether a binding was found: an evaluator made with
//     Quaybell::BindingEvaluator::CreateWithBundleInfo (identifier or none,
//     name or none, creator code, version, flag), given the evaluation's
//     options (setOptions), limit (setLimit, 0: none), allowed bundle classes
//     (setAllowedBundleClasses, none given: any) and filter (setFilter, the
//     filter may do file I/O), asked getBestBinding.
//   BindingEvaluator_getBoundBundleURLs (context or none, evaluation, out
//     error) → the same evaluator's getBoundBundleURLs: the bound bundles'
//     URLs in rank order (owned), or none with the error.
//   QBBundleMeetsBasicDefaultAppRequirements (database, bundle unit, bundle
//     data) → whether the bundle may be a default application at all.
//   QBGetDefaultAppCategoryInfoForCategory_test (category, database, bundle
//     unit, bundle data, flag) → the candidate test of the record of
//     QBGetDefaultAppCategoryInfoForCategory(category) (1 web browser, 2 mail
//     client), called as test(database, unit, data, none, flag).
//   QBGetDefaultAppsClaimUnitIDForBundle (database, bundle unit) → the unit of
//     the bundle's synthesized default-applications claim, or 0.
//   _QBBundleActivateBindingsForUserActivityTypes (database, bundle unit,
//     bundle data) → OSStatus: enters the bundle in binding map 10 under each
//     of its activity types. Absent: 0 with nothing bound, so a bundle's
//     registration does not fail for want of activity bindings.
//   _QBBundleDeactivateBindingsForUserActivityTypes (database, bundle unit,
//     bundle data): removes the bundle from binding map 10 under each of its
//     activity types.
//   _QBBundleCouldBeSelectedForActivityContinuation (database, bundle unit,
//     bundle data, activity type) → whether the bundle may continue the
//     activity. Absent: NO (nothing is chosen unchecked).
//   _QBBundleCompareForActivityContinuationSuitability (database, bundle data
//     a, bundle data b) → which to try first (-1 a, 1 b). Absent: 0.
//   bundleUnitsClaimingDefaultAppCategory (context, category) → the bundle
//     units that can be the category's default application, best first.
//     Absent: none.
//   QBDefaultAppCategoryMaskForTypeIdentifier (type identifier) → the mask
//     (1 << category) of the default-application category the identifier
//     names, or 0. Absent: 0.
//   _QBBundleCopyUserActivityTypes (database, bundle unit, bundle data) →
//     the user-activity types the bundle declares (owned set), or none.
//     Absent: none.
//   _QBBundleCopyUserActivityDomainNames (database, bundle unit, bundle data)
//     → the bundle's approved associated domains (owned set), or none.
//     Absent: none.
//   _QBGetAllClaimedTypesOrSchemesForBundleID (context, bundle data, roles,
//     want types) → an immutable set of type identifiers or URL schemes
//     (owned) that the claims of that bundle name for any of the roles.
//   BindingEvaluator_compareBundles (context, unit A, data A, unit B, data
//     B) → 1 when a default-constructed evaluator ranks bundle A first, -1
//     when B, 0 when tied. Absent: 0 ("equal").
//   _QBGetBindingForNodeOrSchemeOrJWX (context, node or none, URL scheme or
//     none, type identifier or none, bundle unit to restrict to or 0, roles,
//     allowed bundle class or none, evaluator options, out binding) →
//     OSStatus: -50 without node, scheme and type; the best binding with 0,
//     or the evaluation's status (-10814 when nothing binds). Option 0x2
//     leaves strong per-document bindings out.
//   _QBCanBundleHandleNodeOrSchemeOrJWX (context, bundle unit, node or none,
//     scheme or none, type or none, roles) → whether the bundle binds to the
//     item with those roles; _QBCanBundleHandleURL (context, bundle unit,
//     URL, roles) → the same for a URL (file URLs by their node, others by
//     scheme).
//   QBCopyDefaultApplicationURLForURL (URL, roles, out error) → the default
//     application's URL (owned), or none with the error.
//   BindingEvaluator_getLocalizedKindStringForJWX (type identifier, item
//     name or none, context or none, preferred localizations or none, out
//     error) → the kind string of an evaluator made with CreateWithJWX
//     (owned), or none with the error.
//   BindingEvaluator_getBestBindingForApplicationIdentifier (context,
//     application identifier, flag, out binding, out error) → whether an
//     evaluator made with CreateWithApplicationIdentifier found a binding.
//   BindingEvaluator_IsBundleWithFlagsEligibleToBindAsBrowser (bundle flags,
//     more flags, profile validation state) → whether a bundle with those
//     flags may bind as a web browser. Absent: NO.
//   BindingEvaluator_evaluateClaimBindings (context, evaluation, best only,
//     out bindings, out type record, out error) → whether any binding was
//     found: an evaluator made with CreateWithJWX (the type identifier, no
//     item name) or else CreateWithURL, given the evaluation's roles and
//     allowed bundle classes when it has them and kQBBindPreferClaims when
//     asked; getBestBinding when best only, else evaluateBindings. The
//     bindings come in rank order, the type record the evaluation worked on
//     (a JWTypeRecord, or none) beside them.
//   QBHandlerPref_Remove (database, handler-preference unit) → 0 once the
//     unit is gone with its key, binding and references
//     (QBHandlerPref::Remove); absent: kHookAbsentStatus, nothing removed.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "Ostrabase/RZError.h"
#include "Quaybell/base/QBVersionNumber.h"
#include "Quaybell/tables/QBBundleData.h"
#include "Quaybell/tables/QBClaimData.h"
#include "tables/QBHooks.h"

class FSNodePropertyProviding;
class _QBDatabase;
struct QBContext;

// Evaluator options: the strong-binding, weak-binding and developer-tool
// overrides off.
enum : uint64_t { kQBBindIgnoringAllOverrides = 0xE };

namespace Quaybell {

struct BindingServices {
  // What an evaluation found.
  struct Binding {
    QBBundleID bundle;
    const QBBundleData* bundleData;
    VXStoreUnitID claim;
    const QBClaimData* claimData;
  };
  // An evaluation for bundle info and its settings.
  struct BundleInfoEvaluation {
    KRStringRef bundleIdentifier = nullptr;
    KRStringRef bundleName = nullptr;
    uint32_t creator = 0;
    QBVersionNumber version{};
    bool flag = false;
    uint64_t options = 0;
    uint64_t limit = 0;
    std::vector<QBBundleClass> allowedBundleClasses;
    KRStringRef filterName = nullptr;
    std::function<Boolean(QBContext* context, const Binding& binding)> filter;
  };

  // A claim-binding evaluation: a type identifier, or else a URL, and what
  // a configuration sets.
  struct ClaimEvaluation {
    KRStringRef typeIdentifier = nullptr;
    KRURLRef url = nullptr;
    std::optional<uint32_t> roles;
    std::optional<std::vector<QBBundleClass>> allowedBundleClasses;
    bool preferClaims = false;
  };
  bool (*BindingEvaluator_evaluateClaimBindings)(QBContext* context, const ClaimEvaluation& evaluation, bool bestOnly,
                                                 std::vector<Binding>* outBindings,
                                                 kr::Ref<const kr::Object>* outTypeRecord,
                                                 kr::Ref<const RZError>* outError) =
      [](QBContext*, const ClaimEvaluation&, bool, std::vector<Binding>*, kr::Ref<const kr::Object>*,
         kr::Ref<const RZError>* outError) {
        setHookAbsentError(outError, "BindingEvaluator::evaluateClaimBindings");
        return false;
      };
  bool (*BindingEvaluator_getBestBinding)(QBContext* context, const BundleInfoEvaluation& evaluation,
                                          Binding* outBinding, kr::Ref<const RZError>* outError) =
      [](QBContext*, const BundleInfoEvaluation&, Binding*, kr::Ref<const RZError>* outError) {
        setHookAbsentError(outError, "BindingEvaluator::getBestBinding");
        return false;
      };
  KRArrayRef (*BindingEvaluator_getBoundBundleURLs)(QBContext* context, const BundleInfoEvaluation& evaluation,
                                                    kr::Ref<const RZError>* outError) =
      [](QBContext*, const BundleInfoEvaluation&, kr::Ref<const RZError>* outError) -> KRArrayRef {
    setHookAbsentError(outError, "BindingEvaluator::getBoundBundleURLs");
    return nullptr;
  };
  Boolean (*QBBundleMeetsBasicDefaultAppRequirements)(_QBDatabase* db, QBBundleID unit, const QBBundleData* data) =
      [](_QBDatabase*, QBBundleID, const QBBundleData*) -> Boolean { return false; };
  Boolean (*QBGetDefaultAppCategoryInfoForCategory_test)(uint32_t category, _QBDatabase* db, QBBundleID unit,
                                                         const QBBundleData* data, Boolean flag) =
      [](uint32_t, _QBDatabase*, QBBundleID, const QBBundleData*, Boolean) -> Boolean { return false; };
  VXStoreUnitID (*QBGetDefaultAppsClaimUnitIDForBundle)(_QBDatabase* db, QBBundleID unit) =
      [](_QBDatabase*, QBBundleID) -> VXStoreUnitID { return 0; };
  OSStatus (*_QBBundleActivateBindingsForUserActivityTypes)(_QBDatabase* db, QBBundleID unit,
                                                            const QBBundleData* data) =
      [](_QBDatabase*, QBBundleID, const QBBundleData*) -> OSStatus { return 0; };
  void (*_QBBundleDeactivateBindingsForUserActivityTypes)(_QBDatabase* db, QBBundleID unit,
                                                          const QBBundleData* data) =
      [](_QBDatabase*, QBBundleID, const QBBundleData*) {};
  Boolean (*_QBBundleCouldBeSelectedForActivityContinuation)(_QBDatabase* db, QBBundleID unit, const QBBundleData* data,
                                                             KRStringRef activityType) =
      [](_QBDatabase*, QBBundleID, const QBBundleData*, KRStringRef) -> Boolean { return false; };
  KRComparisonResult (*_QBBundleCompareForActivityContinuationSuitability)(_QBDatabase* db, const QBBundleData* a,
                                                                          const QBBundleData* b) =
      [](_QBDatabase*, const QBBundleData*, const QBBundleData*) { return kKRCompareEqualTo; };
  std::vector<uint32_t> (*bundleUnitsClaimingDefaultAppCategory)(QBContext* context, uint64_t category) =
      [](QBContext*, uint64_t) { return std::vector<uint32_t>(); };
  uint64_t (*QBDefaultAppCategoryMaskForTypeIdentifier)(KRStringRef typeIdentifier) = [](KRStringRef) -> uint64_t {
    return 0;
  };
  KRSetRef (*_QBBundleCopyUserActivityTypes)(_QBDatabase* db, QBBundleID unit, const QBBundleData* data) =
      [](_QBDatabase*, QBBundleID, const QBBundleData*) -> KRSetRef { return nullptr; };
  KRSetRef (*_QBBundleCopyUserActivityDomainNames)(_QBDatabase* db, QBBundleID unit, const QBBundleData* data) =
      [](_QBDatabase*, QBBundleID, const QBBundleData*) -> KRSetRef { return nullptr; };
  KRSetRef (*_QBGetAllClaimedTypesOrSchemesForBundleID)(QBContext* context, const QBBundleData* data,
                                                        QBRolesMask roles, Boolean wantTypes) =
      [](QBContext*, const QBBundleData*, QBRolesMask, Boolean) -> KRSetRef { return nullptr; };
  int8_t (*BindingEvaluator_compareBundles)(QBContext* context, QBBundleID a, const QBBundleData* dataA, QBBundleID b,
                                            const QBBundleData* dataB) =
      [](QBContext*, QBBundleID, const QBBundleData*, QBBundleID, const QBBundleData*) -> int8_t { return 0; };
  OSStatus (*_QBGetBindingForNodeOrSchemeOrJWX)(QBContext* context, const FSNodePropertyProviding* node,
                                                KRStringRef scheme, KRStringRef type, QBBundleID restrictTo,
                                                QBRolesMask roles, const QBBundleClass* allowedClass, uint64_t options,
                                                Binding* outBinding) =
      [](QBContext*, const FSNodePropertyProviding*, KRStringRef, KRStringRef, QBBundleID, QBRolesMask,
         const QBBundleClass*, uint64_t, Binding*) { return kHookAbsentStatus; };
  Boolean (*_QBCanBundleHandleNodeOrSchemeOrJWX)(QBContext* context, QBBundleID bundle,
                                                 const FSNodePropertyProviding* node, KRStringRef scheme,
                                                 KRStringRef type, QBRolesMask roles) =
      [](QBContext*, QBBundleID, const FSNodePropertyProviding*, KRStringRef, KRStringRef, QBRolesMask) -> Boolean {
    return false;
  };
  Boolean (*_QBCanBundleHandleURL)(QBContext* context, QBBundleID bundle, KRURLRef url, QBRolesMask roles) =
      [](QBContext*, QBBundleID, KRURLRef, QBRolesMask) -> Boolean { return false; };
  KRURLRef (*QBCopyDefaultApplicationURLForURL)(KRURLRef url, QBRolesMask roles, kr::Ref<const RZError>* outError) =
      [](KRURLRef, QBRolesMask, kr::Ref<const RZError>* outError) -> KRURLRef {
    setHookAbsentError(outError, "QBCopyDefaultApplicationURLForURL");
    return nullptr;
  };
  KRStringRef (*BindingEvaluator_getLocalizedKindStringForJWX)(KRStringRef type, KRStringRef itemName,
                                                               QBContext* context, KRArrayRef preferredLocalizations,
                                                               kr::Ref<const RZError>* outError) =
      [](KRStringRef, KRStringRef, QBContext*, KRArrayRef, kr::Ref<const RZError>* outError) -> KRStringRef {
    setHookAbsentError(outError, "BindingEvaluator::getLocalizedKindString");
    return nullptr;
  };
  bool (*BindingEvaluator_IsBundleWithFlagsEligibleToBindAsBrowser)(uint64_t bundleFlags, QBBundleMoreFlags moreFlags,
                                                                     uint8_t profileValidationState) =
      [](uint64_t, QBBundleMoreFlags, uint8_t) { return false; };
  bool (*BindingEvaluator_getBestBindingForApplicationIdentifier)(QBContext* context, KRStringRef identifier,
                                                                  bool flag, Binding* outBinding,
                                                                  kr::Ref<const RZError>* outError) =
      [](QBContext*, KRStringRef, bool, Binding*, kr::Ref<const RZError>* outError) {
        setHookAbsentError(outError, "BindingEvaluator::getBestBinding");
        return false;
      };
  OSStatus (*QBHandlerPref_Remove)(_QBDatabase* db, VXStoreUnitID unit) = [](_QBDatabase*, VXStoreUnitID) {
    return kHookAbsentStatus;
  };
};

inline const BindingServices& bindingServices() noexcept { return Hooks<BindingServices>::get(); }

}  // namespace Quaybell

QB_HOOKS_CONTRACT(Quaybell::BindingServices, BindingEvaluator_evaluateClaimBindings,
    BindingEvaluator_getBestBinding, BindingEvaluator_getBoundBundleURLs, QBBundleMeetsBasicDefaultAppRequirements,
    QBGetDefaultAppCategoryInfoForCategory_test, QBGetDefaultAppsClaimUnitIDForBundle,
    _QBBundleActivateBindingsForUserActivityTypes, _QBBundleDeactivateBindingsForUserActivityTypes,
    _QBBundleCouldBeSelectedForActivityContinuation, _QBBundleCompareForActivityContinuationSuitability,
    bundleUnitsClaimingDefaultAppCategory, QBDefaultAppCategoryMaskForTypeIdentifier,
    _QBBundleCopyUserActivityDomainNames, _QBGetAllClaimedTypesOrSchemesForBundleID,
    BindingEvaluator_compareBundles, _QBGetBindingForNodeOrSchemeOrJWX, _QBCanBundleHandleNodeOrSchemeOrJWX,
    _QBCanBundleHandleURL, QBCopyDefaultApplicationURLForURL, BindingEvaluator_getLocalizedKindStringForJWX,
    BindingEvaluator_IsBundleWithFlagsEligibleToBindAsBrowser,
    BindingEvaluator_getBestBindingForApplicationIdentifier, QBHandlerPref_Remove, _QBBundleCopyUserActivityTypes);
