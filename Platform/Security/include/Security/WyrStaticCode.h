// WyrStaticCode.h — code objects: code on disk (a bundle folder or a lone
// executable) and, through the System layer, the code of a running process;
// their validity and their signing information.
//
// A code object is an immutable-looking Kelvane object (KRRetain/KRRelease);
// it may be shared between threads. It verifies its signature once, on the
// first question that needs it, and keeps the answer (adding a signature to
// it starts over). Verification (CodeManifest.h, CodeResources.h):
//   1. the manifest parses; ad hoc, or signed by a key of the trust store
//      (TrustStore.h) with a signature that verifies over its bytes;
//   2. the executable's bytes (for running code: the very file the process
//      runs) and architecture are those the manifest seals, and so is the
//      Info.plist;
//   3. unless kWyrCSDoNotValidateResources, every file of the bundle matches
//      the resources hash.
// Steps 1 and 2 run for every validity check and before any signing
// information is given out, whatever the flags say: entitlements, team and
// code-directory hashes are reported only for code whose signature verifies,
// and entitlements and team only for a trusted (not ad-hoc) signature.
//
// Statuses (WyrCSBase.h): errWyrCSUnsigned without a manifest;
// errWyrCSSignatureInvalid for a malformed one; errWyrCSSignatureUntrusted for
// a key outside the trust store; errWyrCSSignatureFailed when code or
// signature changed; errWyrCSInfoPlistFailed, errWyrCSBadResource;
// errWyrCSBadObjectFormat for an architecture the executable lacks;
// errWyrCSStaticCodeNotFound for a path with nothing at it. The error
// out-parameters receive NULL: statuses carry the whole answer.
#pragma once

#include "Security/WyrCSBase.h"
#include "Security/YJDigest.h"

#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRURL.h"

#include <sys/types.h>

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace sec {
class Code;
}

KR_EXTERN_C_BEGIN

typedef const sec::Code* WyrCodeRef;
typedef const sec::Code* WyrStaticCodeRef;
typedef const struct __WyrRequirement* WyrRequirementRef;  // requirements are not supported: pass NULL

// Keys of the creation attributes.
KR_EXPORT extern const KRStringRef kWyrCodeAttributeArchitecture;  // string: "x86_64", "arm64", …

// Keys of the signing information.
KR_EXPORT extern const KRStringRef kWyrCodeInfoIdentifier;        // string
KR_EXPORT extern const KRStringRef kWyrCodeInfoTeamIdentifier;    // string (trusted signatures with a team)
KR_EXPORT extern const KRStringRef kWyrCodeInfoFlags;             // number: kWyrCodeSignature… bits
KR_EXPORT extern const KRStringRef kWyrCodeInfoEntitlementsDict;  // dictionary (trusted signatures with entitlements)
KR_EXPORT extern const KRStringRef kWyrCodeInfoCdHashes;          // array of one data: the code-directory hash
KR_EXPORT extern const KRStringRef kWyrCodeInfoUnique;            // data: the code-directory hash
KR_EXPORT extern const KRStringRef kWyrCodeInfoDigestAlgorithm;   // number: kWyrCodeSignatureHashSHA256
KR_EXPORT extern const KRStringRef kWyrCodeInfoPList;             // dictionary: the bundle's Info.plist
KR_EXPORT extern const KRStringRef kWyrCodeInfoPlatformIdentifier;  // number 1: a trusted platform binary
KR_EXPORT extern const KRStringRef kWyrCodeInfoMainExecutable;    // URL of the executable, when there is one

KR_EXPORT KRTypeID WyrCodeGetTypeID(void);
KR_EXPORT KRTypeID WyrStaticCodeGetTypeID(void);  // the same class

// Code at a file URL: a bundle folder or a lone executable. flags must be 0.
[[nodiscard]] KR_EXPORT OSStatus WyrStaticCodeCreateWithPath(KRURLRef path, WyrCSFlags flags, WyrStaticCodeRef* staticCode);
// The same with attributes: kWyrCodeAttributeArchitecture selects the
// architecture, errWyrCSBadObjectFormat when the executable has none of it.
// Other keys give errWyrCSInvalidAttributeValues.
[[nodiscard]] KR_EXPORT OSStatus WyrStaticCodeCreateWithPathAndAttributes(KRURLRef path, WyrCSFlags flags,
                                                            KRDictionaryRef attributes, WyrStaticCodeRef* staticCode);

