// YJAESGCM.h — one-shot authenticated encryption with AES-256 in Galois/counter
// mode.
//
// Keys are 32 bytes; tags are 16 bytes; the IV may have any length from 1 to
// 128 bytes (12 is the usual length; the system's data packages use 16). The
// additional data is optional. Output buffers may be the very input buffers
// (encryption and decryption in place) but must not overlap them otherwise.
// Decryption writes plaintext only when the tag verifies: on any failure the
// output is zeroed and no unauthenticated byte is ever handed out. The calls
// are thread-safe; the key schedule is zeroed before each call returns.
#pragma once

#include "Security/YJBase.h"

KR_EXTERN_C_BEGIN

enum { kYJAESGCMKeySize = 32, kYJAESGCMTagSize = 16, kYJAESGCMMaxIVSize = 128 };

// Encrypts length bytes of plaintext into ciphertext (length bytes) and writes
// the tag (tagLength must be 16). aad may be NULL when aadLength is 0.
[[nodiscard]] KR_EXPORT YJStatus YJAESGCMOneShotEncrypt(const void* key, size_t keyLength, const void* iv, size_t ivLength,
                                          const void* aad, size_t aadLength, const void* plaintext, size_t length,
                                          void* ciphertext, void* tag, size_t tagLength);

// Decrypts length bytes of ciphertext into plaintext after checking the tag.
// A wrong tag, key, IV, additional data or ciphertext gives kYJDecodeError.
[[nodiscard]] KR_EXPORT YJStatus YJAESGCMOneShotDecrypt(const void* key, size_t keyLength, const void* iv, size_t ivLength,
                                          const void* aad, size_t aadLength, const void* ciphertext, size_t length,
                                          void* plaintext, const void* tag, size_t tagLength);

KR_EXTERN_C_END

namespace sec {

// ciphertext must hold plaintext.size() bytes and tag 16 bytes.
[[nodiscard]] KR_EXPORT YJStatus aes256GcmEncrypt(std::span<const uint8_t> key, std::span<const uint8_t> iv,
                                                  std::span<const uint8_t> plaintext, std::span<uint8_t> ciphertext,
                                                  std::span<uint8_t> tag,
                                                  std::span<const uint8_t> aad = {}) noexcept;

// plaintext must hold ciphertext.size() bytes; tag must be 16 bytes.
[[nodiscard]] KR_EXPORT YJStatus aes256GcmDecrypt(std::span<const uint8_t> key, std::span<const uint8_t> iv,
                                                  std::span<const uint8_t> ciphertext,
                                                  std::span<const uint8_t> tag, std::span<uint8_t> plaintext,
                                                  std::span<const uint8_t> aad = {}) noexcept;

}  // namespace sec
