// Parsing and writing code manifests and their signatures.
#include "Security/CodeManifest.h"

#include "PlistAccess.h"

#include <algorithm>
#include <cstring>

namespace sec {

namespace {

// Turns code manifests and their signatures from property-list bytes into structs and back. Each
// parser checks the size before it parses the bytes, refuses keys it does not know, and answers a
// failure with an empty optional, never a half-filled result. Small helpers keep a member that is
// absent apart from one that is present but wrong. One dictionary form of a signature serves both
// the separate signature and the lone signature, which carries it beside the manifest's raw bytes.
// Only form is judged here: no signature is verified against a key.
constexpr int64_t kManifestVersion = 1;
constexpr size_t kMaxIdentifier = 255;
constexpr size_t kMaxTeamIdentifier = 64;
constexpr size_t kMaxRelativePath = 1024;
constexpr size_t kMaxArchitecture = 32;
constexpr size_t kMaxSignatureBytes = 512;

// Absence leaves *malformed alone, while a value that is not data of exactly 32 bytes sets it.
// Both return nullopt, so the caller must look at the flag to tell them apart.
std::optional<SHA256Digest> digestValue(KRDictionaryRef dict, const char* key, bool* malformed) {
  KRTypeRef v = plist::value(dict, key);
  if (!v) return std::nullopt;
  auto bytes = plist::data(v);
  if (!bytes || bytes->size() != 32) {
    *malformed = true;
    return std::nullopt;
  }
  SHA256Digest out;
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

// An optional string member: absent gives empty, a value of another type or
// an empty string is malformed.
std::string optionalString(KRDictionaryRef dict, const char* key, bool* malformed) {
  KRTypeRef v = plist::value(dict, key);
  if (!v) return {};
  auto s = plist::string(v);
  if (!s || s->empty()) {
    *malformed = true;
    return {};
  }
  return std::string(*s);
}

// Looks at the top level only; keys of nested dictionaries are not examined. Since ok holds the
// result of the latest key, the answer depends on the walk ending once the block returns false.
bool stringKeysOnly(KRDictionaryRef dict) {
  bool ok = true;
  KRDictionaryApplyBlock(dict, [&](const void* key, const void*) {
    ok = plist::string(key).has_value();
    return ok;
  });
  return ok;
}

// Upper case is refused, so "x86_64" passes and "X86_64" does not.
bool isArchitectureName(std::string_view name) {
  return !name.empty() && name.size() <= kMaxArchitecture &&
         std::all_of(name.begin(), name.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
         });
}

}  // namespace

// Barring '/', "." and ".." means that an accepted identifier can stand as a single path
// component. The length limit counts bytes, not characters.
bool isValidSigningIdentifier(std::string_view text) noexcept {
  if (text.empty() || text.size() > kMaxIdentifier || text == "." || text == "..") return false;
  return std::none_of(text.begin(), text.end(), [](char c) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be -61 and fall below 0x20; the cast
    // keeps such bytes acceptable.
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f || c == '/';
  });
}

bool isValidTeamIdentifier(std::string_view text) noexcept {
  return !text.empty() && text.size() <= kMaxTeamIdentifier && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '-' || c == '_';
         });
}

// Accepts only paths whose every component is a real name, so nothing in the text itself can step
// upwards or start from the root.
bool isPlainRelativePath(std::string_view path) noexcept {
  if (path.empty() || path.size() > kMaxRelativePath || path.front() == '/') return false;
  size_t start = 0;
  // The bound is <= so that a trailing slash is caught: for "a/" (size 2) the second round starts
  // at 2, finds an empty part and refuses it. For "a/b" start goes 0, 2, 4 and the loop ends.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string_view::npos) return false;
    start = end + 1;
  }
  return true;
}

