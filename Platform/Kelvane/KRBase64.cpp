// Base64 with a strict and a lenient decoder.
#include "Kelvane/KRBase64.h"

#include <array>

namespace kr {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t kInvalid = 0xFF;

// The inverse of kAlphabet: a character indexes its 6-bit value, and bytes outside the alphabet
// hold kInvalid, which cannot be confused with a value since those end at 63.
constexpr std::array<uint8_t, 256> makeDecodeTable() {
  std::array<uint8_t, 256> table{};
  table.fill(kInvalid);
  for (uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
  return table;
}
constexpr std::array<uint8_t, 256> kDecode = makeDecodeTable();

bool isWhiteSpace(unsigned char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

// Writes four characters for each three bytes or part of three, without checking the size of out,
// so the caller must have sized it.
void base64Encode(std::span<const uint8_t> in, std::span<char> out) noexcept {
  size_t i = 0, o = 0;
  for (; i + 3 <= in.size(); i += 3, o += 4) {
    uint32_t v = uint32_t{in[i]} << 16 | uint32_t{in[i + 1]} << 8 | in[i + 2];
    out[o] = kAlphabet[v >> 18];
    out[o + 1] = kAlphabet[(v >> 12) & 63];
    out[o + 2] = kAlphabet[(v >> 6) & 63];
    out[o + 3] = kAlphabet[v & 63];
  }
  // One or two bytes are left over. The byte 0x4D gives the values 19 and 16, so "TQ==".
  if (size_t rest = in.size() - i) {
    uint32_t v = uint32_t{in[i]} << 16 | (rest == 2 ? uint32_t{in[i + 1]} << 8 : 0);
    out[o] = kAlphabet[v >> 18];
    out[o + 1] = kAlphabet[(v >> 12) & 63];
    out[o + 2] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out[o + 3] = '=';
  }
}

std::string base64Encode(std::span<const uint8_t> in) {
  std::string text(base64EncodedLength(in.size()), '\0');
  base64Encode(in, text);
  return text;
}

// On a fault, out keeps the bytes decoded before it, so callers must look at the result first.
Base64Result base64Decode(std::string_view text, Base64Mode mode, std::vector<uint8_t>& out) {
  const bool lenient = mode == Base64Mode::Lenient;
  out.clear();
  out.reserve(text.size() / 4 * 3 + text.size() % 4 * 3 / 4);
  uint32_t bits = 0;
  unsigned count = 0;    // characters of the quantum begun
  unsigned padding = 0;  // "=" seen
  for (unsigned char c : text) {
    if (lenient && isWhiteSpace(c)) continue;
    // Padding is merely counted here. A later alphabet character fails as AfterPadding, and the
    // number is judged after the loop.
    if (c == '=') {
      ++padding;
      continue;
    }
    const uint8_t v = kDecode[c];
    if (v == kInvalid) return {Base64Fault::InvalidByte, c};
    if (padding) return {Base64Fault::AfterPadding, c};
    bits = bits << 6 | v;
    if (++count == 4) {
      out.push_back(static_cast<uint8_t>(bits >> 16));
      out.push_back(static_cast<uint8_t>(bits >> 8));
      out.push_back(static_cast<uint8_t>(bits));
      bits = 0;
      count = 0;
    }
  }
  // A lone character carries 6 bits, too few for a byte. Padding, where present, must complete the
  // quantum: "TQ=" fails in both modes, while "TQ" passes when lenient.
  if (count == 1 || padding > 2 || (padding && count + padding != 4) || (!lenient && count && !padding))
    return {Base64Fault::Truncated, 0};
  // "xx==" carries one byte, "xxx=" two; strictly the bits past them must be
  // zero, so that each byte string has exactly one text.
  if (count == 2) {
    // Two characters hold 12 bits, of which the low 4 are spare: "TR==" leaves 1 there and fails
    // when strict, but gives 0x4D when lenient.
    if (!lenient && (bits & 0xF)) return {Base64Fault::LeftoverBits, 0};
    out.push_back(static_cast<uint8_t>(bits >> 4));
  } else if (count == 3) {
    if (!lenient && (bits & 0x3)) return {Base64Fault::LeftoverBits, 0};
    out.push_back(static_cast<uint8_t>(bits >> 10));
    out.push_back(static_cast<uint8_t>(bits >> 2));
  }
  return {};
}

// Empty text decodes to an empty vector, not to nullopt.
std::optional<std::vector<uint8_t>> base64Decode(std::string_view text) {
  std::vector<uint8_t> out;
  if (base64Decode(text, Base64Mode::Strict, out).fault != Base64Fault::None) return std::nullopt;
  return out;
}

}  // namespace kr
