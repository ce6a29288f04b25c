// KRRandom.h — random bytes from the kernel's cryptographic generator.
//
// The call blocks only until the generator has been seeded once after boot.
// Thread-safe; nothing is kept between calls.
#pragma once

#include "Kelvane/KRBase.h"

#include <cstdint>
#include <span>

namespace kr {

// Fills out entirely; 0, or a Linux errno value (out then holds no usable
// bytes).
[[nodiscard]] KR_EXPORT int randomBytes(std::span<uint8_t> out) noexcept;

}  // namespace kr
