// QBQuarantinePathExpression.h — the excluded-path expression of a process's
// quarantine properties, made from the path patterns of its Info dictionary
// ("QBFileQuarantineExcludedPathPatterns").
//
// - Each element that is a string of at most kMaxPatternLength UTF-16 units
//   is one pattern; longer ones and other values are skipped, checked before
//   anything of them is used.
// - A pattern keeps its characters, with a backslash before each of
//   $ ( ) + . ? [ \ ^ { | and without any * or ~; the patterns are joined as
//   one alternation ("a|b"), so that a path matching any of them is excluded.
// - No usable pattern, or only patterns that leave nothing, gives null.
// The function keeps no state; any thread.
#pragma once

#include "Kelvane/KRBase.h"

namespace Quaybell::Registration {

inline constexpr KRIndex kMaxPatternLength = 1024;

// A new string (owned by the Ref), or null.
kr::Ref<KRStringRef> copyRegularExpressionFromPathArray(KRArrayRef patterns);

}  // namespace Quaybell::Registration
