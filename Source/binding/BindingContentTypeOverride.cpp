// BindingContentTypeOverride.cpp — whether the user may choose another
// default handler for a content type: the type's best claim, found with
// every user choice ignored, decides.
#include "Quaybell/base/QBLogging.h"
#include "binding/BindingEvaluator.h"
#include "binding/BindingRun.h"
#include "tables/QBBindingServices.h"

namespace Quaybell {

bool BindingEvaluator::ContentTypeBindingAllowsOverride(QBContext* context, KRStringRef contentType) {
  BindingEvaluator evaluator = CreateWithJWX(contentType, nullptr);
  evaluator.setRoles(kQBAllRolesMask);
  evaluator.setOptions(uint32_t(kQBBindSkipNodeCheck) | uint32_t(kQBBindIgnoringAllOverrides));
  const std::optional<QBBinding> best = BindingEvaluation::getBestBinding(context, evaluator, nullptr);
  if (best && best->claimData && (best->claimData->flags & kQBClaimFlagUnoverridableDefault)) {
    QB_LOG_DEFAULT(_QBDefaultLog(), "Override not allowed for content type %{public}@", contentType);
    return false;
  }
  QB_LOG_DEBUG(_QBDefaultLog(), "Override allowed for content type %{public}@", contentType);
  return true;
}

}  // namespace Quaybell
