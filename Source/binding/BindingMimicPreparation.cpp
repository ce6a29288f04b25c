// BindingMimicPreparation.cpp — the facts of a node that binding evaluation
// reads, captured into a mimic in the order evaluation reads them.
#include "Quaybell/filesystem/QBMimicPreparation.h"
#include "binding/BindingEvaluator.h"
#include "filesystem/FSMimicPopulator.h"
#include "types/JWTypeEvaluator.h"

namespace Quaybell {

bool BindingEvaluator::PrepareMimicForBinding(FSMimicPopulator* populator, kr::Ref<const RZError>* error) {
  if (!TypeEvaluator::PrepareMimicForTypeEvaluation(populator, error)) return false;
  if (!_QBPrepareMimicForBundleLookup(populator, error)) return false;
  if (!populator->populateSimpleSelector(FSNodeSelector::isSideFault, error)) return false;
  if (populator->mimic()->isSideFault() &&
      !populator->populateSimpleSelector(FSNodeSelector::sideFaultResourceValuesWithError, error))
    return false;
  return true;
}

}  // namespace Quaybell
