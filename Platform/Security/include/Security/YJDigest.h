// YJDigest.h — message digests: MD5, SHA-1, SHA-256 and SHA-512, in one call
// or fed piece by piece.
//
// The one-shot calls are thread-safe and reuse one engine context per thread.
// A Hasher belongs to one thread at a time; it can be moved, not copied, and
// may be reused after finish() for a new message.
#pragma once

#include "Security/YJBase.h"

#include <array>
#include <span>
#include <vector>

KR_EXTERN_C_BEGIN

// Writes YJDigestGetOutputSize(algorithm) bytes to digest. data may be NULL
// when length is 0.
[[nodiscard]] KR_EXPORT YJStatus YJDigestOneShot(YJDigestAlgorithm algorithm, const void* data, size_t length, void* digest);

KR_EXTERN_C_END

struct evp_md_ctx_st;  // the engine's digest context

namespace sec {

using MD5Digest = std::array<uint8_t, 16>;
using SHA1Digest = std::array<uint8_t, 20>;
using SHA256Digest = std::array<uint8_t, 32>;
using SHA512Digest = std::array<uint8_t, 64>;

// The digest into out, which must hold at least the algorithm's output size.
[[nodiscard]] KR_EXPORT YJStatus digest(YJDigestAlgorithm algorithm, std::span<const uint8_t> data,
                                        std::span<uint8_t> out) noexcept;

KR_EXPORT MD5Digest md5(std::span<const uint8_t> data) noexcept;
KR_EXPORT SHA1Digest sha1(std::span<const uint8_t> data) noexcept;
KR_EXPORT SHA256Digest sha256(std::span<const uint8_t> data) noexcept;
KR_EXPORT SHA512Digest sha512(std::span<const uint8_t> data) noexcept;

// A digest computed over data given in pieces.
class KR_EXPORT Hasher {
 public:
  // An unknown algorithm makes a hasher that is not valid(): update() does
  // nothing and finish() answers kYJParamError.
  explicit Hasher(YJDigestAlgorithm algorithm) noexcept;
  Hasher(Hasher&& other) noexcept;
  Hasher& operator=(Hasher&& other) noexcept;
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;
  ~Hasher();

  bool valid() const noexcept { return ctx_ != nullptr; }
  size_t outputSize() const noexcept { return YJDigestGetOutputSize(algorithm_); }

  Hasher& update(std::span<const uint8_t> data) noexcept;
  // Writes the digest of everything given since construction or the last
  // finish() into out (at least outputSize() bytes), then starts over.
  [[nodiscard]] YJStatus finish(std::span<uint8_t> out) noexcept;
  std::vector<uint8_t> finish();

 private:
  YJDigestAlgorithm algorithm_;
  ::evp_md_ctx_st* ctx_ = nullptr;
  bool failed_ = false;
};

}  // namespace sec
