// QBPlistCommonStrings.h — the fixed table of common strings of the stored
// property-list format and the tokens that stand for them.
//
// What the table guarantees:
// - kQBPlistCommonStrings is part of the stored format: a string's token is
//   its position, and stored data is read back with the same table, so its
//   257 entries and their order never change while data written with it
//   exists (a test pins the table's hash). Positions 0 to 255 have tokens;
//   the entry at 256 is in the table but has none.
// - The token of position p is p in base 64, lowest digit first, over
//   kQBPlistTokenAlphabet: one character for 0 to 63, two for 64 to 255.
// - The lookups are built once per process and immutable afterwards; any
//   thread may use them, and a lookup allocates nothing.
#pragma once

#include <array>
#include <cstdint>
#include <cstddef>
#include <string_view>

#include "Kelvane/KROrderedSet.h"
#include "Kelvane/KRString.h"

inline constexpr size_t kQBPlistCommonStringCount = 257;
inline constexpr size_t kQBPlistTokenCount = 256;
inline constexpr std::string_view kQBPlistTokenAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ~!@#$%^&*()_";
static_assert(kQBPlistTokenAlphabet.size() == 64);

extern const std::array<std::string_view, kQBPlistCommonStringCount> kQBPlistCommonStrings;

// The table as an ordered set (borrowed; lives for the process). Empty when
// the table could not be built, which leaves every string uncompacted (and
// is logged once).
KROrderedSetRef _QBPlistGetCommonStrings();
// The position a token stands for (0 to 255), or kKRNotFound when the string
// is no token.
KRIndex _QBPlistLookUpIndexOfCompactedString(KRStringRef string) noexcept;
// The token of a position 0 to 255 (borrowed; lives for the process), or
// NULL for any other index.
KRStringRef _QBPlistLookUpCompactedStringByIndex(KRIndex index) noexcept;
