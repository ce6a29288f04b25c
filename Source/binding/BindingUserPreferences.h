// BindingUserPreferences.h — the first step of an evaluation: the user's own
// choices. The document's strong binding (its attribute names the
// application), then the user's weak binding (the handler preference of the
// item's content type or URL scheme, for the evaluator's roles).
//
// What it guarantees: both are claimless unless the strong binding names a
// claim; the strong one is pushed first and the step is not ordered, so it
// stays first; options 0x2 and 0x4 leave each out; a weak binding is added
// only where the item's default-application category allows it; a choice
// naming a bundle that is not registered adds nothing. Reading a strong
// binding never registers a bundle.
#pragma once

#include "binding/BindingState.h"

namespace Quaybell::BindingEvaluation {

void addUserPreferences(State& state);

}  // namespace Quaybell::BindingEvaluation
