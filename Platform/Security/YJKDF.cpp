// HKDF (RFC 5869) over the library's HMAC:
//   PRK = HMAC(salt, IKM); T(i) = HMAC(PRK, T(i-1) || info || i); OKM = T(1) || T(2) || ...
#include "Security/YJKDF.h"

#include "Security/YJHmac.h"

#include <algorithm>
#include <new>

// Derives keys with HKDF and offers it to C callers through a parameter object. The object holds
// its own copies of salt and info, so the caller's buffers may go once it is created. Deriving
// only reads it, so one object can serve many input keys until it is destroyed. All paths end in
// sec::hkdf, which extracts a pseudorandom key and expands it block by block.
struct YJKDFParameters {
  std::vector<uint8_t> salt;
  std::vector<uint8_t> info;
};

namespace sec {

YJStatus hkdf(YJDigestAlgorithm algorithm, std::span<const uint8_t> inputKey, std::span<const uint8_t> salt,
              std::span<const uint8_t> info, std::span<uint8_t> out) noexcept {
  const size_t hashLength = YJDigestGetOutputSize(algorithm);
  // The block counter is one byte starting at 1, which allows 255 blocks: 255 * 32 = 8160 bytes
  // for SHA-256.
  if (!hashLength || out.empty() || out.size() > 255 * hashLength) return kYJParamError;

  // HMAC pads a short key with zeros, so an empty salt already is the
  // RFC's block of zero bytes.
  uint8_t prk[64];
  const std::span<const uint8_t> extractParts[] = {inputKey};
  YJStatus status = hmac(algorithm, salt, extractParts, prk);

  uint8_t block[64];
  size_t blockLength = 0;
  // For 80 bytes with SHA-256 the rounds write 32, 32 and 16. At the full 255 blocks the counter
  // wraps to 0 only once out is empty and the loop ends.
  for (uint8_t counter = 1; status == kYJSuccess && !out.empty(); ++counter) {
    // blockLength is 0 in the first round, so T(1) has no previous block in front.
    const std::span<const uint8_t> parts[] = {{block, blockLength}, info, {&counter, 1}};
    // block is both input and output, which works because hmac writes its result after absorbing
    // the parts.
    status = hmac(algorithm, {prk, hashLength}, parts, block);
    blockLength = hashLength;
    size_t n = std::min(out.size(), hashLength);
    std::copy_n(block, n, out.begin());
    out = out.subspan(n);
  }
  secureZero(prk);
  secureZero(block);
  return status;
}

std::optional<SecretBytes> hkdfSha256(std::span<const uint8_t> inputKey, std::span<const uint8_t> salt,
                                      std::span<const uint8_t> info, size_t length) {
  // Checked before allocating, so an oversized request costs no memory.
  if (length == 0 || length > 255 * 32) return std::nullopt;
  SecretBytes out(length);
  if (hkdf(kYJDigestSHA256, inputKey, salt, info, out) != kYJSuccess) return std::nullopt;
  return out;
}

}  // namespace sec

namespace {
std::span<const uint8_t> bytesIn(const void* p, size_t n) noexcept { return {static_cast<const uint8_t*>(p), n}; }
}  // namespace

YJStatus YJKDFParametersCreateHkdf(YJKDFParametersRef* params, const void* salt, size_t saltLength,
                                   const void* context, size_t contextLength) {
  if (!params || (!salt && saltLength) || (!context && contextLength)) return kYJParamError;
  *params = nullptr;
  auto saltBytes = bytesIn(salt, saltLength), infoBytes = bytesIn(context, contextLength);
  auto* made = new (std::nothrow) YJKDFParameters;
  if (!made) return kYJEngineError;
  // Copying may throw, and the exception must not reach C callers. *params is still null then, and
  // the half-built object is deleted.
  try {
    made->salt.assign(saltBytes.begin(), saltBytes.end());
    made->info.assign(infoBytes.begin(), infoBytes.end());
  } catch (const std::bad_alloc&) {
    delete made;
    return kYJEngineError;
  }
  *params = made;
  return kYJSuccess;
}

void YJKDFParametersDestroy(YJKDFParametersRef params) { delete params; }

YJStatus YJDeriveKey(YJKDFParametersRef params, YJDigestAlgorithm digest, const void* keyDerivationKey,
                     size_t keyDerivationKeyLength, void* derivedKey, size_t derivedKeyLength) {
  if (!params || (!keyDerivationKey && keyDerivationKeyLength) || !derivedKey) return kYJParamError;
  return sec::hkdf(digest, bytesIn(keyDerivationKey, keyDerivationKeyLength), params->salt, params->info,
                   {static_cast<uint8_t*>(derivedKey), derivedKeyLength});
}