// Refuses the whole manifest on the first broken rule. Types and formats are checked first, then
// the rules that tie members to each other.
std::optional<CodeManifest> parseCodeManifest(std::span<const uint8_t> bytes) {
  if (bytes.size() > kMaxManifestSize) return std::nullopt;
  auto dict = plist::parseDictionary(bytes);
  // An unknown key is an error rather than ignored, so a new manifest member must be added to this
  // list as well as to the writer.
  if (!dict ||
      !plist::onlyKeys(dict, {"version", "identifier", "team-identifier", "flags", "digest-algorithm", "executable",
                              "architecture", "executable-hash", "info-hash", "resources-hash", "entitlements"}))
    return std::nullopt;
  // A missing integer compares unequal to the expected value, so absence is refused here too.
  if (plist::integer(dict, "version") != kManifestVersion ||
      plist::integer(dict, "digest-algorithm") != int64_t(kWyrCodeSignatureHashSHA256))
    return std::nullopt;
  auto identifier = plist::string(dict, "identifier");
  auto flags = plist::integer(dict, "flags");
  // The range must be settled before the cast to uint32_t below, which would turn 4294967296 into
  // 0.
  if (!identifier || !isValidSigningIdentifier(*identifier) || !flags || *flags < 0 || *flags > int64_t(UINT32_MAX))
    return std::nullopt;

  CodeManifest m;
  // The helpers only ever set this flag and never clear it, so one test after the last of them
  // covers all six optional members.
  bool malformed = false;
  m.identifier = std::string(*identifier);
  m.flags = static_cast<uint32_t>(*flags);
  m.teamIdentifier = optionalString(dict, "team-identifier", &malformed);
  m.executable = optionalString(dict, "executable", &malformed);
  m.architecture = optionalString(dict, "architecture", &malformed);
  m.executableHash = digestValue(dict, "executable-hash", &malformed);
  m.infoHash = digestValue(dict, "info-hash", &malformed);
  m.resourcesHash = digestValue(dict, "resources-hash", &malformed);
  if (malformed) return std::nullopt;
  // Empty can only mean absent by now, because optionalString has marked a present but empty
  // string as malformed.
  if (!m.teamIdentifier.empty() && !isValidTeamIdentifier(m.teamIdentifier)) return std::nullopt;
  if (!m.executable.empty() && !isPlainRelativePath(m.executable)) return std::nullopt;
  if (!m.architecture.empty() && !isArchitectureName(m.architecture)) return std::nullopt;
  // An executable path or architecture without the executable's hash names
  // nothing that could be checked.
  if ((!m.executable.empty() || !m.architecture.empty()) && !m.executableHash) return std::nullopt;
  // Tests for presence before type, so that entitlements of a wrong type fail the parse instead of
  // passing as none.
  if (KRTypeRef e = plist::value(dict, "entitlements")) {
    KRDictionaryRef entitlements = plist::dictionary(e);
    if (!entitlements || !stringKeysOnly(entitlements)) return std::nullopt;
    m.entitlements = kr::Ref<KRDictionaryRef>(entitlements);
  }
  // An ad-hoc manifest may claim neither a team nor entitlements. Even an empty entitlements
  // dictionary counts as a claim, since the reference is then set.
  if (m.isAdhoc() && (!m.teamIdentifier.empty() || m.entitlements)) return std::nullopt;
  return m;
}

// Leaves out empty optional members, because the parser refuses an empty string where it accepts
// an absent key. The parser's other rules are not applied here, so the caller has to supply
// members that satisfy them.
std::vector<uint8_t> serializeCodeManifest(const CodeManifest& m) {
  auto dict = plist::newDictionary();
  plist::setInteger(dict, "version", kManifestVersion);
  plist::setString(dict, "identifier", m.identifier);
  if (!m.teamIdentifier.empty()) plist::setString(dict, "team-identifier", m.teamIdentifier);
  plist::setInteger(dict, "flags", m.flags);
  plist::setInteger(dict, "digest-algorithm", kWyrCodeSignatureHashSHA256);
  if (!m.executable.empty()) plist::setString(dict, "executable", m.executable);
  if (!m.architecture.empty()) plist::setString(dict, "architecture", m.architecture);
  if (m.executableHash) plist::setData(dict, "executable-hash", *m.executableHash);
  if (m.infoHash) plist::setData(dict, "info-hash", *m.infoHash);
  if (m.resourcesHash) plist::setData(dict, "resources-hash", *m.resourcesHash);
  if (m.entitlements) plist::set(dict, "entitlements", m.entitlements.get());
  return plist::binaryData(dict.get());
}