// Validity checks (flags: kWyrCSCheckAllArchitectures, kWyrCSDoNotValidateExecutable,
// kWyrCSDoNotValidateResources; other bits give errWyrCSInvalidFlags; a
// requirement gives errWyrCSReqUnsupported). The "WithErrors" forms also
// store, when errors is not NULL, an owned error of the OSStatus domain with
// the failure status in *errors (NULL on success, or when the object layer
// that makes errors is not loaded).
[[nodiscard]] KR_EXPORT OSStatus WyrStaticCodeCheckValidity(WyrStaticCodeRef code, WyrCSFlags flags, WyrRequirementRef requirement);
[[nodiscard]] KR_EXPORT OSStatus WyrStaticCodeCheckValidityWithErrors(WyrStaticCodeRef code, WyrCSFlags flags,
                                                        WyrRequirementRef requirement, KRErrorRef* errors);
[[nodiscard]] KR_EXPORT OSStatus WyrCodeCheckValidity(WyrCodeRef code, WyrCSFlags flags, WyrRequirementRef requirement);
[[nodiscard]] KR_EXPORT OSStatus WyrCodeCheckValidityWithErrors(WyrCodeRef code, WyrCSFlags flags, WyrRequirementRef requirement,
                                                  KRErrorRef* errors);

// The signing information (+1 dictionary) of code whose signature verifies.
[[nodiscard]] KR_EXPORT OSStatus WyrCodeCopySigningInformation(WyrStaticCodeRef code, WyrCSFlags flags,
                                                 KRDictionaryRef* information);

KR_EXTERN_C_END

namespace sec {

// What a verified signature says.
struct CodeIdentity {
  std::string identifier;
  std::string teamIdentifier;             // empty for ad hoc and for none
  uint32_t flags = 0;
  bool adhoc = false;
  kr::Ref<KRDictionaryRef> entitlements;  // null unless trusted and present
  SHA256Digest cdhash{};
};

class KR_EXPORT Code final : public kr::Object {
 public:
  static KRTypeID staticTypeID() noexcept;

  // Code on disk at an absolute path; architecture may be empty.
  static kr::Ref<const Code> createStatic(const std::string& path, std::string_view architecture, OSStatus* status);
  // The code of a running executable: a descriptor of the running file (the
  // object keeps a duplicate), its path (which the caller has checked names
  // that file) and the bundle folder that encloses it, or empty. The bundle's
  // signature counts when its manifest names this executable; otherwise a
  // lone signature beside the file does.
  static kr::Ref<const Code> createDynamic(int executableFd, const std::string& executablePath,
                                           const std::string& bundlePath, OSStatus* status);

  bool isDynamic() const noexcept { return executableFd_ >= 0; }
  bool isBundle() const noexcept { return bundle_; }
  // The bundle folder or the lone file.
  const std::string& path() const noexcept { return path_; }

  [[nodiscard]] OSStatus checkValidity(WyrCSFlags flags) const;
  // 0 and *out filled when steps 1 and 2 pass.
  [[nodiscard]] OSStatus identity(CodeIdentity* out) const;
  kr::Ref<KRDictionaryRef> copySigningInformation(OSStatus* status) const;

  // The code-directory hash the signature found for this code has (the
  // SHA-256 of its manifest), read without verifying anything; none when
  // there is no signature or it cannot be read. Verification, which every
  // question about the signature makes, reports the same hash for the same
  // manifest.
  std::optional<SHA256Digest> signatureDigest() const;

  // Forgets what verification found (after the code was signed anew).
  void resetVerification() const;

 private:
  struct Verified;
  Code() noexcept;
  ~Code() override;
  OSStatus verifyBasics() const;  // caller holds mutex_
  OSStatus basics() const;        // caller holds mutex_: verifyBasics once
  int openExecutable(const std::string& relative) const;

  std::string path_;
  bool bundle_ = false;
  int folderFd_ = -1;      // the bundle folder, or the lone file's folder
  std::string fileName_;   // the lone file's name in its folder
  int executableFd_ = -1;  // running code only
  std::string architecture_;
  mutable std::mutex mutex_;  // guards verified_; the signature and the resources are read and hashed under it
  mutable Verified* verified_ = nullptr;
};

}  // namespace sec
