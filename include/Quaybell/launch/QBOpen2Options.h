// QBOpen2Options.h — the options of one open or launch request, carried
// through routing, handler search, event annotation, the open environment
// and the launch engine.
//
// An options object is made from a caller's options dictionary
// (open2OptionsFromOptionsDictionary, keys below) or is defaultOptions; it
// keeps an immutable copy of that dictionary (creationDictionary), from which
// the open path reads the keys that have no field. It archives itself for the
// agent (keyed coding; captureDiagnostics, launchUID and launchSessionID are
// not archived) and copies itself with every field.
//
// Every object setter stores a copy of its value (an immutable value is
// shared). Once made, an object is changed only through setAllowErrorUI,
// setReferrerURL, the three standard-stream setters and
// setLaunchWhenThisProcessExits, and otherwise treated as immutable; it is
// used by one thread at a time while it changes.
#pragma once

#include <cstdint>
#include <optional>

#include "Ostrabase/RZCoder.h"
#include "Ostrabase/RZObject.h"
#include "Quaybell/base/QBBase.h"
#include "System/AuditToken.h"

// The options-dictionary keys. Each key's string is the constant's own name,
// except the two spawn-constraint keys ("_QBOpenOptionSpawnConstraintsDictionary",
// "_QBOpenOptionOverriddenSpawnConstraintsDictionary"). The referrer key is
// not exported; the template-application key has no constant.
QB_EXPORT extern const KRStringRef _kQBOpenOptionPreferRunningInstanceKey;
QB_EXPORT extern const KRStringRef _kQBOpenOptionCaptureDiagnosticsKey;
QB_EXPORT extern const KRStringRef _kQBOpenOptionAllowErrorUIKey;
QB_EXPORT extern const KRStringRef _kQBOpenOptionRequiresUniversalLinksKey;
QB_EXPORT extern const KRStringRef _kQBOpenOptionUserInfoKey;
QB_EXPORT extern const KRStringRef _kQBOpenOptionForegroundLaunchKey;
QB_EXPORT extern const KRStringRef _kQBOpenOptionUIElementLaunchKey;
QB_EXPORT extern const KRStringRef _kQBOpenOptionBackgroundLaunchKey;
QB_EXPORT extern const KRStringRef _kQBOpenOptionBackgroundLaunchReasonKey;
QB_EXPORT extern const KRStringRef _kQBOpenOptionBackgroundLaunchInformationKey;
QB_EXPORT extern const KRStringRef _kQBOpenOptionLaunchUIDKey;
QB_EXPORT extern const KRStringRef _kQBOpenOptionLaunchSessionIDDKey;
QB_EXPORT extern const KRStringRef _kQBOpenOptionOverrideBackgroundPriorityDomainNameKey;
QB_EXPORT extern const KRStringRef _kQBOpenOptionLaunchStdInPathKey;
QB_EXPORT extern const KRStringRef _kQBOpenOptionLaunchStdOutPathKey;
QB_EXPORT extern const KRStringRef _kQBOpenOptionLaunchStdErrPathKey;
QB_EXPORT extern const KRStringRef _kQBOpenOptionWaitForApplicationToCheckInKey;
QB_EXPORT extern const KRStringRef _kQBOpenOptionLaunchWhenThisProcessExitsKey;
QB_EXPORT extern const KRStringRef _kQBOpenOptionNotRelaunchedForTALKey;
QB_EXPORT extern const KRStringRef _kQBOpenOptionLaunchOutOfProcessKey;
QB_EXPORT extern const KRStringRef _kQBOpenOptionOverrideAuditTokenKey;
QB_EXPORT extern const KRStringRef _kQBOpenOptionArchitectureKey;
QB_EXPORT extern const KRStringRef _kQBOpenOptionArchitectureSubtypeKey;
QB_EXPORT extern const KRStringRef _kQBOpenOptionIncludeCurrentEnvironmentValuesKey;
QB_EXPORT extern const KRStringRef _kQBOpenOptionSpawnConstraintsDictionaryKey;
QB_EXPORT extern const KRStringRef _kQBOpenOptionOverriddenSpawnConstraintsDictionaryKey;

