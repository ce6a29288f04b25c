// QBKindStringFormatting.h — the last step of every kind string: the
// application's name put into a "%@ Document" style format, then the
// bidirectional controls balanced and the forbidden characters replaced.
//
// What it guarantees:
// - The format is a localized text from the database, so it is never handed
//   to a printf-style formatter: "%@" and "%1$@" stand for the name, "%%"
//   for "%", and every other "%" sequence stays as it is. Without a name the
//   format is not interpreted at all.
// - The result is balanced (_QBBalanceBiDiControlCharacters) and cleaned
//   (_QBReplaceForbiddenCharacters, flags 0), in that order; none gives none.
// - Pure functions: any thread.
#pragma once

#include "Kelvane/KRString.h"

namespace Quaybell::BindingEvaluation {

// The format with the name in place of its placeholders.
kr::Ref<KRStringRef> formatKindString(KRStringRef format, KRStringRef name);

// The kind, formatted with the name when there is one, balanced and cleaned.
kr::Ref<KRStringRef> formatAndSanitizeKindString(KRStringRef kind, KRStringRef name);

}  // namespace Quaybell::BindingEvaluation
