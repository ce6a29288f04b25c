// YJKDF.h — key derivation with HKDF (RFC 5869): extract a pseudorandom key
// from the input keying material and a salt, then expand it with the info
// (context) bytes to the length asked for.
//
// A parameters object is immutable once made and may be shared between
// threads; it holds copies of the salt and the info, which are not secret.
// Every intermediate key (the pseudorandom key and the expansion blocks) is
// zeroed before a call returns. An empty salt stands for a block of zero bytes of the
// digest's length, as the RFC prescribes; input keying material may be empty.
#pragma once

#include "Security/YJBase.h"

#include <optional>

KR_EXTERN_C_BEGIN

typedef struct YJKDFParameters* YJKDFParametersRef;

// Makes HKDF parameters. salt and context may be NULL when their lengths are
// 0. On success *params owns the object (release with YJKDFParametersDestroy).
[[nodiscard]] KR_EXPORT YJStatus YJKDFParametersCreateHkdf(YJKDFParametersRef* params, const void* salt, size_t saltLength,
                                             const void* context, size_t contextLength);
KR_EXPORT void YJKDFParametersDestroy(YJKDFParametersRef params);

// Derives derivedKeyLength bytes (1 to 255 times the digest's length) from
// the key derivation key with the parameters and the digest.
[[nodiscard]] KR_EXPORT YJStatus YJDeriveKey(YJKDFParametersRef params, YJDigestAlgorithm digest, const void* keyDerivationKey,
                               size_t keyDerivationKeyLength, void* derivedKey, size_t derivedKeyLength);

KR_EXTERN_C_END

namespace sec {

// HKDF into out (1 to 255 times the digest's length).
[[nodiscard]] KR_EXPORT YJStatus hkdf(YJDigestAlgorithm algorithm, std::span<const uint8_t> inputKey,
                                      std::span<const uint8_t> salt, std::span<const uint8_t> info,
                                      std::span<uint8_t> out) noexcept;

// HKDF-SHA-256 of the length asked for; none when the length is 0 or more
// than 8160 bytes.
KR_EXPORT std::optional<SecretBytes> hkdfSha256(std::span<const uint8_t> inputKey, std::span<const uint8_t> salt,
                                                std::span<const uint8_t> info, size_t length);

}  // namespace sec
