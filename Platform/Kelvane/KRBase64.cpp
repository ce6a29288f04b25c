// Base64 with a strict decoder.
#include "Kelvane/KRBase64.h"

#include <array>

namespace kr {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t kInvalid = 0xFF;

constexpr std::array<uint8_t, 256> makeDecodeTable() {
  std::array<uint8_t, 256> table{};
  table.fill(kInvalid);
  for (uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
  return table;
}
constexpr std::array<uint8_t, 256> kDecode = makeDecodeTable();

uint8_t sextet(char c) noexcept { return kDecode[static_cast<unsigned char>(c)]; }

}  // namespace

void base64Encode(std::span<const uint8_t> in, std::span<char> out) noexcept {
  size_t i = 0, o = 0;
  for (; i + 3 <= in.size(); i += 3, o += 4) {
    uint32_t v = uint32_t{in[i]} << 16 | uint32_t{in[i + 1]} << 8 | in[i + 2];
    out[o] = kAlphabet[v >> 18];
    out[o + 1] = kAlphabet[(v >> 12) & 63];
    out[o + 2] = kAlphabet[(v >> 6) & 63];
    out[o + 3] = kAlphabet[v & 63];
  }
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

std::optional<std::vector<uint8_t>> base64Decode(std::string_view text) {
  if (text.size() % 4) return std::nullopt;
  size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;

  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3 - padding);
  const size_t fullEnd = padding ? text.size() - 4 : text.size();
  for (size_t i = 0; i < fullEnd; i += 4) {
    uint8_t a = sextet(text[i]), b = sextet(text[i + 1]), c = sextet(text[i + 2]), d = sextet(text[i + 3]);
    if ((a | b | c | d) & 0xC0) return std::nullopt;  // an invalid character reads as 0xFF
    uint32_t v = uint32_t{a} << 18 | uint32_t{b} << 12 | uint32_t{c} << 6 | d;
    out.push_back(static_cast<uint8_t>(v >> 16));
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
  }
  if (padding) {
    // The last quantum: "xx==" carries one byte, "xxx=" two; the bits past
    // them must be zero so that each byte string has exactly one text.
    std::string_view last = text.substr(fullEnd);
    uint8_t a = sextet(last[0]), b = sextet(last[1]), c = padding == 1 ? sextet(last[2]) : 0;
    if (a == kInvalid || b == kInvalid || c == kInvalid) return std::nullopt;
    uint32_t v = uint32_t{a} << 18 | uint32_t{b} << 12 | uint32_t{c} << 6;
    if (v & (padding == 2 ? 0xFFFFu : 0xFFu)) return std::nullopt;
    out.push_back(static_cast<uint8_t>(v >> 16));
    if (padding == 1) out.push_back(static_cast<uint8_t>(v >> 8));
  }
  return out;
}

}  // namespace kr
