// KRBase64.h — the standard Base64 text form of bytes (RFC 4648, section 4):
// the alphabet A–Z a–z 0–9 + /, "=" padding, no line breaks.
//
// Decoding is strict by default: the text must be exactly what encoding would
// give. Characters outside the alphabet (white space included), a length that
// is not a multiple of 4, padding anywhere but at the end, more than two
// padding characters, and bits left over in the last character that are not
// zero are all errors. The lenient mode reads what property lists hold: white
// space (space, tab, line feed, carriage return) anywhere is skipped, the
// padding may be left out and the bits left over are ignored; everything else
// is an error as in the strict mode. Decoding never allocates more than three
// quarters of the text's length. Every call is thread-safe and keeps no
// state.
#pragma once

#include "Kelvane/KRBase.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kr {

// Characters of the encoding of n bytes: 4 for every 3 begun.
constexpr size_t base64EncodedLength(size_t n) noexcept { return (n + 2) / 3 * 4; }

// Writes base64EncodedLength(in.size()) characters to out, which must be that
// long at least; no terminator.
KR_EXPORT void base64Encode(std::span<const uint8_t> in, std::span<char> out) noexcept;
KR_EXPORT std::string base64Encode(std::span<const uint8_t> in);

enum class Base64Mode : uint8_t { Strict, Lenient };

// What is wrong with a text that does not decode.
enum class Base64Fault : uint8_t {
  None,
  InvalidByte,   // a byte outside the alphabet (or white space, when strict)
  AfterPadding,  // a character of the alphabet after the padding
  Truncated,     // a last quantum too short for a byte, padding that does not complete it, or missing padding
  LeftoverBits,  // bits past the last byte that are not zero (strict only)
};

struct Base64Result {
  Base64Fault fault = Base64Fault::None;
  uint8_t byte = 0;  // InvalidByte and AfterPadding: the byte found there
};

// Decodes text in the given mode into out (replacing what it held). After a
// fault out holds no meaningful bytes.
[[nodiscard]] KR_EXPORT Base64Result base64Decode(std::string_view text, Base64Mode mode, std::vector<uint8_t>& out);

// The bytes of a well-formed text (strict); none for any malformed one.
KR_EXPORT std::optional<std::vector<uint8_t>> base64Decode(std::string_view text);

}  // namespace kr