QB_EXTERN_C_BEGIN
// Whether a requested architecture pair can be launched here (0xFFFFFFFF is
// "any"): any type only with any subtype; otherwise this machine's type (or
// 64-bit x86 under binary translation), with a subtype that machine runs.
// The pairs a client could never have meant log a fault on the "open"
// category.
QB_EXPORT Boolean _QBValidateCPUTypeSubtype(int32_t type, int32_t subtype);
QB_EXTERN_C_END

class QB_EXPORT _QBOpen2Options final : public RZObject {
  RZ_DECLARE_CLASS(_QBOpen2Options);

  // Every flag NO, preferRunningInstance 0, every object field null.
  static kr::Ref<_QBOpen2Options> init();
  // The options of a caller's dictionary (null: the defaults of an empty one,
  // with no creation dictionary). Values of the wrong class are skipped.
  static kr::Ref<_QBOpen2Options> open2OptionsFromOptionsDictionary(KRDictionaryRef options);
  // open2OptionsFromOptionsDictionary of an empty dictionary.
  static kr::Ref<_QBOpen2Options> defaultOptions();

  // 0 start a new instance, 1 prefer a running one, 2 prefer an identical one.
  uint8_t preferRunningInstance() const noexcept { return f_.preferRunningInstance_; }
  void setPreferRunningInstance(uint8_t value) noexcept { f_.preferRunningInstance_ = value; }
  bool captureDiagnostics() const noexcept { return f_.captureDiagnostics_; }
  void setCaptureDiagnostics(bool value) noexcept { f_.captureDiagnostics_ = value; }
  bool allowErrorUI() const noexcept { return f_.allowErrorUI_; }
  void setAllowErrorUI(bool value) noexcept { f_.allowErrorUI_ = value; }
  bool requiresUniversalLinks() const noexcept { return f_.requiresUniversalLinks_; }
  void setRequiresUniversalLinks(bool value) noexcept { f_.requiresUniversalLinks_ = value; }
  bool skipWaitForCheckIn() const noexcept { return f_.skipWaitForCheckIn_; }
  void setSkipWaitForCheckIn(bool value) noexcept { f_.skipWaitForCheckIn_ = value; }
  bool launchWhenThisProcessExits() const noexcept { return f_.launchWhenThisProcessExits_; }
  void setLaunchWhenThisProcessExits(bool value) noexcept { f_.launchWhenThisProcessExits_ = value; }
  bool notRelaunchedForTAL() const noexcept { return f_.notRelaunchedForTAL_; }
  void setNotRelaunchedForTAL(bool value) noexcept { f_.notRelaunchedForTAL_ = value; }
  bool launchOutOfProcess() const noexcept { return f_.launchOutOfProcess_; }
  void setLaunchOutOfProcess(bool value) noexcept { f_.launchOutOfProcess_ = value; }
  bool inheritCurrentEnvironment() const noexcept { return f_.inheritCurrentEnvironment_; }
  void setInheritCurrentEnvironment(bool value) noexcept { f_.inheritCurrentEnvironment_ = value; }

