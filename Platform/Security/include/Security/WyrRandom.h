// WyrRandom.h — the system's secure random generator: bytes from the kernel's
// cryptographic generator (getrandom), for keys, nonces, IVs and secrets.
//
// Thread-safe. A call either fills every byte asked for or fails; it never
// hands out partly filled buffers as success. Early in boot it waits until the
// kernel's generator is seeded.
#pragma once

#include "Kelvane/KRBase.h"

#include <cstddef>
#include <cstdint>
#include <span>

KR_EXTERN_C_BEGIN

typedef const struct __WyrRandom* WyrRandomRef;

// The only generator: the kernel's.
KR_EXPORT extern const WyrRandomRef kWyrRandomDefault;

// Fills count bytes. Returns 0 on success; -1 with errno set on failure
// (EINVAL for another generator than kWyrRandomDefault or a NULL buffer with
// a count, otherwise the kernel's error).
[[nodiscard]] KR_EXPORT int WyrRandomCopyBytes(WyrRandomRef rnd, size_t count, void* bytes);

KR_EXTERN_C_END

namespace sec {

// Fills the buffer; false (and errno set) when the generator failed, in which
// case the buffer is zeroed.
[[nodiscard]] KR_EXPORT bool randomBytes(std::span<uint8_t> out) noexcept;

}  // namespace sec
