// BindingState.h — one evaluation's state: the context it reads, a private
// copy of the evaluator, the current step's candidates, the item's type
// (declared unit or dynamic identifier) and the facts cached for the run.
//
// What it guarantees: a state lives for one result operation on one thread;
// its candidate list draws from the evaluation pool (MallocZoneResource);
// the type is worked out once, when the state is made; cached facts are
// computed at most once and never outlive the state.
#pragma once

#include <memory_resource>
#include <vector>

#include "Quaybell/types/JWTypeData.h"
#include "Quaybell/types/JWTypeRecord.h"
#include "binding/BindingEvaluator.h"
#include "binding/ExtendedBinding.h"
#include "binding/QBBindingComparison.h"

struct QBContext;

namespace Quaybell::BindingEvaluation {

using BindingList = std::pmr::vector<ExtendedBinding>;

class State {
 public:
  State(QBContext* context, const BindingEvaluator& evaluator);

  QBContext* context() const noexcept { return context_; }
  _QBDatabase* database() const noexcept;
  const BindingEvaluator& evaluator() const noexcept { return evaluator_; }
  BindingEvaluator& evaluator() noexcept { return evaluator_; }
  BindingList& candidates() noexcept { return candidates_; }
  bool inUserPreferences = false;

  KRStringRef typeIdentifier() const noexcept { return typeIdentifier_.get(); }
  uint32_t typeUnit() const noexcept { return typeUnit_; }
  const _JWTypeData* typeData() const noexcept { return typeData_; }
  bool isDynamic() const noexcept { return dynamic_; }

  // Whether reasons are tracked: globally or by the evaluator's option.
  bool tracksReasons() const noexcept;
  ComparisonScope comparisonScope() const noexcept;
  // Whether the process runs in the test framework's rig (asked once).
  bool inVettrigRigInsecure();

  // The item's type record: dynamic for a dynamic identifier, declared for
  // the type unit, none otherwise.
  kr::Ref<JWTypeRecord> getTypeRecord() const;
  // The item's extension: the node's (none when it has none), else the
  // item name's, lower-cased ("" without item name). Worked out once.
  KRStringRef getExtension();
  // Whether the item binds through the claims of its tags (a regular file
  // or package, or a tagged type without node). Decided once, and logged.
  bool shouldBindToTagClaims();

 private:
  static constexpr size_t kUsualCandidates = 32;

  void substituteSideFault();
  void workOutType();
  bool decideTagClaims();

  QBContext* context_;
  BindingEvaluator evaluator_;
  BindingList candidates_;
  kr::Ref<KRStringRef> typeIdentifier_;
  uint32_t typeUnit_ = 0;
  const _JWTypeData* typeData_ = nullptr;
  bool dynamic_ = false;
  kr::Ref<KRStringRef> extension_;
  bool extensionComputed_ = false;
  AdmissionCache tagClaims_;
  AdmissionCache testRig_;
};

}  // namespace Quaybell::BindingEvaluation
