// QBTemplateApplication.h — template applications: generated bundles (only
// Contents/Info.plist) that run a proxy host application's executable, their
// per-user data vault of signature records, their lifecycle (create,
// validate, update, ad-hoc sign, finalize, protect) and the check made before
// every launch.
//
// What it guarantees:
// - An object lives for one operation on one thread; its fields are guarded
//   all the same, and setters copy.
// - A caller's team identifier is the team of its trusted signature; code
//   without a team (ad hoc, unsigned) gets "0000000000".
// - The vault is a folder of mode 0700 in the user's application-support
//   folder; records are binary property lists replaced atomically. Same-user
//   processes can change them: the signature check catches accidents, not
//   tampering.
// - Every error carries "__file__" and "__line__".
#pragma once

#include "Kelvane/KRArray.h"
#include "Kelvane/KRBundle.h"
#include "Kelvane/KRData.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRPropertyList.h"
#include "Kelvane/KRURL.h"
#include "Kelvane/KRUUID.h"
#include "Ostrabase/RZClass.h"
#include "Ostrabase/RZCoder.h"
#include "Ostrabase/RZError.h"
#include "Ostrabase/RZObject.h"
#include "Quaybell/base/QBBase.h"
#include "System/AuditToken.h"

#include <mutex>
#include <optional>

QB_EXTERN_C_BEGIN
QB_EXPORT extern const KRStringRef _kQBApplicationTemplateApplicationParametersKey;    // "QBTemplateApplicationParameters"
QB_EXPORT extern const KRStringRef _kQBApplicationIsTemplateProxyApplicationKey;       // "QBTemplateProxyApplication"
QB_EXPORT extern const KRStringRef _kQBApplicationTemplateProxyApplicationParametersKey;  // "QBTemplateProxyApplicationParameters"
QB_EXPORT extern const KRStringRef kQBClientAllowedToOverrideClientParametersInTemplateApplicationsEntitlement;
// "PROJECT:Quaybell-<version>\n", made by the build.
QB_EXPORT extern const char _QuaybellVersionString[];
QB_EXTERN_C_END

class QB_EXPORT _QBTemplateApplication final : public RZObject {
  RZ_DECLARE_CLASS(_QBTemplateApplication);

  static bool supportsSecureCoding() noexcept { return true; }

  // ---- Constructors ----------------------------------------------------------------
  // For a bundle yet to be created (nothing is written); -50 with the reason
  // as description for a bad argument or an existing item at the URL.
  static kr::Ref<_QBTemplateApplication> newWithURL(KRURLRef url, KRStringRef displayName, KRStringRef bundleIDPrefix,
                                                    KRStringRef proxyHostBundleIdentifier, KRDictionaryRef infoPListKeys,
                                                    KRArrayRef arguments, KRDictionaryRef options,
                                                    const audit_token_t* creatorAuditToken,
                                                    kr::Ref<const RZError>* error);
  // From an existing bundle's Info.plist (-50 for an unusable bundle; none
  // and no error for parameters without a UUID or proxy host identifier).
  static kr::Ref<_QBTemplateApplication> newWithURL(KRURLRef url, KRDictionaryRef options,
                                                    const audit_token_t* auditToken, kr::Ref<const RZError>* error);
  // From its vault record.
  static kr::Ref<_QBTemplateApplication> newWithTemplateApplicationUUID(KRUUIDRef uuid, KRDictionaryRef options,
                                                                        kr::Ref<const RZError>* error);
  // initWithURL:options:auditToken: — none unless a file URL with the
  // extension "app".
  static kr::Ref<_QBTemplateApplication> initWithURL(KRURLRef url, KRDictionaryRef options,
                                                     const audit_token_t* auditToken);
  static kr::Ref<const _QBTemplateApplication> initWithCoder(RZCoder& coder);
  void encodeWithCoder(RZCoder& coder) const override;

  // ---- The data vault ----------------------------------------------------------------
  static kr::Ref<KRURLRef> dataVaultURL(bool create, kr::Ref<const RZError>* error);
  static kr::Ref<KRURLRef> hashesV1InDataVaultURL(bool create, kr::Ref<const RZError>* error);
  static KRStringRef frameworkVersionForDataVaultVersion();
  static kr::Ref<KRStringRef> itemPathInDataVault(KRUUIDRef uuid);
  static kr::Ref<KRURLRef> templateApplicationFileURLInDataVault(KRUUIDRef uuid, kr::Ref<const RZError>* error);
  static kr::Ref<KRDictionaryRef> readFromDataVault(KRUUIDRef uuid, kr::Ref<const RZError>* error);
  kr::Ref<KRStringRef> itemPathInDataVault() const;
  kr::Ref<KRURLRef> templateApplicationFileURLInDataVaultWithError(kr::Ref<const RZError>* error) const;
  kr::Ref<KRDictionaryRef> readFromDataVault(kr::Ref<const RZError>* error) const;
  QB_NODISCARD bool writeToDataVault(KRDictionaryRef record, kr::Ref<const RZError>* error) const;
  kr::Ref<KRDictionaryRef> infoForDataVault(KRDataRef uniqueHash) const;

