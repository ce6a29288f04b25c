// BindingClaims.h — the claim steps of an evaluation: the claims bound to
// the item's type identifier, to its URL scheme (an item without node), the
// legacy wildcard document claims, and the claims of the type's parents.
//
// What they guarantee: a claim is added only when its unit and its bundle
// exist and its roles share a bit with the evaluator's; lookups that find
// nothing add nothing; they only read the database.
#pragma once

#include "Quaybell/database/QBSchema.h"
#include "binding/BindingState.h"

namespace Quaybell::BindingEvaluation {

// Whether the state's type conforms to the identifier (declared
// conformance for a declared type, the public test for a dynamic one).
bool conformsTo(State& state, KRStringRef typeIdentifier);
void addClaimsInBindingMap(State& state, QBBindingMapID map, VXStringID string, bool fromParent);
void addClaims(State& state);
void addParentJWXClaims(State& state);

}  // namespace Quaybell::BindingEvaluation
