// CodeManifest.h — the signed description of a piece of code, and the
// detached signature over it.
//
// A manifest is a property list dictionary (written in the binary form) with:
//   "version"          1
//   "identifier"       the signing identifier (1 to 255 bytes of UTF-8, no
//                      "/", no control characters, not "." or "..")
//   "team-identifier"  the team (1 to 64 of A–Z a–z 0–9 . - _); absent when none
//   "flags"            the signature's flag bits (kWyrCodeSignature…)
//   "digest-algorithm" kWyrCodeSignatureHashSHA256
//   "executable"       the main executable's path inside a bundle (plain
//                      relative components); absent for a lone executable,
//                      which is the file itself, and for a bundle without one
//   "architecture"     the executable's architecture (an ELF machine name such
//                      as "x86_64" or "arm64"); absent when it has none
//   "executable-hash"  SHA-256 of the executable's bytes
//   "info-hash"        SHA-256 of the bundle's Info.plist, when it has one
//   "resources-hash"   SHA-256 over the bundle's files (CodeResources.h)
//   "entitlements"     a dictionary with string keys; absent when none
// An ad-hoc manifest (flag kWyrCodeSignatureAdhoc) has no team identifier, no
// entitlements and no signature. Any other key, type or value is malformed.
//
// The code-directory hash of the code is the SHA-256 of the manifest's bytes as
// stored: it names the exact signed code, its identity, entitlements and
// contents together.
//
// A signature is a dictionary {"algorithm": "ed25519" or "ecdsa-p256",
// "key-id": 32 bytes, "signature": the signature of the manifest's bytes}. A
// bundle keeps "Contents/_CodeSignature/Manifest" and ".../Signature" (or
// "_CodeSignature/" at its top when it has no Contents folder); a lone
// executable keeps "<name>.qbsig" beside it: {"manifest": the manifest's bytes,
// "signature": the signature dictionary, absent when ad hoc}.
//
// Parsing checks every size, type and value before anything is used, and
// refuses input larger than the limits below.
#pragma once

#include "Security/SigningKeys.h"
#include "Security/WyrCSBase.h"
#include "Security/YJDigest.h"

#include "Kelvane/KRDictionary.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sec {

constexpr size_t kMaxManifestSize = 1 << 20;
constexpr size_t kMaxSignatureSize = 16 * 1024;
constexpr size_t kMaxLoneSignatureSize = kMaxManifestSize + kMaxSignatureSize;

struct CodeManifest {
  std::string identifier;
  std::string teamIdentifier;  // empty: none
  uint32_t flags = 0;
  std::string executable;      // empty: none, or the lone file itself
  std::string architecture;    // empty: none
  std::optional<SHA256Digest> executableHash;
  std::optional<SHA256Digest> infoHash;
  std::optional<SHA256Digest> resourcesHash;
  kr::Ref<KRDictionaryRef> entitlements;  // null: none

  bool isAdhoc() const noexcept { return (flags & kWyrCodeSignatureAdhoc) != 0; }
};

// The manifest in the bytes; none for anything malformed.
KR_EXPORT std::optional<CodeManifest> parseCodeManifest(std::span<const uint8_t> bytes);
// The binary property list of a manifest (which must satisfy the rules above).
KR_EXPORT std::vector<uint8_t> serializeCodeManifest(const CodeManifest& manifest);

KR_EXPORT std::optional<Signature> parseManifestSignature(std::span<const uint8_t> bytes);
KR_EXPORT std::vector<uint8_t> serializeManifestSignature(const Signature& signature);

struct LoneSignature {
  std::vector<uint8_t> manifest;
  std::optional<Signature> signature;
};
KR_EXPORT std::optional<LoneSignature> parseLoneSignature(std::span<const uint8_t> bytes);
KR_EXPORT std::vector<uint8_t> serializeLoneSignature(const LoneSignature& lone);

// Whether text is a signing identifier, a team identifier, or a plain
// relative path by the rules above.
KR_EXPORT bool isValidSigningIdentifier(std::string_view text) noexcept;
KR_EXPORT bool isValidTeamIdentifier(std::string_view text) noexcept;
KR_EXPORT bool isPlainRelativePath(std::string_view path) noexcept;

}  // namespace sec