  // ---- Lifecycle --------------------------------------------------------------------
  QB_NODISCARD bool create(KRDictionaryRef options, kr::Ref<const RZError>* error);
  QB_NODISCARD bool validateTemplateApplicationBundle(KRDictionaryRef options, kr::Ref<const RZError>* error) const;
  kr::Ref<KRURLRef> infoPListURL() const;
  kr::Ref<KRPropertyListRef> infoPList(kr::Ref<const RZError>* error) const;
  QB_NODISCARD bool writeInfoPList(KRDictionaryRef info, kr::Ref<const RZError>* error) const;
  QB_NODISCARD bool update(KRDictionaryRef options, kr::Ref<const RZError>* error);
  QB_NODISCARD bool signTemplateAppBundle(KRDictionaryRef options, kr::Ref<KRDataRef>* cdHash, kr::Ref<const RZError>* error) const;
  QB_NODISCARD bool finalize(KRDictionaryRef options, kr::Ref<const RZError>* error);
  QB_NODISCARD bool getUniqueCodeSignature(KRDictionaryRef options, kr::Ref<KRDataRef>* hash, kr::Ref<const RZError>* error) const;
  QB_NODISCARD bool markAsImmutable(bool immutable, KRDictionaryRef options, kr::Ref<const RZError>* error) const;
  // The check before a launch: the bundle's signature is the recorded one.
  QB_NODISCARD static bool validateSignatureInDatabaseForTemplateApplication(KRURLRef url, KRDictionaryRef options,
                                                                kr::Ref<const RZError>* error);

  // ---- Fields -----------------------------------------------------------------------
  std::optional<audit_token_t> creatorAuditTokenP() const;
  kr::Ref<KRURLRef> url() const;
  kr::Ref<KRUUIDRef> applicationUUID() const;
  kr::Ref<KRStringRef> bundleIdentifier() const;
  void setBundleIdentifier(KRStringRef value);
  kr::Ref<KRStringRef> proxyHostBundleIdentifier() const;
  void setProxyHostBundleIdentifier(KRStringRef value);
  kr::Ref<KRStringRef> displayName() const;
  void setDisplayName(KRStringRef value);
  kr::Ref<KRArrayRef> arguments() const;
  void setArguments(KRArrayRef value);
  kr::Ref<KRDictionaryRef> additionalInfoPListKeys() const;
  void setAdditionalInfoPListKeys(KRDictionaryRef value);
  kr::Ref<KRStringRef> creatorTeamIdentifier() const;
  kr::Ref<KRDictionaryRef> creatorInfoPList() const;
  kr::Ref<KRDictionaryRef> creatorEntitlements() const;

 private:
  _QBTemplateApplication() noexcept = default;
  void setApplicationUUID(KRUUIDRef value);
  void setCreatorTeamIdentifier(KRStringRef value);

  mutable std::mutex lock_;  // guards every field below; nothing nests inside
  bool auditTokenValid_ = false;
  audit_token_t creatorAuditToken_{};
  kr::Ref<KRURLRef> url_;
  kr::Ref<KRUUIDRef> applicationUUID_;
  kr::Ref<KRStringRef> bundleIdentifier_;
  kr::Ref<KRStringRef> proxyHostBundleIdentifier_;
  kr::Ref<KRStringRef> displayName_;
  kr::Ref<KRArrayRef> arguments_;
  kr::Ref<KRDictionaryRef> additionalInfoPListKeys_;
  kr::Ref<KRStringRef> creatorTeamIdentifier_;
  kr::Ref<KRDictionaryRef> creatorInfoPList_;
  kr::Ref<KRDictionaryRef> creatorEntitlements_;
};

QB_EXTERN_C_BEGIN
// The team identifier of the token's process (the team of its trusted
// signature; "0000000000" for code without one).
QB_EXPORT KRStringRef teamIdentifierForAuditToken(const audit_token_t* token);  // owned
// The same, replaced by the options' "teamidentifier" when the process holds
// the override entitlement (none when that option is not a string).
QB_EXPORT KRStringRef teamIdentifierForAuditTokenWithOverride(const audit_token_t* token,
                                                              KRDictionaryRef options);  // owned

// True to go on with the launch; false with *error (-50, or -10827 over the
// signature check's error) to refuse it.
QB_NODISCARD QB_EXPORT Boolean _QBTemplateApplicationCheckSignatureBeforeLaunch(KRURLRef templateURL, KRDictionaryRef parameters,
                                                                   KRErrorRef* error);

// The proxy runtime: the start-up function takes the template's bundle path,
// identifier and sandbox extension off the command line; the getter gives
// them back (owned references). Both are safe from any thread.
QB_NODISCARD QB_EXPORT Boolean _QBTemplateProxyApplicationInitialize(KRBundleRef bundle, int* argc, const char* const** argv,
                                                        void* unused, KRErrorRef* error);
QB_NODISCARD QB_EXPORT Boolean _QBSubstitutedApplicationInitialize(KRBundleRef bundle, int* argc, const char* const** argv,
                                                      void* unused, KRErrorRef* error);
QB_NODISCARD QB_EXPORT Boolean _QBTemplateProxyApplicationGetApplicationInformation(KRURLRef* bundleURL, KRStringRef* bundleIdentifier,
                                                                       KRArrayRef* arguments, KRBundleRef* bundle,
                                                                       KRErrorRef* error);
QB_NODISCARD QB_EXPORT Boolean _QBSubstitutedApplicationGetApplicationInformation(KRURLRef* bundleURL, KRStringRef* bundleIdentifier,
                                                                     KRArrayRef* arguments, KRBundleRef* bundle,
                                                                     KRErrorRef* error);
QB_EXTERN_C_END
