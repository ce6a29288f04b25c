// QBBundlePredicates.h — the bundle forms of the eligibility and feature-flag
// predicates: what a registered bundle's Info dictionary declares
// ("QBEligibilityInstallPredicate", "QBEligibilityUninstallPredicate",
// "QBRequiredFeatureFlags"), read from its property-list unit, and whether
// the bundle passes them.
//
// What these functions guarantee:
// - The Info dictionary is read through a lazy property list of the bundle's
//   unit; a declaration of the wrong type counts as absent (eligibility) or
//   as the -43 error (feature flags), never as a partial predicate.
// - An evaluation that cannot decide answers none with the error; callers
//   log it and go on as if the bundle were eligible (eligibility decides
//   where a feature is offered, not who may do what).
// - They read the store and may be called from any thread.
#pragma once

#include <optional>

#include "Ostrabase/RZError.h"
#include "Quaybell/base/QBEligibilityPredicate.h"
#include "Quaybell/base/QBFeatureFlagPredicate.h"
#include "Quaybell/tables/QBBundleData.h"

class _QBDatabase;

namespace Quaybell::BundlePredicates {

// The bundle's install and uninstall predicates (null where absent): true
// with both set, or false with the parse error and neither set.
QB_NODISCARD bool getInstallationPredicate(kr::Ref<const QBEligibilityPredicate>* outInstall,
                              kr::Ref<const QBEligibilityPredicate>* outUninstall, QBBundleID unit,
                              const QBBundleData* data, _QBDatabase* db, kr::Ref<const RZError>* outError);

// The bundle's eligibility by the evaluator: its install predicate must be
// true and its uninstall predicate false (a bundle without either is
// eligible); none with the error when a predicate cannot be read or decided.
std::optional<bool> evaluateEligibility(const QBEligibilityPredicateEvaluator& evaluator, QBBundleID unit,
                                        const QBBundleData* data, _QBDatabase* db, kr::Ref<const RZError>* outError);

// The bundle's "QBRequiredFeatureFlags" predicate, or null with -43 "tried to
// make reature flag predicate for bundle with no feature flag predicate"
// when it declares none (or no dictionary), or with the parse error.
kr::Ref<const QBFeatureFlagPredicate> featureFlagPredicateForBundle(QBBundleID unit, const QBBundleData* data,
                                                                    _QBDatabase* db, kr::Ref<const RZError>* outError);

// The bundle's feature flags by the evaluator, or none with the error of
// featureFlagPredicateForBundle.
std::optional<bool> evaluateFeatureFlags(const QBFeatureFlagPredicateEvaluator& evaluator, QBBundleID unit,
                                         const QBBundleData* data, _QBDatabase* db, kr::Ref<const RZError>* outError);

}  // namespace Quaybell::BundlePredicates
