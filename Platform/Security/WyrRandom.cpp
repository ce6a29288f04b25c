// Random bytes from the kernel's cryptographic generator.
#include "Security/WyrRandom.h"

#include "Security/YJBase.h"

#include "Kelvane/KRRandom.h"

#include <cerrno>

// Fills buffers through sec::randomBytes; the C entry adds argument checks and returns 0 or -1,
// with the cause in errno.
const WyrRandomRef kWyrRandomDefault = nullptr;

namespace sec {

bool randomBytes(std::span<uint8_t> out) noexcept {
  if (int rc = kr::randomBytes(out)) {
    // Leaves no partial output, and wipes before errno is set.
    secureZero(out);
    errno = rc;
    return false;
  }
  return true;
}

}  // namespace sec

int WyrRandomCopyBytes(WyrRandomRef rnd, size_t count, void* bytes) {
  // A null buffer passes only with count 0.
  if (rnd != kWyrRandomDefault || (!bytes && count)) {
    errno = EINVAL;
    return -1;
  }
  return sec::randomBytes({static_cast<uint8_t*>(bytes), count}) ? 0 : -1;
}
