// BindingSelection.h — one step of an evaluation: run an adder, choose and
// order the best candidates, move the selected developer tool's copy ahead,
// drop bundles already present, admit and append.
//
// What it guarantees:
// - Selection is a bounded heap written here, whose only requirement of
//   the ordering is that it answers: the comparison chain is not
//   transitive, so no library sort or heap (which need a strict weak order)
//   is used. It only permutes the candidates; the count is checked after
//   it, and every candidate must have bundle data (a violation stops the
//   process with a crash-report message).
// - A step appends at most limit bindings, never reorders what earlier
//   steps appended, and does nothing when the results already hold limit.
#pragma once

#include <functional>

#include "binding/BindingState.h"

namespace Quaybell::BindingEvaluation {

using Adder = std::function<void(State& state)>;

// Appends a candidate when it has bundle data and passes the test without
// I/O; a candidate without bundle data is dropped with a fault.
void pushBackBinding(State& state, BindingList& list, ExtendedBinding binding);
// Orders the best k of the list first (k ≤ the list's size), by "a passes
// the test with I/O and beats b, or b fails it".
void selectBest(State& state, BindingList& list, size_t k);
void addAndEvaluate(State& state, const Adder& adder, BindingList& results);

}  // namespace Quaybell::BindingEvaluation
