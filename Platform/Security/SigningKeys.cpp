// Ed25519 and P-256 keys over libcrypto's EVP interfaces.
#include "Security/SigningKeys.h"

#include "LazyCrypto.h"

#include <memory>

namespace sec {

namespace {

// Creates, parses and uses Ed25519 and P-256 keys, with PEM text as the outside form and the DER
// public key as the basis of identity. A key's ID is the SHA-256 of that DER, computed alike in
// parsePublicKey and signMessage, so a signature names the public key that verifies it.
// algorithmOf is the gate for parsing, signing and verifying, and digestFor then picks the
// matching digest. Failures come back as an empty optional or false, and the smart pointers
// release the OpenSSL objects on each path.
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MDContextFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

// An EC key counts only on the P-256 curve, which OpenSSL reports as "prime256v1" even when the
// key was generated under the name "P-256". Other key types and curves give an empty result.
std::optional<SigningAlgorithm> algorithmOf(EVP_PKEY* key) {
  if (EVP_PKEY_is_a(key, "ED25519")) return SigningAlgorithm::ed25519;
  if (EVP_PKEY_is_a(key, "EC")) {
    char group[64];
    size_t length = 0;
    if (EVP_PKEY_get_utf8_string_param(key, "group", group, sizeof group, &length) &&
        std::string_view(group, length) == "prime256v1")
      return SigningAlgorithm::ecdsaP256;
  }
  return std::nullopt;
}

std::optional<std::vector<uint8_t>> publicDER(EVP_PKEY* key) {
  int length = i2d_PUBKEY(key, nullptr);
  if (length <= 0) return std::nullopt;
  std::vector<uint8_t> der(static_cast<size_t>(length));
  // i2d_PUBKEY advances the pointer it is given, so it gets a copy and der keeps its start. The
  // first call, with null, only measured the length.
  uint8_t* out = der.data();
  if (i2d_PUBKEY(key, &out) != length) return std::nullopt;
  return der;
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  // data points into the BIO's own buffer, so the text is copied out before the BIO is freed.
  long length = BIO_get_mem_data(bio, &data);
  return length > 0 ? std::string(data, static_cast<size_t>(length)) : std::string();
}

// The BIO reads text in place, so text must outlive it. The limit of 1048576 bytes also keeps the
// cast to int in range.
BioPtr readOnlyBio(std::string_view text) {
  if (text.size() > 1 << 20) return nullptr;
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// The digest that the algorithm's one-shot signing uses (none for Ed25519).
const EVP_MD* digestFor(SigningAlgorithm algorithm) {
  // Ed25519 does its own hashing, and OpenSSL refuses a separate digest for it.
  return algorithm == SigningAlgorithm::ed25519 ? nullptr : EVP_sha256();
}

}  // namespace

std::string_view signingAlgorithmName(SigningAlgorithm algorithm) noexcept {
  return algorithm == SigningAlgorithm::ed25519 ? "ed25519" : "ecdsa-p256";
}

// Inverse of signingAlgorithmName; the two must change together. The match is exact, including
// case.
std::optional<SigningAlgorithm> signingAlgorithmNamed(std::string_view name) noexcept {
  if (name == "ed25519") return SigningAlgorithm::ed25519;
  if (name == "ecdsa-p256") return SigningAlgorithm::ecdsaP256;
  return std::nullopt;
}

std::optional<KeyPair> generateKeyPair(SigningAlgorithm algorithm) {
  KeyPtr key(algorithm == SigningAlgorithm::ed25519 ? EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")
                                                     : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return std::nullopt;
  BioPtr priv(BIO_new(BIO_s_secmem()));
  BioPtr pub(BIO_new(BIO_s_mem()));
  if (!priv || !pub || !PEM_write_bio_PrivateKey(priv.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) ||
      !PEM_write_bio_PUBKEY(pub.get(), key.get()))
    return std::nullopt;
  return KeyPair{bioText(priv.get()), bioText(pub.get())};
}

std::optional<PublicKey> parsePublicKey(std::string_view pem) {
  BioPtr bio = readOnlyBio(pem);
  if (!bio) return std::nullopt;
  KeyPtr key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  if (!key) return std::nullopt;
  auto algorithm = algorithmOf(key.get());
  auto der = publicDER(key.get());
  if (!algorithm || !der) return std::nullopt;
  // Taken before the next statement moves the DER away.
  SHA256Digest id = sha256(*der);
  return PublicKey{*algorithm, std::move(*der), id, std::shared_ptr<EVP_PKEY>(key.release(), EVP_PKEY_free)};
}

std::optional<Signature> signMessage(std::string_view privateKeyPEM, std::span<const uint8_t> message) {
  BioPtr bio = readOnlyBio(privateKeyPEM);
  if (!bio) return std::nullopt;
  KeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) return std::nullopt;
  auto algorithm = algorithmOf(key.get());
  // Only the public half is encoded, even from a private key, which makes the ID below equal to
  // the one parsePublicKey computes.
  auto der = publicDER(key.get());
  if (!algorithm || !der) return std::nullopt;
  std::unique_ptr<EVP_MD_CTX, MDContextFree> ctx(EVP_MD_CTX_new());
  size_t length = 0;
  // The null buffer asks for the largest possible size. The one-shot call is needed because
  // Ed25519 has no update and final steps.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, digestFor(*algorithm), nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &length, message.data(), message.size()) != 1)
    return std::nullopt;
  std::vector<uint8_t> bytes(length);
  if (EVP_DigestSign(ctx.get(), bytes.data(), &length, message.data(), message.size()) != 1) return std::nullopt;
  // An ECDSA signature is DER and varies in length: for P-256 up to 72 bytes are reserved, and
  // often 70 or 71 are used.
  bytes.resize(length);
  return Signature{*algorithm, sha256(*der), std::move(bytes)};
}

bool verifySignature(const PublicKey& key, std::span<const uint8_t> message,
                     std::span<const uint8_t> signature) noexcept {
  // Declared at this level so that a key decoded below lives until verification ends; it stays
  // empty when engineKey is present.
  KeyPtr decoded;
  EVP_PKEY* pkey = key.engineKey.get();
  if (!pkey) {
    const uint8_t* der = key.der.data();
    decoded.reset(d2i_PUBKEY(nullptr, &der, static_cast<long>(key.der.size())));
    pkey = decoded.get();
  }
  // The algorithm stated in the PublicKey must agree with the key itself, since it selects the
  // digest.
  if (!pkey || algorithmOf(pkey) != key.algorithm) return false;
  std::unique_ptr<EVP_MD_CTX, MDContextFree> ctx(EVP_MD_CTX_new());
  // OpenSSL returns 0 for a mismatch and may return a negative value for an error, so only 1
  // counts as verified.
  return ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, digestFor(key.algorithm), nullptr, pkey) == 1 &&
         EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

}  // namespace sec
