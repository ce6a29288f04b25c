// QBForbiddenCharacters.h — replacing the characters a display string must
// not carry by "?".
//
// What it guarantees:
// - Forbidden: U+0000, every unassigned code point and non-character
//   (Unicode general category Cn) and, unless flags bit 0 is set, the
//   newlines U+000A to U+000D, U+0085, U+2028 and U+2029. Other flag bits
//   are ignored.
// - A supplementary character is tested at its leading surrogate, as one
//   code point. Each forbidden unit becomes one "?", so length and indices
//   never change; a forbidden supplementary character becomes "??", never a
//   "?" followed by a lone surrogate.
// - A string without forbidden characters comes back as the same object;
//   none gives none. A pure function: any thread.
#pragma once

#include "Kelvane/KRString.h"

#include <cstdint>

enum : uint32_t { kQBForbiddenCharactersKeepNewlines = 0x1 };

// Whether the code point is forbidden under the flags.
bool _QBIsForbiddenCharacter(uint32_t codePoint, uint32_t flags);

kr::Ref<KRStringRef> _QBReplaceForbiddenCharacters(KRStringRef string, uint32_t flags);
