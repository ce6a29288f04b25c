// BindingKindString.h — the kind of an item as a file browser shows it,
// worked out over an evaluation state: a fixed word of the database's
// vocabulary ("Folder", "Application"…), the description of the bound claim
// or of the item's type, or the word "Document" that becomes "%@ Document"
// with the bound application's name.
//
// What it guarantees:
// - The state is set up for kind strings (limit 1, roles None to Shell,
//   kQBBindForKindString added); an evaluation runs only for packages and
//   documents, and its failure is no error of the kind.
// - The kind is a localized-string unit copied out of the mapped store; a
//   wildcard claim's names and a wildcard type's description are never used.
// - Only reads the database; any thread, one state per thread.
#pragma once

#include <optional>

#include "binding/BindingState.h"
#include "tables/QBLocalizedString.h"

namespace Quaybell::BindingEvaluation {

// The state's evaluator copy set for kind strings.
void prepareStateForKindString(State& state);

// The kind's localized string, or none. *outDocument tells that the kind is
// to be "%@ Document" with the bound application's name; *outBinding (when
// given) receives the run's first binding, or an empty one.
std::optional<LocalizedString> getKindStringFromState(State& state, bool* outDocument, ExtendedBinding* outBinding);

// The bound bundle's display name for the kind: with allLocalizations false
// the unlocalized name for the preferred localizations; with true every
// localization's (code → name, the default one under
// "QBDefaultLocalizedValue"). The binding's node is filled from its bundle
// unit first when it has none. Nothing for an empty binding.
struct BoundDisplayNames {
  kr::Ref<KRStringRef> name;
  kr::Ref<KRDictionaryRef> names;
};
BoundDisplayNames getBoundDisplayNameConstructorsForKindString(State& state, ExtendedBinding& binding,
                                                               KRArrayRef preferredLocalizations,
                                                               bool allLocalizations);

}  // namespace Quaybell::BindingEvaluation
