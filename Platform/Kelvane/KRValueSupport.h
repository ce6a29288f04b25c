// Helpers shared by the value classes of Kelvane (numbers, data, dates, UUIDs,
// collections): programming-error checks, hashing of plain values and the
// making of description strings. Nothing here is exported.
#pragma once

#include "Kelvane/KRBase.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace kr {

// Reports a programming error (wrong use of the interface) and aborts.
[[noreturn]] void programmingError(const char* function, const char* message) noexcept;

#define KR_REQUIRE(cond, message)                              \
  do {                                                         \
    if (__builtin_expect(!(cond), 0)) ::kr::programmingError(__func__, message); \
  } while (0)

// A range inside [0, count], written without overflow.
inline bool rangeInside(KRRange r, KRIndex count) noexcept {
  return r.location >= 0 && r.length >= 0 && r.location <= count && r.length <= count - r.location;
}

// The part of a capacity hint that is reserved ahead: a hint (which may come
// from a count read from a file) never allocates more than limit elements
// before values actually arrive.
inline KRIndex hintedCapacity(KRIndex capacity, KRIndex limit = KRIndex(1) << 16) noexcept {
  return capacity < 0 ? 0 : capacity < limit ? capacity : limit;
}

// A well-mixed 64-bit hash of a 64-bit word (the finaliser of a strong mixer).
inline KRHashCode mixHash(uint64_t x) noexcept {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ull;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebull;
  x ^= x >> 31;
  return x;
}

// Hashes of numeric values, equal for equal values of either kind: a double
// that holds an integer hashes like that integer, and -0.0 like 0.
inline KRHashCode hashInteger(int64_t v) noexcept { return mixHash(static_cast<uint64_t>(v)); }
KRHashCode hashDouble(double d) noexcept;

// NaN equals NaN, so that values holding NaN can be found in a table.
inline bool doublesEqual(double a, double b) noexcept { return a == b || (a != a && b != b); }

// A new string from UTF-8 text; a text that is not valid UTF-8 gives "?".
KRStringRef stringWithText(std::string_view text);

// The UTF-8 text of a string object ("" when it has none to give).
const char* stringText(KRStringRef s) noexcept;

}  // namespace kr
