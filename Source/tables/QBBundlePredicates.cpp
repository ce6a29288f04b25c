// The bundle forms of the eligibility and feature-flag predicates.
#include "tables/QBBundlePredicates.h"

#include "Kelvane/KRDictionary.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/tables/QBLazyPropertyList.h"
#include "base/QBErrors.h"

namespace Quaybell::BundlePredicates {

namespace {

// The Info dictionary's value for the key when it is a dictionary, else null.
kr::Ref<const kr::Object> dictionaryForKey(_QBDatabase* db, const QBBundleData* data, KRStringRef key) {
  // A null database or record reads as "no declaration", so eligibility treats the bundle as
  // having no predicates, while the feature-flag path turns the same null into its error.
  if (!db || !data) return nullptr;
  _QBLazyPropertyList::ListRef list = _QBLazyPropertyList::lazyPropertyListWithDatabase(db, data->base.infoDictionary);
  kr::Ref<const kr::Object> value = list ? list->objectForKey(key, nullptr) : nullptr;
  // The lookup is given no expected type, so the type is tested here; the null test must come
  // first because the type ID is read from the value itself.
  if (!value || KRGetTypeID(static_cast<KRTypeRef>(value.get())) != KRDictionaryGetTypeID()) return nullptr;
  return value;
}

// Null has two meanings here, told apart by outFailed: an absent declaration leaves the flag
// alone, a failed parse sets it. The flag is never cleared, so the caller must start it at false.
kr::Ref<const QBEligibilityPredicate> parse(const kr::Object* declaration, bool* outFailed,
                                            kr::Ref<const RZError>* outError) {
  if (!declaration) return nullptr;
  kr::Ref<const QBEligibilityPredicate> predicate =
      QBEligibilityPredicate::initWithDictionary(static_cast<KRTypeRef>(declaration), outError);
  if (!predicate) *outFailed = true;
  return predicate;
}

}  // namespace

bool getInstallationPredicate(kr::Ref<const QBEligibilityPredicate>* outInstall,
                              kr::Ref<const QBEligibilityPredicate>* outUninstall, QBBundleID, const QBBundleData* data,
                              _QBDatabase* db, kr::Ref<const RZError>* outError) {
  bool failed = false;
  // The temporary reference from dictionaryForKey lives until the end of this full expression,
  // which keeps the raw pointer valid while parse uses it.
  kr::Ref<const QBEligibilityPredicate> install =
      parse(dictionaryForKey(db, data, KRSTR("QBEligibilityInstallPredicate")).get(), &failed, outError);
  if (failed) return false;
  kr::Ref<const QBEligibilityPredicate> uninstall =
      parse(dictionaryForKey(db, data, KRSTR("QBEligibilityUninstallPredicate")).get(), &failed, outError);
  if (failed) return false;
  // Both results stay in locals until both parses have succeeded, so a bad uninstall declaration
  // can't leave the caller holding only the install predicate.
  if (outInstall) *outInstall = std::move(install);
  if (outUninstall) *outUninstall = std::move(uninstall);
  return true;
}

std::optional<bool> evaluateEligibility(const QBEligibilityPredicateEvaluator& evaluator, QBBundleID unit,
                                        const QBBundleData* data, _QBDatabase* db, kr::Ref<const RZError>* outError) {
  kr::Ref<const QBEligibilityPredicate> install, uninstall;
  if (!getInstallationPredicate(&install, &uninstall, unit, data, db, outError)) return std::nullopt;
  if (install) {
    const std::optional<bool> passes = evaluator.evaluatePredicate(*install, outError);
    // Passes on either "undecided" or false; in both cases the uninstall predicate is not
    // evaluated.
    if (!passes || !*passes) return passes;
  }
  if (uninstall) {
    const std::optional<bool> removes = evaluator.evaluatePredicate(*uninstall, outError);
    if (!removes) return std::nullopt;
    // The sense is inverted here: install true with uninstall true gives false, and install true
    // with uninstall false falls through to true.
    if (*removes) return false;
  }
  return true;
}

kr::Ref<const QBFeatureFlagPredicate> featureFlagPredicateForBundle(QBBundleID, const QBBundleData* data,
                                                                    _QBDatabase* db, kr::Ref<const RZError>* outError) {
  kr::Ref<const kr::Object> declaration = dictionaryForKey(db, data, KRSTR("QBRequiredFeatureFlags"));
  if (!declaration) {
    if (outError)
      *outError = makeRZErrorWithDebugDescription(
          RZOSStatusErrorDomain, kQBFileNotFoundErr, "featureFlagPredicateForBundle", __LINE__,
          "tried to make reature flag predicate for bundle with no feature flag predicate");
    return nullptr;
  }
  return QBFeatureFlagPredicate::initWithDictionary(static_cast<KRTypeRef>(declaration.get()), outError);
}

std::optional<bool> evaluateFeatureFlags(const QBFeatureFlagPredicateEvaluator& evaluator, QBBundleID unit,
                                         const QBBundleData* data, _QBDatabase* db, kr::Ref<const RZError>* outError) {
  kr::Ref<const QBFeatureFlagPredicate> predicate = featureFlagPredicateForBundle(unit, data, db, outError);
  // Unlike eligibility, where no declaration means true, a bundle that declares no flags gets no
  // answer here, so callers must handle the empty optional separately from false.
  if (!predicate) return std::nullopt;
  return evaluator.evaluatePredicate(*predicate);
}

}  // namespace Quaybell::BundlePredicates
