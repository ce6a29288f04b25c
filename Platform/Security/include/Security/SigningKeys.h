// SigningKeys.h — the key pairs that sign code: Ed25519 or ECDSA over P-256
// with SHA-256, kept as PEM text (PKCS #8 private keys, SubjectPublicKeyInfo
// public keys).
//
// A key is named by its key ID: the SHA-256 of its public key's DER form.
// Signatures are detached: Ed25519 signs the message itself; ECDSA signs the
// SHA-256 of the message and writes the DER form of the signature. Every call
// is thread-safe; private key material is zeroed when it is freed.
#pragma once

#include "Security/YJBase.h"
#include "Security/YJDigest.h"

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct evp_pkey_st;  // the engine's key

namespace sec {

enum class SigningAlgorithm { ed25519, ecdsaP256 };

// "ed25519" or "ecdsa-p256".
KR_EXPORT std::string_view signingAlgorithmName(SigningAlgorithm algorithm) noexcept;
KR_EXPORT std::optional<SigningAlgorithm> signingAlgorithmNamed(std::string_view name) noexcept;

struct KeyPair {
  std::string privateKeyPEM;  // secret: callers write it with mode 0600
  std::string publicKeyPEM;
};
// A new key pair from the kernel's random generator; none when the engine fails.
KR_EXPORT std::optional<KeyPair> generateKeyPair(SigningAlgorithm algorithm);

// A public key read from PEM text: its algorithm, its DER form and its ID,
// and the engine's form of it, made once (copies share it).
struct PublicKey {
  SigningAlgorithm algorithm;
  std::vector<uint8_t> der;
  SHA256Digest keyID;
  std::shared_ptr<evp_pkey_st> engineKey;
};
// None for text that is not exactly one Ed25519 or P-256 public key.
KR_EXPORT std::optional<PublicKey> parsePublicKey(std::string_view pem);

// The signature of message by the private key (PEM); none when the key does
// not parse or is of another kind. The algorithm and key ID are the key's own.
struct Signature {
  SigningAlgorithm algorithm;
  SHA256Digest keyID;
  std::vector<uint8_t> bytes;
};
KR_EXPORT std::optional<Signature> signMessage(std::string_view privateKeyPEM, std::span<const uint8_t> message);

// Whether signature is a valid signature of message by key.
KR_EXPORT bool verifySignature(const PublicKey& key, std::span<const uint8_t> message,
                               std::span<const uint8_t> signature) noexcept;

}  // namespace sec
