// KRHex.h — the lower-case hexadecimal text of bytes.
//
// Two digits a byte, high nibble first, no separators. Thread-safe; the only
// allocation is the growth of the string appended to.
#pragma once

#include "Kelvane/KRBase.h"

#include <cstdint>
#include <span>
#include <string>

namespace kr {

// Appends the bytes as two lower-case hexadecimal digits each.
KR_EXPORT void appendHex(std::string& out, std::span<const uint8_t> bytes);

}  // namespace kr
