// Hexadecimal text of bytes.
#include "Kelvane/KRHex.h"

namespace kr {

void appendHex(std::string& out, std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  size_t at = out.size();
  // Grows the string once and fills the new tail, high half first: 0xAF appends "af".
  out.resize(at + 2 * bytes.size());
  for (uint8_t b : bytes) {
    out[at++] = kDigits[b >> 4];
    out[at++] = kDigits[b & 15];
  }
}

}  // namespace kr