namespace {

// Takes null and answers nullopt, which lets parseLoneSignature pass on a value that turned out
// not to be a dictionary.
std::optional<Signature> signatureFromDictionary(KRDictionaryRef dict) {
  if (!dict || !plist::onlyKeys(dict, {"algorithm", "key-id", "signature"})) return std::nullopt;
  auto name = plist::string(dict, "algorithm");
  auto keyID = plist::data(dict, "key-id");
  auto bytes = plist::data(dict, "signature");
  if (!name || !keyID || keyID->size() != 32 || !bytes || bytes->empty() || bytes->size() > kMaxSignatureBytes)
    return std::nullopt;
  auto algorithm = signingAlgorithmNamed(*name);
  if (!algorithm) return std::nullopt;
  // The key ID starts zeroed and is filled by the copy below, whose length the check above has
  // fixed at 32 bytes.
  Signature s{*algorithm, {}, std::vector<uint8_t>(bytes->begin(), bytes->end())};
  std::copy(keyID->begin(), keyID->end(), s.keyID.begin());
  return s;
}

kr::Ref<KRMutableDictionaryRef> signatureDictionary(const Signature& s) {
  auto dict = plist::newDictionary();
  plist::setString(dict, "algorithm", signingAlgorithmName(s.algorithm));
  plist::setData(dict, "key-id", s.keyID);
  plist::setData(dict, "signature", s.bytes);
  return dict;
}

}  // namespace

std::optional<Signature> parseManifestSignature(std::span<const uint8_t> bytes) {
  if (bytes.size() > kMaxSignatureSize) return std::nullopt;
  auto dict = plist::parseDictionary(bytes);
  return dict ? signatureFromDictionary(dict) : std::nullopt;
}

std::vector<uint8_t> serializeManifestSignature(const Signature& signature) {
  return plist::binaryData(signatureDictionary(signature).get());
}

std::optional<LoneSignature> parseLoneSignature(std::span<const uint8_t> bytes) {
  if (bytes.size() > kMaxLoneSignatureSize) return std::nullopt;
  auto dict = plist::parseDictionary(bytes);
  if (!dict || !plist::onlyKeys(dict, {"manifest", "signature"})) return std::nullopt;
  auto manifest = plist::data(dict, "manifest");
  // The manifest has its own limit within the larger container, the same one parseCodeManifest
  // applies. Its bytes are carried over unparsed, so the caller still has to parse them.
  if (!manifest || manifest->size() > kMaxManifestSize) return std::nullopt;
  LoneSignature lone{std::vector<uint8_t>(manifest->begin(), manifest->end()), std::nullopt};
  // A lone signature without a "signature" key is valid and leaves the member empty; a key with a
  // bad value fails the whole parse, so damage is not mistaken for absence.
  if (KRTypeRef s = plist::value(dict, "signature")) {
    lone.signature = signatureFromDictionary(plist::dictionary(s));
    if (!lone.signature) return std::nullopt;
  }
  return lone;
}

std::vector<uint8_t> serializeLoneSignature(const LoneSignature& lone) {
  auto dict = plist::newDictionary();
  // Stored as data rather than as a nested dictionary, so the manifest comes back byte for byte.
  plist::setData(dict, "manifest", lone.manifest);
  if (lone.signature) plist::set(dict, "signature", signatureDictionary(*lone.signature).get());
  return plist::binaryData(dict.get());
}

}  // namespace sec
