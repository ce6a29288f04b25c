// BindingState.cpp — making an evaluation's state and working out the
// item's type.
#include "binding/BindingState.h"

#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/types/JWDynamicTypeIdentifier.h"
#include "Quaybell/types/JWTypeLookup.h"
#include "binding/MallocZoneResource.h"
#include "binding/QBBindingDebugLog.h"
#include "types/JWTypeEvaluator.h"

namespace Quaybell::BindingEvaluation {

State::State(QBContext* context, const BindingEvaluator& evaluator)
    : context_(context), evaluator_(evaluator), candidates_(&MallocZoneResource::shared()) {
  workOutType();
}

_QBDatabase* State::database() const noexcept { return context_ ? context_->db.get() : nullptr; }

void State::workOutType() {
  _QBDatabase* db = database();
  if (KRStringRef given = evaluator_.typeIdentifier()) {
    typeIdentifier_ = kr::Ref<KRStringRef>(given);
    if (db) typeData_ = _JWGetActiveTypeForKRStringIdentifier(db, given, &typeUnit_);
    if (!typeData_) typeUnit_ = 0;
  } else if (evaluator_.node()) {
    QB_LOG_DEBUG(_QBBindingLog(), "Calculating JWX because we don't have it yet");
    logToFile("Calculating JWX because we don't have it yet");
    TypeEvaluator typeEvaluator(*evaluator_.node());
    typeEvaluator.setSniffIfNeeded((evaluator_.getOptions() & kQBBindSniffContent) != 0);
    kr::Ref<const RZError> error;
    if (std::optional<TypeEvaluator::Result> result = typeEvaluator.evaluateType(context_, &error)) {
      if (result->unit) {
        typeUnit_ = result->unit;
        typeData_ = result->unitData;
      }
      typeIdentifier_ = result->getTypeIdentifier(context_);
    }
  }
  if (!typeData_ && typeIdentifier_) dynamic_ = JWTypeIsDynamic(typeIdentifier_.get());
}

bool State::tracksReasons() const noexcept { return isReasonTrackingEnabled(evaluator_.getOptions()); }

ComparisonScope State::comparisonScope() const noexcept {
  return ComparisonScope{database(), evaluator_.getOptions(), tracksReasons()};
}

bool State::inVettrigRigInsecure() {
  if (!testRig_.computed) {
    const _QBDefaults* defaults = _QBDefaults::sharedInstance();
    testRig_.set(defaults && defaults->isInVettrigRigInsecure());
  }
  return testRig_.result;
}

}  // namespace Quaybell::BindingEvaluation
