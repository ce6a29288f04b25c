// BindingRun.h — running an evaluation: the steps in their fixed order, the
// finishing rules, and the result operations of the evaluator built on it.
//
// What it guarantees: a run reads the state's database only and takes no
// lock; a later step only appends, so what an earlier step found ranks
// first; the list never exceeds the limit; an empty list is the only
// failure (-10814, or -10661 for a Windows executable type), and the list
// is still returned.
#pragma once

#include <optional>

#include "binding/BindingSelection.h"
#include "tables/QBBindingServices.h"

namespace Quaybell::BindingEvaluation {

// Bundle mode: the bundles under the identifier (map 8), by creator code,
// under the name (map 9).
void addBundles(State& state);
BindingList runEvaluator(State& state, kr::Ref<const RZError>* outError);

// The result operations: the best binding (the run with limit 1), or all.
std::optional<QBBinding> getBestBinding(QBContext* context, const BindingEvaluator& evaluator,
                                        kr::Ref<const RZError>* outError);
BindingList evaluateBindings(QBContext* context, const BindingEvaluator& evaluator, kr::Ref<const RZError>* outError);
// The same, handing out the item's type record (State::getTypeRecord) first.
std::optional<QBBinding> getBestBinding(QBContext* context, const BindingEvaluator& evaluator,
                                        kr::Ref<JWTypeRecord>* outTypeRecord, kr::Ref<const RZError>* outError);
BindingList evaluateBindings(QBContext* context, const BindingEvaluator& evaluator,
                             kr::Ref<JWTypeRecord>* outTypeRecord, kr::Ref<const RZError>* outError);
// How two bindings rank for the evaluator's item and options (the state
// works out the item's type first): 1 a first, -1 b first, 0 undecided;
// 0 without a database. compareBundles compares two claimless bindings.
QBRelativePriority compareBindings(QBContext* context, const BindingEvaluator& evaluator, const QBBinding& a,
                                   const QBBinding& b);
QBRelativePriority compareBundles(QBContext* context, const BindingEvaluator& evaluator, QBBundleID a,
                                  const QBBundleData* dataA, QBBundleID b, const QBBundleData* dataB);

// The evaluator the tables' bundle-information entries describe.
BindingEvaluator evaluatorFor(const BindingServices::BundleInfoEvaluation& evaluation);

}  // namespace Quaybell::BindingEvaluation
