// The viable default applications of a category, and the body the records
// ask for them.
#include "binding/QBViableDefaultApps.h"

#include "Quaybell/base/QBLogging.h"
#include "binding/BindingEvaluator.h"
#include "binding/BindingRun.h"
#include "binding/BindingState.h"
#include "binding/QBDefaultAppCategory.h"
#include "binding/QBDefaultHandlerPermission.h"
#include "tables/QBBindingServices.h"
#include "binding/QBBodies.h"

namespace Quaybell::DefaultApps {

namespace {

// Order and duplicates are kept, so the result has one entry per binding in the evaluator's order.
std::vector<uint32_t> unitsOf(const BindingEvaluation::BindingList& bindings) {
  std::vector<uint32_t> units;
  units.reserve(bindings.size());
  for (const auto& binding : bindings) units.push_back(binding.bundle);
  return units;
}

// The handlers of the scheme whose bundles have the more-flags bit.
std::vector<uint32_t> bundleUnitsForBindingScheme(QBContext* context, KRStringRef scheme, QBBundleMoreFlags bit) {
  BindingEvaluator evaluator = BindingEvaluator::CreateWithURLScheme(scheme);
  // The bit is captured by value, since the evaluator holds the filter beyond this statement. A
  // binding without bundle data is rejected before its flags are read.
  evaluator.setFilter([bit](QBContext*, const QBBinding& binding) {
    return binding.bundleData && (binding.bundleData->moreFlags & bit);
  });
  kr::Ref<const RZError> error;
  std::vector<uint32_t> units = unitsOf(BindingEvaluation::evaluateBindings(context, evaluator, &error));
  // An empty result is logged even when the evaluator gave no error; an error that comes with some
  // units isn't logged here.
  if (units.empty()) QB_LOG_ERROR(*_QBDefaultLog(), "no bindings for %@: %@", scheme, error.get());
  return units;
}

}  // namespace

std::vector<uint32_t> bundleUnitsClaimingDefaultAppCategory(QBContext* context, uint64_t category) {
  if (!DefaultHandlerPermission::defaultAppsFeatureEnabled()) {
    // With the feature off only these two categories have claimants. For mail, a "mailto" handler
    // stays only if its moreFlags contain 0x2: flags 0x3 pass, flags 0x1 don't.
    if (category == kQBDefaultAppCategoryMailClient) return bundleUnitsForBindingScheme(context, KRSTR("mailto"), 0x2);
    if (category == kQBDefaultAppCategoryWebBrowser) return bundleUnitsForBindingScheme(context, KRSTR("https"), 0x1);
    return {};
  }
  const QBDefaultAppCategoryInfo* info = QBGetDefaultAppCategoryInfoForCategory(QBDefaultAppCategory(category));
  // A category without an entry in the table gives an empty list and no log line.
  if (!info) return {};
  kr::Ref<const RZError> error;
  BindingEvaluation::BindingList bindings =
      BindingEvaluation::evaluateBindings(context, BindingEvaluator::CreateWithJWX(info->typeIdentifier, nullptr), &error);
  if (error)
    QB_LOG_ERROR(*_QBDefaultLog(), "error binding %{public}@ in %s: %@", info->typeIdentifier,
                 "bundleUnitsClaimingDefaultAppCategory", error.get());
  return unitsOf(bindings);
}

namespace {

void installBodies() {
  // Starts from a copy of the current services and replaces one entry, so bodies already installed
  // in the others survive the install.
  BindingServices bodies = bindingServices();
  bodies.bundleUnitsClaimingDefaultAppCategory = &bundleUnitsClaimingDefaultAppCategory;
  Hooks<BindingServices>::install(bodies);
}

}  // namespace

}  // namespace Quaybell::DefaultApps

// The external way in to installBodies, which is local to this file; the category lookup isn't put
// into the binding services until this has run.
void Quaybell::Installation::installViableDefaultApps() {
  Quaybell::DefaultApps::installBodies();
}
