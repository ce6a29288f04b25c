// QBKindStringFormatting.h — the last step of every kind string: the
// application's name put into a "%@ Document" style format, then the
// bidirectional controls balanced and the forbidden characters replaced.
//
// What it guarantees:
// - The format is a localized text from the database, so it is never handed
//   to a printf-style formatter: "%@" stands for the next argument, "%1$@"
//   to "%9$@" for that argument, "%%" for "%"; every other "%" sequence, and
//   a placeholder past the arguments, stays as it is. Without a name the
//   format is not interpreted at all.
// - The result is balanced (_QBBalanceBiDiControlCharacters) and cleaned
//   (_QBReplaceForbiddenCharacters, flags 0), in that order; none gives none.
// - Pure functions: any thread.
#pragma once

#include "Kelvane/KRArray.h"
#include "Kelvane/KRString.h"

#include <initializer_list>

struct QBContext;

namespace Quaybell::BindingEvaluation {

// The format with the arguments in place of its placeholders.
kr::Ref<KRStringRef> formatKindString(KRStringRef format, std::initializer_list<KRStringRef> arguments);

// The kind, formatted with the name when there is one, balanced and cleaned.
kr::Ref<KRStringRef> formatAndSanitizeKindString(KRStringRef kind, KRStringRef name);

// The kind with the architecture word: the localized "%@ (%@)" (the
// canonical format without a localizer) formatted with both.
kr::Ref<KRStringRef> kindStringWithArchitecture(KRStringRef kind, KRStringRef architecture,
                                                KRArrayRef preferredLocalizations, QBContext* context);

}  // namespace Quaybell::BindingEvaluation
