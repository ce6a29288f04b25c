// YJHmac.h — keyed message authentication (HMAC, RFC 2104) over any digest of
// YJDigest.h; the system uses HMAC-SHA-256 and HMAC-SHA-512.
//
// The one-shot calls are thread-safe. An Hmac belongs to one thread at a time;
// it keeps the key block it was made with until it is destroyed, and zeroes it
// then. Keys of any length are accepted; a key longer than the digest's block
// is replaced by its digest, as HMAC prescribes.
#pragma once

#include "Security/YJDigest.h"

#include <initializer_list>

KR_EXTERN_C_BEGIN

// Writes YJDigestGetOutputSize(algorithm) bytes to mac. key and data may be
// NULL when their lengths are 0.
[[nodiscard]] KR_EXPORT YJStatus YJHmacOneShot(YJDigestAlgorithm algorithm, const void* key, size_t keyLength, const void* data,
                                 size_t dataLength, void* mac);

KR_EXTERN_C_END

namespace sec {

// The HMAC of the parts, one after another, into out (at least the digest's
// output size).
[[nodiscard]] KR_EXPORT YJStatus hmac(YJDigestAlgorithm algorithm, std::span<const uint8_t> key,
                                      std::span<const std::span<const uint8_t>> parts,
                                      std::span<uint8_t> out) noexcept;

KR_EXPORT SHA256Digest hmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> data) noexcept;
KR_EXPORT SHA512Digest hmacSha512(std::span<const uint8_t> key, std::span<const uint8_t> data) noexcept;
// The HMAC of the parts taken one after another (no separators, no lengths).
KR_EXPORT SHA256Digest hmacSha256(std::span<const uint8_t> key,
                                  std::initializer_list<std::span<const uint8_t>> parts) noexcept;
KR_EXPORT SHA512Digest hmacSha512(std::span<const uint8_t> key,
                                  std::initializer_list<std::span<const uint8_t>> parts) noexcept;

// An HMAC computed over data given in pieces.
class KR_EXPORT Hmac {
 public:
  // An unknown algorithm makes an Hmac that is not valid().
  Hmac(YJDigestAlgorithm algorithm, std::span<const uint8_t> key) noexcept;
  Hmac(const Hmac&) = delete;
  Hmac& operator=(const Hmac&) = delete;
  ~Hmac();

  bool valid() const noexcept { return ctx_ != nullptr; }
  size_t outputSize() const noexcept { return YJDigestGetOutputSize(algorithm_); }

  Hmac& update(std::span<const uint8_t> data) noexcept;
  // Writes the HMAC of everything given since construction or the last
  // finish() into out (at least outputSize() bytes), then starts over with
  // the same key.
  [[nodiscard]] YJStatus finish(std::span<uint8_t> out) noexcept;

  static constexpr size_t kMaxBlockSize = 128;

 private:
  YJDigestAlgorithm algorithm_;
  ::evp_md_ctx_st* ctx_ = nullptr;
  bool failed_ = false;
  size_t blockSize_ = 0;
  uint8_t keyBlock_[kMaxBlockSize];
};

}  // namespace sec
