// Code objects and the verification of their signatures.
#include "Security/WyrStaticCode.h"

#include "Kelvane/KRSafePath.h"
#include "PlistAccess.h"
#include "Security/CodeManifest.h"
#include "Security/CodeResources.h"
#include "Security/PrivateFiles.h"
#include "Security/TrustStore.h"
#include "StatusError.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

// Builds code objects from a path or from a running executable's descriptor, checks them against
// their signed manifest and reports what that manifest says. Both factories open a folder
// descriptor, and later reads go through it or through the held executable descriptor. The first
// query runs basics(), whose outcome, good or bad, stays in verified_ until resetVerification();
// checkValidity() adds the resource seal, while identity() and copySigningInformation() need only
// the basics. Callers of basics() must hold mutex_. The C functions at the end check arguments,
// convert types and forward to sec::Code.
const KRStringRef kWyrCodeAttributeArchitecture = kr::constantString("architecture");
const KRStringRef kWyrCodeInfoIdentifier = kr::constantString("identifier");
const KRStringRef kWyrCodeInfoTeamIdentifier = kr::constantString("team-identifier");
const KRStringRef kWyrCodeInfoFlags = kr::constantString("flags");
const KRStringRef kWyrCodeInfoEntitlementsDict = kr::constantString("entitlements-dict");
const KRStringRef kWyrCodeInfoCdHashes = kr::constantString("cdhashes");
const KRStringRef kWyrCodeInfoUnique = kr::constantString("unique");
const KRStringRef kWyrCodeInfoDigestAlgorithm = kr::constantString("digest-algorithm");
const KRStringRef kWyrCodeInfoPList = kr::constantString("info-plist");
const KRStringRef kWyrCodeInfoPlatformIdentifier = kr::constantString("platform-identifier");
const KRStringRef kWyrCodeInfoMainExecutable = kr::constantString("main-executable");

