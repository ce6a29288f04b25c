// KRHex.h — the lower-case hexadecimal text of bytes.
//
// Two digits a byte, high nibble first, no separators; digits are read in
// either case. Thread-safe; the only allocation is the growth of the string
// appended to.
#pragma once

#include "Kelvane/KRBase.h"

#include <cstdint>
#include <span>
#include <string>

namespace kr {

// The value of a hexadecimal digit ('0'-'9', 'a'-'f', 'A'-'F'); -1 for any
// other character. The parameter is wide enough for any character type, so
// that no character narrows into a digit.
constexpr int hexDigitValue(uint32_t c) noexcept {
  if (c >= '0' && c <= '9') return int(c - '0');
  if (c >= 'a' && c <= 'f') return int(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return int(c - 'A' + 10);
  return -1;
}

// Appends the bytes as two lower-case hexadecimal digits each.
KR_EXPORT void appendHex(std::string& out, std::span<const uint8_t> bytes);

}  // namespace kr
