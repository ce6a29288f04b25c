// HMAC (RFC 2104) built on the engine's digests: H((K0 ^ opad) || H((K0 ^ ipad) || m)).
// Working over reused digest contexts costs a third of the engine's own MAC
// objects, which set up parameters and copy the key on every call.
#include "Security/YJHmac.h"

#include "DigestEngine.h"

#include <cstring>

namespace sec {

using namespace detail;

namespace {

// Computes HMACs in one call over a list of parts, or incrementally through Hmac. Both paths build
// the key block, start a digest on its inner pad, absorb the message, and let finishMac wrap the
// result in the outer digest. One context serves both digests in turn, so the inner must be
// finished before the outer starts. One-shot calls use the thread's shared context; an Hmac owns
// its context and keeps the key block to restart from.
constexpr uint8_t kInnerPad = 0x36;
constexpr uint8_t kOuterPad = 0x5c;

// K0: the key padded with zeros to the block size, or its digest when longer.
bool makeKeyBlock(EVP_MD_CTX* ctx, const EVP_MD* md, std::span<const uint8_t> key, uint8_t* block,
                  size_t blockSize) noexcept {
  std::memset(block, 0, blockSize);
  // With SHA-256 and its 64-byte block, a 20-byte key is followed by 44 zeros, while a 100-byte
  // key becomes its 32-byte digest and 32 zeros. A key of exactly 64 bytes is used as is.
  if (key.size() <= blockSize) {
    if (!key.empty()) std::memcpy(block, key.data(), key.size());
    return true;
  }
  const std::span<const uint8_t> parts[] = {key};
  return digestParts(ctx, md, parts, block);
}

// Starts ctx on K0 ^ pad.
bool absorbPad(EVP_MD_CTX* ctx, const EVP_MD* md, const uint8_t* block, size_t blockSize, uint8_t pad) noexcept {
  uint8_t padded[Hmac::kMaxBlockSize];
  for (size_t i = 0; i < blockSize; ++i) padded[i] = block[i] ^ pad;
  bool ok = EVP_DigestInit_ex2(ctx, md, nullptr) == 1 && EVP_DigestUpdate(ctx, padded, blockSize) == 1;
  // The pad is a known constant, so these bytes reveal the key as readily as the key block does.
  YJSecureZero(padded, sizeof padded);
  return ok;
}

// Ends the inner digest running in ctx and computes the outer one into out.
bool finishMac(EVP_MD_CTX* ctx, const EVP_MD* md, const uint8_t* block, size_t blockSize, uint8_t* out) noexcept {
  uint8_t inner[EVP_MAX_MD_SIZE];
  // The inner digest is saved first because absorbPad restarts the same context.
  bool ok = EVP_DigestFinal_ex(ctx, inner, nullptr) == 1 && absorbPad(ctx, md, block, blockSize, kOuterPad) &&
            EVP_DigestUpdate(ctx, inner, EVP_MD_get_size(md)) == 1 && EVP_DigestFinal_ex(ctx, out, nullptr) == 1;
  YJSecureZero(inner, sizeof inner);
  return ok;
}

size_t blockSizeOf(const EVP_MD* md) noexcept {
  int size = EVP_MD_get_block_size(md);
  // Returns 0 for a digest without a block or with one too large for the fixed buffers; callers
  // treat that as an unsupported algorithm.
  return size > 0 && static_cast<size_t>(size) <= Hmac::kMaxBlockSize ? static_cast<size_t>(size) : 0;
}

template <class Out>
Out fixedMac(YJDigestAlgorithm algorithm, std::span<const uint8_t> key,
             std::span<const std::span<const uint8_t>> parts) noexcept {
  Out out;
  if (hmac(algorithm, key, parts, out) != kYJSuccess) engineFailure("hmac");
  return out;
}

}  // namespace

YJStatus hmac(YJDigestAlgorithm algorithm, std::span<const uint8_t> key,
              std::span<const std::span<const uint8_t>> parts, std::span<uint8_t> out) noexcept {
  const EVP_MD* md = engineDigest(algorithm);
  size_t blockSize = md ? blockSizeOf(md) : 0;
  if (!blockSize || out.size() < YJDigestGetOutputSize(algorithm)) return kYJParamError;
  EVP_MD_CTX* ctx = threadDigestContext();
  if (!ctx) return kYJEngineError;
  uint8_t block[Hmac::kMaxBlockSize];
  bool ok = makeKeyBlock(ctx, md, key, block, blockSize) && absorbPad(ctx, md, block, blockSize, kInnerPad);
  // Parts are joined without separators: "ab", "c" gives the same MAC as "a", "bc". Callers that
  // need the boundaries to count must encode them.
  for (size_t i = 0; ok && i < parts.size(); ++i) {
    if (!parts[i].empty()) ok = EVP_DigestUpdate(ctx, parts[i].data(), parts[i].size()) == 1;
  }
  // out is written last, after the key and all parts are absorbed, so it may be the same memory as
  // an input. hkdf relies on this.
  ok = ok && finishMac(ctx, md, block, blockSize, out.data());
  YJSecureZero(block, sizeof block);
  // A context left midway holds the keyed pad: clear it rather than keep it.
  if (!ok) EVP_MD_CTX_reset(ctx);
  return ok ? kYJSuccess : kYJEngineError;
}

SHA256Digest hmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> data) noexcept {
  const std::span<const uint8_t> parts[] = {data};
  return fixedMac<SHA256Digest>(kYJDigestSHA256, key, parts);
}