namespace sec {

namespace {


// The manifest stays as raw bytes because both the signature and the code hash cover exactly what
// is stored. An empty signature means none was found, which verifyBasics() accepts only for ad-hoc
// code.
struct SignatureFiles {
  std::vector<uint8_t> manifest;
  std::optional<Signature> signature;
};

// Reads a bundle's or a lone file's signature; errWyrCSUnsigned when there
// is none.
OSStatus readSignatureFiles(int folder, bool bundle, const std::string& fileName, SignatureFiles* out) {
  // A lone file keeps both parts in one file beside it: "tool" has "tool.qbsig". Only a missing
  // file counts as unsigned; one that is unreadable, too large or malformed is an invalid
  // signature.
  if (!bundle) {
    auto bytes = readFileBounded(folder, (fileName + ".qbsig").c_str(), kMaxLoneSignatureSize);
    if (!bytes) return errno == ENOENT ? errWyrCSUnsigned : errWyrCSSignatureInvalid;
    auto lone = parseLoneSignature(*bytes);
    if (!lone) return errWyrCSSignatureInvalid;
    out->manifest = std::move(lone->manifest);
    out->signature = std::move(lone->signature);
    return 0;
  }
  BundleLayout layout = bundleLayout(folder);
  auto manifest = readFileBounded(folder, (layout.signatureFolder + "/Manifest").c_str(), kMaxManifestSize);
  // ENOTDIR also means there is no manifest, since a component of its path is not a folder.
  if (!manifest) return errno == ENOENT || errno == ENOTDIR ? errWyrCSUnsigned : errWyrCSSignatureInvalid;
  out->manifest = std::move(*manifest);
  auto signature = readFileBounded(folder, (layout.signatureFolder + "/Signature").c_str(), kMaxSignatureSize);
  // A missing Signature file is no error at this point, because ad-hoc bundles have none;
  // verifyBasics() decides whether the manifest allows that. A file that is there must parse.
  if (signature) {
    out->signature = parseManifestSignature(*signature);
    if (!out->signature) return errWyrCSSignatureInvalid;
  } else if (errno != ENOENT) {
    return errWyrCSSignatureInvalid;
  }
  return 0;
}

// The main executable's path inside a bundle as the signature (if one parses)
// or else the Info.plist names it.
std::string bundleExecutable(int folder) {
  // Nothing is verified here; the path only picks a file to look at. Once a manifest parses, its
  // answer stands even when it is empty, so the Info.plist is not asked as well.
  SignatureFiles files;
  if (readSignatureFiles(folder, true, {}, &files) == 0)
    if (auto manifest = parseCodeManifest(files.manifest)) return manifest->executable;
  bool missing = false;
  return mainExecutableOfBundle(folder, bundleLayout(folder), &missing);
}

// Needs an absolute path. "/opt/tool" gives "/opt"; "/tool" has its slash at 0, where substr would
// give an empty string, so "/" is returned instead.
std::string parentOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

kr::Ref<KRDataRef> makeData(std::span<const uint8_t> bytes) {
  return kr::adopt(KRDataCreate(nullptr, bytes.data(), static_cast<KRIndex>(bytes.size())));
}

}  // namespace

// What has been learned so far, in two stages. Each stage has a done flag beside its status, so
// failures are remembered too. The manifest, its bytes and the hash are filled only when basics is
// 0.
struct Code::Verified {
  bool basicsDone = false;
  OSStatus basics = 0;
  bool resourcesDone = false;
  OSStatus resources = 0;
  std::vector<uint8_t> manifestBytes;
  CodeManifest manifest;
  // The sealed Info.plist as verified; parsed only for the signing
  // information, which verification alone never needs.
  std::optional<std::vector<uint8_t>> infoBytes;
  SHA256Digest cdhash{};
  // Built on the first request and shared by later ones.
  kr::Ref<KRDictionaryRef> signingInformation;
};

KRTypeID Code::staticTypeID() noexcept {
  static const KRTypeID id = kr::registerBuiltinClass("WyrCode");
  return id;
}

Code::Code() noexcept : Object(staticTypeID()) {}

// A factory that fails halfway drops its object with one descriptor still negative, hence the
// guards.
Code::~Code() {
  delete verified_;
  if (folderFd_ >= 0) ::close(folderFd_);
  if (executableFd_ >= 0) ::close(executableFd_);
}

kr::Ref<const Code> Code::createStatic(const std::string& path, std::string_view architecture, OSStatus* status) {
  struct stat st;
  // A relative path is refused: its meaning would change with the working directory, and
  // parentOf() relies on a slash.
  if (path.empty() || path[0] != '/' || ::stat(path.c_str(), &st) != 0) {
    *status = errWyrCSStaticCodeNotFound;
    return nullptr;
  }
  // The object is owned before anything is opened, so each early return below closes the
  // descriptors through the destructor. The cast is only for filling in the fields before the
  // object is handed out.
  auto code = kr::Ref<const Code>::adopt(new Code());
  Code* c = const_cast<Code*>(code.get());
  c->path_ = path;
  if (S_ISDIR(st.st_mode)) {
    c->bundle_ = true;
    c->folderFd_ = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } else if (S_ISREG(st.st_mode)) {
    // A lone file is anchored at its parent folder, where both its name and its ".qbsig" file are
    // looked up.
    c->folderFd_ = ::open(parentOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    c->fileName_ = path.substr(path.rfind('/') + 1);
  }
  if (c->folderFd_ < 0) {
    *status = errWyrCSStaticCodeNotFound;
    return nullptr;
  }
  // A requested architecture is compared with the ELF file at once, so a wrong choice fails at
  // creation. It is also stored, and verifyBasics() later holds the manifest to it.
  if (!architecture.empty()) {
    std::string relative = c->bundle_ ? bundleExecutable(c->folderFd_) : std::string();
    // A bundle that names no executable gets -1, which leaves the actual architecture empty.
    // Asking for "arm64" there ends in errWyrCSBadObjectFormat.
    int fd = c->bundle_ && relative.empty() ? -1 : c->openExecutable(relative);
    std::string actual = fd >= 0 ? elfArchitecture(fd) : std::string();
    if (fd >= 0) ::close(fd);
    if (actual != architecture) {
      *status = errWyrCSBadObjectFormat;
      return nullptr;
    }
    c->architecture_ = std::string(architecture);
  }
  *status = 0;
  return code;
}

kr::Ref<const Code> Code::createDynamic(int executableFd, const std::string& executablePath,
                                        const std::string& bundlePath, OSStatus* status) {
  if (executableFd < 0 || executablePath.empty() || executablePath[0] != '/') {
    *status = errWyrCSNoSuchCode;
    return nullptr;
  }
  auto code = kr::Ref<const Code>::adopt(new Code());
  Code* c = const_cast<Code*>(code.get());
  // A duplicate leaves the caller's descriptor with the caller. Holding it ties later checks to
  // the file that is running, even if another file takes its path.
  c->executableFd_ = ::fcntl(executableFd, F_DUPFD_CLOEXEC, 0);
  // The slash test keeps "/Apps/Foo" from matching "/Apps/Foobar/x", and the size test ensures
  // that something follows the slash. "/Apps/Foo/Contents/bin/foo" passes and leaves
  // "Contents/bin/foo".
  if (!bundlePath.empty() && executablePath.size() > bundlePath.size() + 1 &&
      executablePath.compare(0, bundlePath.size(), bundlePath) == 0 && executablePath[bundlePath.size()] == '/') {
    std::string relative = executablePath.substr(bundlePath.size() + 1);
    int folder = ::open(bundlePath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The bundle stands for the code only if it names this very executable. Another tool inside
    // the same bundle is treated as a lone file with its own signature. On a match the object
    // takes over the folder descriptor; otherwise it is closed here.
    if (folder >= 0 && bundleExecutable(folder) == relative) {
      c->bundle_ = true;
      c->folderFd_ = folder;
      c->path_ = bundlePath;
    } else if (folder >= 0) {
      ::close(folder);
    }
  }
  // Reached with no bundle path, and also when the bundle did not open or did not match.
  if (!c->bundle_) {
    c->folderFd_ = ::open(parentOf(executablePath).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    c->fileName_ = executablePath.substr(executablePath.rfind('/') + 1);
    c->path_ = executablePath;
  }
  if (c->executableFd_ < 0 || c->folderFd_ < 0) {
    *status = errWyrCSNoSuchCode;
    return nullptr;
  }
  *status = 0;
  return code;
}

// The caller owns the returned descriptor and must close it; -1 means no regular file could be
// opened. A held executable descriptor takes precedence, and then the relative path is ignored.
int Code::openExecutable(const std::string& relative) const {
  // O_NONBLOCK keeps the open from waiting for a writer when the name belongs to a FIFO. The file
  // type check below then turns such a file away.
  int fd = executableFd_ >= 0 ? ::fcntl(executableFd_, F_DUPFD_CLOEXEC, 0)
                              : openBeneath(folderFd_, bundle_ ? relative.c_str() : fileName_.c_str(),
                                            O_RDONLY | O_NONBLOCK);
  struct stat st;
  if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Works on local data and stores results only once the checks they depend on have passed. Signer
// comes before contents, so the hashes compared below come from a manifest whose signature has
// been checked, or from an ad-hoc one.
OSStatus Code::verifyBasics() const {
  Verified& v = *verified_;
  SignatureFiles files;
  if (OSStatus s = readSignatureFiles(folderFd_, bundle_, fileName_, &files)) return s;
  auto manifest = parseCodeManifest(files.manifest);
  if (!manifest) return errWyrCSSignatureInvalid;
  const CodeManifest& m = *manifest;

  // Who signed it.
  if (m.isAdhoc()) {
    // Ad-hoc code claims no signer, so a signature beside it contradicts the manifest.
    if (files.signature) return errWyrCSSignatureInvalid;
  } else {
    if (!files.signature) return errWyrCSSignatureInvalid;
    // The key ID only selects a key. An unknown one gives errWyrCSSignatureUntrusted, which
    // callers can tell from a signature that does not match.
    auto key = trustedKeyWithID(files.signature->keyID);
    if (!key) return errWyrCSSignatureUntrusted;
    // The algorithms must agree before the key is used. The signature is checked over the stored
    // bytes, not over a manifest written out again.
    if (key->algorithm != files.signature->algorithm ||
        !verifySignature(*key, files.manifest, files.signature->bytes))
      return errWyrCSSignatureFailed;
  }

  // What it seals: the layout first, then the executable and Info.plist.
  if (bundle_ ? (!m.resourcesHash || (m.executableHash && m.executable.empty()))
              : (!m.executable.empty() || m.resourcesHash || m.infoHash || !m.executableHash))
    return errWyrCSSignatureInvalid;
  // An empty architecture_ means the caller asked for none in particular.
  if (!architecture_.empty() && m.architecture != architecture_) return errWyrCSBadObjectFormat;
  if (m.executableHash) {
    // Hash and architecture are read through one descriptor, so both describe the same file even
    // if the path is replaced meanwhile.
    int fd = openExecutable(m.executable);
    if (fd < 0) return errWyrCSSignatureFailed;
    auto digest = hashDescriptor(fd);
    std::string architecture = elfArchitecture(fd);
    ::close(fd);
    if (!digest || *digest != *m.executableHash || architecture != m.architecture) return errWyrCSSignatureFailed;
  } else if (isDynamic()) {
    return errWyrCSSignatureFailed;  // the running file is sealed by nothing
  }
  if (bundle_) {
    BundleLayout layout = bundleLayout(folderFd_);
    // Presence must agree both ways: an Info.plist added without a seal fails, and so does a
    // sealed one that was removed.
    if (m.infoHash.has_value() != !layout.infoPlist.empty()) return errWyrCSInfoPlistFailed;
    if (m.infoHash) {
      auto bytes = readFileBounded(folderFd_, layout.infoPlist.c_str(), kMaxInfoPlistSize);
      if (!bytes || sha256(*bytes) != *m.infoHash) return errWyrCSInfoPlistFailed;
      // Keeps the very bytes that were hashed, so the signing information does not read the file
      // again.
      v.infoBytes = std::move(bytes);
    }
  }
  // Hash first: the next line moves the bytes away.
  v.cdhash = sha256(files.manifest);
  v.manifestBytes = std::move(files.manifest);
  v.manifest = std::move(*manifest);
  return 0;
}

// The caller must hold mutex_. A failure is kept as well, so unsigned code goes on reporting
// errWyrCSUnsigned until resetVerification(), even if a signature is added.
OSStatus Code::basics() const {
  if (!verified_) verified_ = new Verified();
  if (!verified_->basicsDone) {
    verified_->basics = verifyBasics();
    verified_->basicsDone = true;
  }
  return verified_->basics;
}

// Reads the manifest as it is stored now, with no verification and no use of the cached state.
// While the stored manifest is unchanged, the result equals the verified cdhash.
std::optional<SHA256Digest> Code::signatureDigest() const {
  SignatureFiles files;
  if (readSignatureFiles(folderFd_, bundle_, fileName_, &files) != 0) return std::nullopt;
  return sha256(files.manifest);
}

OSStatus Code::checkValidity(WyrCSFlags flags) const {
  if (flags & ~WyrCSFlags(kWyrCSCheckAllArchitectures | kWyrCSDoNotValidateExecutable | kWyrCSDoNotValidateResources))
    return errWyrCSInvalidFlags;
  std::lock_guard lock(mutex_);
  // Leaving out the resources does not mark them done, so a later call without that flag still
  // hashes them. Lone files end here, having no resource seal.
  if (OSStatus s = basics(); s != 0 || (flags & kWyrCSDoNotValidateResources) || !bundle_) return s;
  Verified& v = *verified_;
  if (!v.resourcesDone) {
    OSStatus status = 0;
    auto seal = hashBundleResources(folderFd_, bundleLayout(folderFd_).signatureFolder, &status);
    // A failed hashing run reports its own status; a finished one that differs is
    // errWyrCSBadResource. The manifest's hash can be dereferenced because verifyBasics() refuses
    // a bundle without one.
    v.resources = !seal ? status : *seal == *v.manifest.resourcesHash ? 0 : errWyrCSBadResource;
    v.resourcesDone = true;
  }
  return v.resources;
}

// On failure the status is returned and out is left untouched.
OSStatus Code::identity(CodeIdentity* out) const {
  std::lock_guard lock(mutex_);
  if (OSStatus s = basics()) return s;
  const CodeManifest& m = verified_->manifest;
  out->identifier = m.identifier;
  // Team and entitlements are reported only for code that has a signer to vouch for them.
  out->teamIdentifier = m.isAdhoc() ? std::string() : m.teamIdentifier;
  out->flags = m.flags;
  out->adhoc = m.isAdhoc();
  out->entitlements = m.isAdhoc() ? nullptr : m.entitlements;
  out->cdhash = verified_->cdhash;
  return 0;
}

kr::Ref<KRDictionaryRef> Code::copySigningInformation(OSStatus* status) const {
  std::lock_guard lock(mutex_);
  *status = basics();
  if (*status) return nullptr;
  Verified& v = *verified_;
  // Later calls get another reference to the dictionary that was built first.
  if (v.signingInformation) return v.signingInformation;
  const CodeManifest& m = v.manifest;
  auto info = plist::newDictionary();
  auto identifier = kr::makeString(m.identifier);
  KRDictionarySetValue(info, kWyrCodeInfoIdentifier, identifier.get());
  // The number is stored as signed 32 bits, so a flag in bit 31 would read as negative with its
  // bits unchanged.
  int32_t flags = static_cast<int32_t>(m.flags), digest = kWyrCodeSignatureHashSHA256;
  auto flagsNumber = kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt32Type, &flags));
  auto digestNumber = kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt32Type, &digest));
  KRDictionarySetValue(info, kWyrCodeInfoFlags, flagsNumber.get());
  KRDictionarySetValue(info, kWyrCodeInfoDigestAlgorithm, digestNumber.get());
  auto cdhash = makeData(v.cdhash);
  const void* hashes[] = {cdhash.get()};
  auto list = kr::adopt(KRArrayCreate(nullptr, hashes, 1, &kKRTypeArrayCallBacks));
  KRDictionarySetValue(info, kWyrCodeInfoCdHashes, list.get());
  KRDictionarySetValue(info, kWyrCodeInfoUnique, cdhash.get());
  if (!m.isAdhoc() && !m.teamIdentifier.empty()) {
    auto team = kr::makeString(m.teamIdentifier);
    KRDictionarySetValue(info, kWyrCodeInfoTeamIdentifier, team.get());
  }
  if (!m.isAdhoc() && m.entitlements) KRDictionarySetValue(info, kWyrCodeInfoEntitlementsDict, m.entitlements.get());
  if (!m.isAdhoc() && (m.flags & kWyrCodeSignaturePlatformBinary)) {
    int32_t one = 1;
    auto platform = kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt32Type, &one));
    KRDictionarySetValue(info, kWyrCodeInfoPlatformIdentifier, platform.get());
  }
  // An Info.plist that matches its hash but does not parse just leaves its key out.
  if (v.infoBytes)
    if (auto plistInfo = plist::parseDictionary(*v.infoBytes)) KRDictionarySetValue(info, kWyrCodeInfoPList, plistInfo.get());
  if (m.executableHash) {
    // A bundle at "/Apps/Foo" with executable "Contents/bin/foo" gives
    // "/Apps/Foo/Contents/bin/foo"; for a lone file the path is already the executable.
    std::string executable = bundle_ ? path_ + "/" + m.executable : path_;
    auto url = kr::adopt(KRURLCreateFromFileSystemRepresentation(
        nullptr, reinterpret_cast<const uint8_t*>(executable.data()), static_cast<KRIndex>(executable.size()), false));
    if (url) KRDictionarySetValue(info, kWyrCodeInfoMainExecutable, url.get());
  }
  v.signingInformation = kr::adopt(KRDictionaryCreateCopy(nullptr, info.get()));
  return v.signingInformation;
}