  // The object fields (borrowed; null when not set).
  KRStringRef launchReason() const noexcept { return f_.launchReason_.get(); }
  void setLaunchReason(KRStringRef value);
  // String keys, property-list values.
  KRDictionaryRef launchInfo() const noexcept { return f_.launchInfo_.get(); }
  void setLaunchInfo(KRDictionaryRef value);
  KRURLRef referrerURL() const noexcept { return f_.referrerURL_.get(); }
  void setReferrerURL(KRURLRef value);
  // Any object of the caller's.
  const kr::Object* userInfo() const noexcept { return f_.userInfo_.get(); }
  void setUserInfo(const kr::Object* value);
  // The launch-role name; when null the engine derives the role from the
  // application type.
  KRStringRef overrideBackgroundPriorityName() const noexcept { return f_.overrideBackgroundPriorityName_.get(); }
  void setOverrideBackgroundPriorityName(KRStringRef value);
  KRNumberRef launchUID() const noexcept { return f_.launchUID_.get(); }
  void setLaunchUID(KRNumberRef value);
  KRNumberRef launchSessionID() const noexcept { return f_.launchSessionID_.get(); }
  void setLaunchSessionID(KRNumberRef value);
  // "Foreground", "UIElement" or "BackgroundOnly".
  KRStringRef overrideApplicationType() const noexcept { return f_.overrideApplicationType_.get(); }
  void setOverrideApplicationType(KRStringRef value);
  KRURLRef stdInPath() const noexcept { return f_.stdInPath_.get(); }
  void setStdInPath(KRURLRef value);
  KRURLRef stdOutPath() const noexcept { return f_.stdOutPath_.get(); }
  void setStdOutPath(KRURLRef value);
  KRURLRef stdErrPath() const noexcept { return f_.stdErrPath_.get(); }
  void setStdErrPath(KRURLRef value);
  // Any length as given; launcherAuditToken insists on 32 bytes.
  KRDataRef launcherAuditTokenData() const noexcept { return f_.launcherAuditTokenData_.get(); }
  void setLauncherAuditTokenData(KRDataRef value);
  // The eight words of 32-byte token data, else none.
  std::optional<audit_token_t> launcherAuditToken() const;
  // Stores the token as 32 bytes; none clears the field.
  void setLauncherAuditToken(const std::optional<audit_token_t>& token);
  // QBSliceInfo objects, best first.
  KRArrayRef requestedArchitectures() const noexcept { return f_.requestedArchitectures_.get(); }
  void setRequestedArchitectures(KRArrayRef value);
  KRDictionaryRef overriddenSpawnConstraints() const noexcept { return f_.overriddenSpawnConstraints_.get(); }
  void setOverriddenSpawnConstraints(KRDictionaryRef value);
  KRDictionaryRef spawnConstraints() const noexcept { return f_.spawnConstraints_.get(); }
  void setSpawnConstraints(KRDictionaryRef value);
  KRURLRef templateApplicationBundleURL() const noexcept { return f_.templateApplicationBundleURL_.get(); }
  void setTemplateApplicationBundleURL(KRURLRef value);
  // The dictionary the object was made from (immutable), or null.
  KRDictionaryRef creationDictionary() const noexcept { return f_.creationDictionary_.get(); }

  void encodeWithCoder(RZCoder& coder) const override;
  static kr::Ref<const _QBOpen2Options> initWithCoder(RZCoder& coder);
  // A new object with all 26 fields, the unarchived three included.
  kr::Ref<_QBOpen2Options> copyOptions() const;
  kr::Ref<const RZObject> copy() const override { return copyOptions(); }
  // "QBOpen2Options(…)" on one line (owned).
  KRStringRef copyDescription() const override;

 private:
  _QBOpen2Options() noexcept = default;

  // The 26 fields, kept together so that a copy takes them all.
  struct Fields {
    uint8_t preferRunningInstance_ = 0;
    bool captureDiagnostics_ = false;
    bool allowErrorUI_ = false;
    bool requiresUniversalLinks_ = false;
    bool skipWaitForCheckIn_ = false;
    bool launchWhenThisProcessExits_ = false;
    bool notRelaunchedForTAL_ = false;
    bool launchOutOfProcess_ = false;
    bool inheritCurrentEnvironment_ = false;
    kr::Ref<KRStringRef> launchReason_;
    kr::Ref<KRDictionaryRef> launchInfo_;
    kr::Ref<KRURLRef> referrerURL_;
    kr::Ref<const kr::Object> userInfo_;
    kr::Ref<KRStringRef> overrideBackgroundPriorityName_;
    kr::Ref<KRNumberRef> launchUID_;
    kr::Ref<KRNumberRef> launchSessionID_;
    kr::Ref<KRStringRef> overrideApplicationType_;
    kr::Ref<KRURLRef> stdInPath_;
    kr::Ref<KRURLRef> stdOutPath_;
    kr::Ref<KRURLRef> stdErrPath_;
    kr::Ref<KRDataRef> launcherAuditTokenData_;
    kr::Ref<KRArrayRef> requestedArchitectures_;
    kr::Ref<KRDictionaryRef> overriddenSpawnConstraints_;
    kr::Ref<KRDictionaryRef> spawnConstraints_;
    kr::Ref<KRURLRef> templateApplicationBundleURL_;
    kr::Ref<KRDictionaryRef> creationDictionary_;
  };
  Fields f_;
};
