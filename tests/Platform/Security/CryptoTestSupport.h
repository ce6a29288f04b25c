// Helpers shared by the crypto tests: hexadecimal text to bytes and back.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cryptotest {

// Digits are taken in pairs, high nibble first, so "1F" gives 1 << 4 | 15 = 0x1f; OR with 0x20
// folds capitals to lower case. An odd last digit is dropped, and characters are not checked, so
// pass hexadecimal digits only.
inline std::vector<uint8_t> hex(std::string_view text) {
  auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(uint8_t(nibble(text[i]) << 4 | nibble(text[i + 1])));
  return out;
}

inline std::string toHex(std::span<const uint8_t> bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Borrows the text's memory without copying, so the text must outlive the span.
inline std::span<const uint8_t> bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// from, from + 1, ... (wrapping), count bytes.
inline std::vector<uint8_t> counting(uint8_t from, size_t count) {
  std::vector<uint8_t> v(count);
  for (size_t i = 0; i < count; ++i) v[i] = uint8_t(from + i);
  return v;
}

inline std::vector<uint8_t> repeated(uint8_t value, size_t count) { return std::vector<uint8_t>(count, value); }

}  // namespace cryptotest