// The next query verifies afresh, but through the same open descriptors, so a different folder
// moved to the old path is not picked up.
void Code::resetVerification() const {
  std::lock_guard lock(mutex_);
  delete verified_;
  verified_ = nullptr;
}

}  // namespace sec

// ---- C interface ---------------------------------------------------------------

namespace {

const sec::Code* codeOf(WyrCodeRef code) { return kr::as<sec::Code>(code); }

// The type is checked first because a C caller can pass any object. On failure path is left
// unchanged.
OSStatus pathOfURL(KRURLRef url, std::string* path) {
  uint8_t buffer[PATH_MAX];
  if (!url || KRGetTypeID(url) != KRURLGetTypeID() || !KRURLGetFileSystemRepresentation(url, true, buffer, sizeof buffer))
    return errWyrCSStaticCodeNotFound;
  std::string resolved = kr::paths::realPath(reinterpret_cast<const char*>(buffer));
  if (resolved.empty()) return errWyrCSStaticCodeNotFound;
  *path = std::move(resolved);
  return 0;
}

// Shared by the four C validity calls. Any requirement is refused before verification begins, so
// it cannot be mistaken for one that was met.
OSStatus checkValidity(WyrCodeRef code, WyrCSFlags flags, WyrRequirementRef requirement, KRErrorRef* errors) {
  const sec::Code* c = codeOf(code);
  if (!c) return sec::reportStatus(errWyrCSInvalidObjectRef, errors);
  if (requirement) return sec::reportStatus(errWyrCSReqUnsupported, errors);
  return sec::reportStatus(c->checkValidity(flags), errors);
}

}  // namespace

