// QBBiDiControlCharacters.h — balancing the bidirectional controls a string
// holds, so that a name or kind string cannot leave an embedding or an
// isolate open into the text that follows it.
//
// What it guarantees:
// - Two net counters: embeddings (openers U+202A, U+202B, U+202D, U+202E;
//   closer U+202C) and isolates (openers U+2066, U+2067, U+2068; closer
//   U+2069). Marks (U+061C, U+200E, U+200F) count for neither. A closer in
//   front of its opener still cancels it.
// - Embeddings are settled first, then isolates: surplus closers are deleted
//   from the end backwards, missing ones are appended at the end.
// - A string whose counters are both zero comes back as the same object;
//   none gives none. A pure function: any thread.
#pragma once

#include "Kelvane/KRString.h"

#include <cstdint>

namespace Quaybell {

// The 12 bidirectional control units, in table order.
inline constexpr char16_t kQBBiDiControlCharacters[12] = {0x061C, 0x200E, 0x200F, 0x202A, 0x202B, 0x202C,
                                                         0x202D, 0x202E, 0x2066, 0x2067, 0x2068, 0x2069};

}  // namespace Quaybell

kr::Ref<KRStringRef> _QBBalanceBiDiControlCharacters(KRStringRef string);
