// Shared definitions of the crypto library.
#include "Security/YJBase.h"

#include "LazyCrypto.h"

// Supplies digest sizes in bytes, 0 for an unknown algorithm, along with a comparison whose time
// does not reveal where bytes differ and a wipe that optimisation does not remove.
size_t YJDigestGetOutputSize(YJDigestAlgorithm algorithm) {
  switch (algorithm) {
    case kYJDigestMD5:
      return 16;
    case kYJDigestSHA1:
      return 20;
    case kYJDigestSHA256:
      return 32;
    case kYJDigestSHA512:
      return 64;
    default:
      return 0;
  }
}

Boolean YJConstantTimeEqual(const void* a, const void* b, size_t length) {
  // Empty ranges are equal, even with null pointers.
  if (length == 0) return TRUE;
  if (!a || !b) return FALSE;
  return CRYPTO_memcmp(a, b, length) == 0;
}

void YJSecureZero(void* bytes, size_t length) {
  if (bytes && length) OPENSSL_cleanse(bytes, length);
}

namespace sec {

// Lengths are compared openly; only contents are compared in constant time.
bool constantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b) noexcept {
  return a.size() == b.size() && YJConstantTimeEqual(a.data(), b.data(), a.size());
}

}  // namespace sec