KRTypeID WyrCodeGetTypeID(void) { return sec::Code::staticTypeID(); }
KRTypeID WyrStaticCodeGetTypeID(void) { return sec::Code::staticTypeID(); }

OSStatus WyrStaticCodeCreateWithPath(KRURLRef path, WyrCSFlags flags, WyrStaticCodeRef* staticCode) {
  return WyrStaticCodeCreateWithPathAndAttributes(path, flags, nullptr, staticCode);
}

OSStatus WyrStaticCodeCreateWithPathAndAttributes(KRURLRef path, WyrCSFlags flags, KRDictionaryRef attributes,
                                                  WyrStaticCodeRef* staticCode) {
  if (!staticCode) return errWyrCSObjectRequired;
  *staticCode = nullptr;
  if (flags != 0) return errWyrCSInvalidFlags;
  std::string architecture;
  if (attributes) {
    if (KRGetTypeID(attributes) != KRDictionaryGetTypeID()) return errWyrCSInvalidAttributeValues;
    auto name = sec::plist::string(KRDictionaryGetValue(attributes, kWyrCodeAttributeArchitecture));
    // Allows an empty dictionary or a non-empty architecture string alone. A non-string
    // architecture gives count 1 against 0, and an extra key gives 2 against 1; both are refused.
    if (KRDictionaryGetCount(attributes) != (name ? 1 : 0) || (name && name->empty()))
      return errWyrCSInvalidAttributeValues;
    if (name) architecture = std::string(*name);
  }
  std::string resolved;
  if (OSStatus s = pathOfURL(path, &resolved)) return s;
  OSStatus status = 0;
  auto code = sec::Code::createStatic(resolved, architecture, &status);
  // The reference passes to the caller, who must release it.
  if (code) *staticCode = code.leak();
  return status;
}

