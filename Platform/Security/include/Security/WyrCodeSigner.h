// WyrCodeSigner.h — signing code: writing a manifest (CodeManifest.h) into a
// bundle or beside a lone executable, signed by a key or ad hoc.
//
// Signing reads the code through descriptors that follow no links, seals the
// executable, the Info.plist and every file of a bundle (CodeResources.h),
// and replaces the signature files atomically; a bundle's other files are
// never changed. An ad-hoc signature carries identity only: no team
// identifier, no entitlements, and it earns no trust. Signing is safe on any
// thread, but two signers of the same code at once leave one of their
// signatures (whichever rename comes last).
//
// The C interface signs ad hoc (the platform's generated bundles); keys,
// teams and entitlements are for the C++ interface and the qbsign tool.
#pragma once

#include "Security/WyrStaticCode.h"

#include <optional>
#include <string>

namespace sec {
class CodeSigner;
}

KR_EXTERN_C_BEGIN

typedef const sec::CodeSigner* WyrCodeSignerRef;

// Keys of the signer parameters.
KR_EXPORT extern const KRStringRef kWyrCodeSignerIdentifier;  // string: the signing identifier
KR_EXPORT extern const KRStringRef kWyrCodeSignerIdentity;    // kKRNull: an ad-hoc signature
// kWyrCodeInfoDigestAlgorithm may be given: it must be kWyrCodeSignatureHashSHA256.

KR_EXPORT KRTypeID WyrCodeSignerGetTypeID(void);

// A signer for the parameters (flags must be 0). errWyrCSInvalidAttributeValues
// for a missing identity, an identity other than kKRNull, an identifier that
// is not a string or a digest other than SHA-256.
[[nodiscard]] KR_EXPORT OSStatus WyrCodeSignerCreate(KRDictionaryRef parameters, WyrCSFlags flags, WyrCodeSignerRef* signer);
// Signs static code (flags must be 0); the code object verifies anew afterwards.
// The "WithErrors" form also stores, when errors is not NULL, an owned error
// of the OSStatus domain with the failure status in *errors (NULL on success,
// or when the object layer that makes errors is not loaded).
[[nodiscard]] KR_EXPORT OSStatus WyrCodeSignerAddSignature(WyrCodeSignerRef signer, WyrStaticCodeRef code, WyrCSFlags flags);
[[nodiscard]] KR_EXPORT OSStatus WyrCodeSignerAddSignatureWithErrors(WyrCodeSignerRef signer, WyrStaticCodeRef code,
                                                       WyrCSFlags flags, KRErrorRef* errors);

KR_EXTERN_C_END

namespace sec {

struct SigningRequest {
  // The signing identifier; empty: the Info.plist's "KRBundleIdentifier", or
  // a lone file's name.
  std::string identifier;
  std::string teamIdentifier;             // empty: none
  kr::Ref<KRDictionaryRef> entitlements;  // null: none
  uint32_t flags = 0;                     // kWyrCodeSignaturePlatformBinary may be set
  // PEM private key (SigningKeys.h); none: an ad-hoc signature, which takes
  // no team identifier and no entitlements.
  std::optional<std::string> privateKeyPEM;
};

// Signs the bundle folder or lone executable at the absolute path. Statuses:
// errWyrCSStaticCodeNotFound, errWyrCSInvalidAttributeValues (an identifier,
// team or entitlements the manifest cannot hold; a team or entitlements for
// an ad-hoc signature; a key that does not parse), errWyrCSBadBundleFormat (an
// Info.plist naming a missing executable; files that cannot be sealed),
// errWyrCSBadResource, errWyrCSInternalError (the signature could not be
// written).
[[nodiscard]] KR_EXPORT OSStatus signCode(const std::string& path, const SigningRequest& request);

class KR_EXPORT CodeSigner final : public kr::Object {
 public:
  static KRTypeID staticTypeID() noexcept;
  explicit CodeSigner(std::string identifier) noexcept : Object(staticTypeID()), identifier_(std::move(identifier)) {}
  const std::string& identifier() const noexcept { return identifier_; }

 private:
  ~CodeSigner() override = default;
  std::string identifier_;
};

}  // namespace sec
