// YJBase.h — what every call of the crypto library shares: status codes, the
// digest algorithms, constant-time comparison and memory for secrets.
//
// Every crypto call is thread-safe and keeps no state between calls that a
// caller can see. Calls never log their inputs: keys, secrets and plaintext
// appear in no message. Buffers that held secret material inside the library
// are zeroed before they are given back to the allocator.
#pragma once

#include "Kelvane/KRBase.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <span>
#include <vector>

KR_EXTERN_C_BEGIN

typedef int32_t YJStatus;
enum : YJStatus {
  kYJSuccess = 0,
  kYJParamError = -4300,   // a null pointer, a bad length, or an algorithm the call does not take
  kYJEngineError = -4302,  // the crypto engine could not run (out of memory or an internal failure)
  kYJDecodeError = -4304,  // authentication failed: the data, tag, IV, additional data or key is wrong
};

typedef uint32_t YJDigestAlgorithm;
enum : YJDigestAlgorithm {
  kYJDigestNone = 0,
  kYJDigestMD5 = 1,     // only for name-based identifiers, never for security
  kYJDigestSHA1 = 2,    // only for name-based identifiers, never for security
  kYJDigestSHA256 = 3,
  kYJDigestSHA512 = 4,
};

// Bytes of a digest of the algorithm; 0 for an unknown algorithm.
KR_EXPORT size_t YJDigestGetOutputSize(YJDigestAlgorithm algorithm);

// True when the two buffers hold the same bytes. The time taken depends on
// the length only, never on where the buffers differ.
KR_EXPORT Boolean YJConstantTimeEqual(const void* a, const void* b, size_t length);

// Overwrites the buffer with zeros in a way the compiler does not remove.
KR_EXPORT void YJSecureZero(void* bytes, size_t length);

KR_EXTERN_C_END

namespace sec {

// Equal contents under a constant-time comparison. Buffers of different
// lengths are unequal (the length is not secret).
KR_EXPORT bool constantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b) noexcept;

inline void secureZero(std::span<uint8_t> bytes) noexcept { YJSecureZero(bytes.data(), bytes.size()); }

// An allocator that zeroes memory before freeing it, for containers that hold
// keys, derived keys and decrypted data.
template <class T>
struct ZeroingAllocator {
  using value_type = T;
  ZeroingAllocator() noexcept = default;
  template <class U>
  ZeroingAllocator(const ZeroingAllocator<U>&) noexcept {}
  T* allocate(size_t n) {
    if (n > std::numeric_limits<size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) noexcept {
    YJSecureZero(p, n * sizeof(T));
    ::operator delete(p);
  }
  template <class U>
  bool operator==(const ZeroingAllocator<U>&) const noexcept {
    return true;
  }
};

// Bytes that are zeroed when the container frees them. A copy is zeroed in
// turn; moving hands the buffer over without a copy.
using SecretBytes = std::vector<uint8_t, ZeroingAllocator<uint8_t>>;

}  // namespace sec