OSStatus WyrStaticCodeCheckValidity(WyrStaticCodeRef code, WyrCSFlags flags, WyrRequirementRef requirement) {
  return checkValidity(code, flags, requirement, nullptr);
}

OSStatus WyrStaticCodeCheckValidityWithErrors(WyrStaticCodeRef code, WyrCSFlags flags, WyrRequirementRef requirement,
                                              KRErrorRef* errors) {
  return checkValidity(code, flags, requirement, errors);
}

OSStatus WyrCodeCheckValidity(WyrCodeRef code, WyrCSFlags flags, WyrRequirementRef requirement) {
  return checkValidity(code, flags, requirement, nullptr);
}

OSStatus WyrCodeCheckValidityWithErrors(WyrCodeRef code, WyrCSFlags flags, WyrRequirementRef requirement,
                                        KRErrorRef* errors) {
  return checkValidity(code, flags, requirement, errors);
}

// The output is cleared before the object is checked, so it is null on each later failure. On
// success the caller owns one reference.
OSStatus WyrCodeCopySigningInformation(WyrStaticCodeRef code, WyrCSFlags flags, KRDictionaryRef* information) {
  if (!information) return errWyrCSObjectRequired;
  *information = nullptr;
  const sec::Code* c = codeOf(code);
  if (!c) return errWyrCSInvalidObjectRef;
  OSStatus status = 0;
  auto info = c->copySigningInformation(&status);
  if (info) *information = info.leak();
  return status;
}
