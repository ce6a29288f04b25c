// FourCharCode.h — four-character codes written as text in the icon code
// ('sbAp' is 0x73624170: the first character is the most significant byte).
#pragma once

#include <cstdint>

namespace Quaybell::Icons {

constexpr uint32_t fourCC(const char (&text)[5]) {
  return (uint32_t(uint8_t(text[0])) << 24) | (uint32_t(uint8_t(text[1])) << 16) |
         (uint32_t(uint8_t(text[2])) << 8) | uint32_t(uint8_t(text[3]));
}

}  // namespace Quaybell::Icons
