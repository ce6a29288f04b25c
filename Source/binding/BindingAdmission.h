// BindingAdmission.h — whether a candidate may be returned at all: the test
// without file I/O (applied when a candidate is collected), the test with
// I/O (applied in selection and final admission, and including the first),
// and the eligibility checker.
//
// What they guarantee: each test runs at most once per binding and state;
// its outcome is cached in the binding and never changes; the test with I/O
// stores its outcome in both caches, so a later test without I/O answers
// the same. They never fail: a lookup that cannot be answered counts as
// described (eligible when the predicates or the capability cannot be
// read). Each rejection writes "<why>: <binding> FILTERED" to the trace file.
#pragma once

#include "binding/BindingState.h"
#include "binding/QBDefaultAppCategory.h"

namespace Quaybell::BindingEvaluation {

bool isBindingOK_NoIO(State& state, ExtendedBinding& binding);
bool isBindingOK(State& state, ExtendedBinding& binding);

class BindingEligibilityChecker {
 public:
  static const BindingEligibilityChecker& shared();
  bool checkBindingIsEligibile(State& state, const ExtendedBinding& binding) const;
  // Whether the user's weak binding may be added for the item's
  // default-application category: yes without a category or when its row
  // has no eligibility gate; else the eligibility cache's fail-closed answer
  // for the row's domain.
  bool eligibleToAddWeakBindingForDefaultAppClaims(State& state) const;
};

// The default-application category row of the item: by its type identifier
// (or a subordinate content type), else by its URL scheme; none otherwise.
const QBDefaultAppCategoryInfo* defaultAppCategoryBeingBound(State& state);

}  // namespace Quaybell::BindingEvaluation