SHA512Digest hmacSha512(std::span<const uint8_t> key, std::span<const uint8_t> data) noexcept {
  const std::span<const uint8_t> parts[] = {data};
  return fixedMac<SHA512Digest>(kYJDigestSHA512, key, parts);
}

SHA256Digest hmacSha256(std::span<const uint8_t> key, std::initializer_list<std::span<const uint8_t>> parts) noexcept {
  // The list's array lives until the call returns, so viewing it without a copy is enough.
  return fixedMac<SHA256Digest>(kYJDigestSHA256, key, {parts.begin(), parts.size()});
}

SHA512Digest hmacSha512(std::span<const uint8_t> key, std::initializer_list<std::span<const uint8_t>> parts) noexcept {
  return fixedMac<SHA512Digest>(kYJDigestSHA512, key, {parts.begin(), parts.size()});
}

Hmac::Hmac(YJDigestAlgorithm algorithm, std::span<const uint8_t> key) noexcept : algorithm_(algorithm) {
  // Zeroed before the algorithm is checked, so the member has defined contents even when the
  // constructor returns early.
  std::memset(keyBlock_, 0, sizeof keyBlock_);
  const EVP_MD* md = engineDigest(algorithm);
  blockSize_ = md ? blockSizeOf(md) : 0;
  if (!blockSize_) return;
  ctx_ = EVP_MD_CTX_new();
  if (!ctx_) engineFailure("hmac context");
  // Leaves the context just past the inner pad, ready for update.
  failed_ = !makeKeyBlock(ctx_, md, key, keyBlock_, blockSize_) ||
            !absorbPad(ctx_, md, keyBlock_, blockSize_, kInnerPad);
}

Hmac::~Hmac() {
  YJSecureZero(keyBlock_, sizeof keyBlock_);
  EVP_MD_CTX_free(ctx_);
}

Hmac& Hmac::update(std::span<const uint8_t> data) noexcept {
  // After a failure further data is dropped, and finish reports the error.
  if (ctx_ && !failed_ && !data.empty()) failed_ = EVP_DigestUpdate(ctx_, data.data(), data.size()) != 1;
  return *this;
}

YJStatus Hmac::finish(std::span<uint8_t> out) noexcept {
  // This check comes before the digest ends, so a short buffer does not lose the message absorbed
  // so far.
  if (!ctx_ || out.size() < outputSize()) return kYJParamError;
  const EVP_MD* md = engineDigest(algorithm_);
  bool ok = !failed_ && finishMac(ctx_, md, keyBlock_, blockSize_, out.data());
  // Goes back to the inner pad under the same key, so the next message can follow at once. This
  // also clears an earlier failure if the restart works.
  failed_ = !absorbPad(ctx_, md, keyBlock_, blockSize_, kInnerPad);
  return ok ? kYJSuccess : kYJEngineError;
}

}  // namespace sec

YJStatus YJHmacOneShot(YJDigestAlgorithm algorithm, const void* key, size_t keyLength, const void* data,
                       size_t dataLength, void* mac) {
  if ((!key && keyLength) || (!data && dataLength) || !mac) return kYJParamError;
  const std::span<const uint8_t> parts[] = {{static_cast<const uint8_t*>(data), dataLength}};
  // The caller must supply room for the full MAC. An unknown algorithm gives size 0, and sec::hmac
  // refuses it.
  return sec::hmac(algorithm, {static_cast<const uint8_t*>(key), keyLength}, parts,
                   {static_cast<uint8_t*>(mac), YJDigestGetOutputSize(algorithm)});
}
