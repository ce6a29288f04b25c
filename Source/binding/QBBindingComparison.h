// QBBindingComparison.h — how two candidate bindings rank: a fixed chain of
// thirteen criteria, each deciding (1 or -1) or passing to the next; the
// first decision is the answer, 0 when none decides.
//
// What it guarantees:
// - A comparison never fails and does no file I/O: a missing container,
//   claim, identifier string or path makes its criterion decide nothing. The
//   identifier criterion looks the bundle identifier's bytes up once and
//   caches them in the binding; the last criterion reads the bundle's path
//   from its stored alias and caches it in the binding.
// - compareBindings(a, b) == -compareBindings(b, a) for every pair.
// - The chain is not transitive (criteria apply only to some pairs), so
//   callers select with pairwise comparisons, never with a sort that needs a
//   strict weak order.
// - Each deciding criterion writes "%s: %@ %c %@" to the trace file; while
//   reasons are tracked it is recorded on both bindings (the negated result
//   on b). Nothing allocates unless a trace file is set or reasons are
//   tracked.
#pragma once

#include "binding/ExtendedBinding.h"

class _QBDatabase;

namespace Quaybell::BindingEvaluation {

// The evaluator's option that runs the maker-internal test first.
inline constexpr uint32_t kVendorFirstOption = 0x40;

// What a comparison reads of the evaluation: the database, the evaluator's
// options and whether reasons are tracked.
struct ComparisonScope {
  _QBDatabase* db = nullptr;
  uint32_t options = 0;
  bool trackReasons = false;
};

QBRelativePriority compareBindings(const ComparisonScope& scope, ExtendedBinding& a, ExtendedBinding& b);
// 1 when only a's bundle is the maker's own build, -1 when only b's, else 0.
QBRelativePriority compareVendors(const ExtendedBinding& a, const ExtendedBinding& b) noexcept;
// The priority of a containing-directory class: Stratabase 3, the two
// application folders 2, the maker's internal folder 1, any other 0.
uint8_t directoryClassPriority(uint8_t directoryClass) noexcept;
// The bundle's path: the binding's cached one, else the stored alias's path
// (no file I/O), then cached; none without bundle data or alias.
KRStringRef getBindingPath(_QBDatabase* db, ExtendedBinding& binding);
// The bundle identifier's bytes in the store: the binding's cached ones,
// else looked up, then cached; no data without bundle data or identifier.
std::string_view getBindingIdentifier(_QBDatabase* db, ExtendedBinding& binding);
// Records a decision (result != 0) in the trace file and, while reasons are
// tracked, on both bindings.
void logComparison(const ComparisonScope& scope, ExtendedBinding& a, ExtendedBinding& b, const char* criterion,
                   QBRelativePriority result);
// "%@ (%s because %@)" with "beat next" or "lost to prev" when a criterion
// was recorded on the binding, else its reason (none when it has none; owned).
kr::Ref<KRStringRef> getReasonFromBinding(const ExtendedBinding& binding);

}  // namespace Quaybell::BindingEvaluation
