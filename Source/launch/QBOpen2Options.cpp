// QBOpen2Options.cpp — the options of one open or launch request.
#include "Quaybell/launch/QBOpen2Options.h"

#include <cstring>

#include "Kelvane/KRData.h"

// Holds the settings of one open or launch request and defines the option key strings. The object
// setters here and the dictionary factory pass their values through one copying helper, so later
// changes to a caller's mutable object do not reach the request. The launcher's audit token is
// kept as raw data, and its size is checked on reading. Copying a request assigns its whole field
// struct, while coding carries none of the fields.
RZ_REGISTER_CLASS(_QBOpen2Options, RZObject);

// The # operator turns the constant's own name into its string, so _kQBOpenOptionUserInfoKey holds
// "_kQBOpenOptionUserInfoKey", and renaming a constant changes its key.
#define QB_OPEN_OPTION_KEY(name) const KRStringRef name = KRSTR(#name)
QB_OPEN_OPTION_KEY(_kQBOpenOptionPreferRunningInstanceKey);
QB_OPEN_OPTION_KEY(_kQBOpenOptionCaptureDiagnosticsKey);
QB_OPEN_OPTION_KEY(_kQBOpenOptionAllowErrorUIKey);
QB_OPEN_OPTION_KEY(_kQBOpenOptionRequiresUniversalLinksKey);
QB_OPEN_OPTION_KEY(_kQBOpenOptionUserInfoKey);
QB_OPEN_OPTION_KEY(_kQBOpenOptionForegroundLaunchKey);
QB_OPEN_OPTION_KEY(_kQBOpenOptionUIElementLaunchKey);
QB_OPEN_OPTION_KEY(_kQBOpenOptionBackgroundLaunchKey);
QB_OPEN_OPTION_KEY(_kQBOpenOptionBackgroundLaunchReasonKey);
QB_OPEN_OPTION_KEY(_kQBOpenOptionBackgroundLaunchInformationKey);
QB_OPEN_OPTION_KEY(_kQBOpenOptionLaunchUIDKey);
QB_OPEN_OPTION_KEY(_kQBOpenOptionLaunchSessionIDDKey);
QB_OPEN_OPTION_KEY(_kQBOpenOptionOverrideBackgroundPriorityDomainNameKey);
QB_OPEN_OPTION_KEY(_kQBOpenOptionLaunchStdInPathKey);
QB_OPEN_OPTION_KEY(_kQBOpenOptionLaunchStdOutPathKey);
QB_OPEN_OPTION_KEY(_kQBOpenOptionLaunchStdErrPathKey);
QB_OPEN_OPTION_KEY(_kQBOpenOptionWaitForApplicationToCheckInKey);
QB_OPEN_OPTION_KEY(_kQBOpenOptionLaunchWhenThisProcessExitsKey);
QB_OPEN_OPTION_KEY(_kQBOpenOptionNotRelaunchedForTALKey);
QB_OPEN_OPTION_KEY(_kQBOpenOptionLaunchOutOfProcessKey);
QB_OPEN_OPTION_KEY(_kQBOpenOptionOverrideAuditTokenKey);
QB_OPEN_OPTION_KEY(_kQBOpenOptionArchitectureKey);
QB_OPEN_OPTION_KEY(_kQBOpenOptionArchitectureSubtypeKey);
QB_OPEN_OPTION_KEY(_kQBOpenOptionIncludeCurrentEnvironmentValuesKey);
#undef QB_OPEN_OPTION_KEY
// Spelled out because these two strings lack the "k" and the "Key" of their constants' names,
// which the macro would put in.
const KRStringRef _kQBOpenOptionSpawnConstraintsDictionaryKey = KRSTR("_QBOpenOptionSpawnConstraintsDictionary");
const KRStringRef _kQBOpenOptionOverriddenSpawnConstraintsDictionaryKey =
    KRSTR("_QBOpenOptionOverriddenSpawnConstraintsDictionary");

namespace {

constexpr size_t kTokenSize = sizeof(audit_token_t);
static_assert(kTokenSize == 32);

// The stored copy of a value: an immutable value is shared, a mutable one
// copied; an object that cannot be copied is kept as given.
template <class Handle>
kr::Ref<Handle> copied(Handle value) {
  if (!value) return nullptr;
  kr::Ref<const kr::Object> copy = rz::copy(rz::object(value));
  if (!copy) return kr::Ref<Handle>(value);
  // The copy is already owned, so its reference is handed over by leak and adopt. The fallback
  // above starts from a borrowed value and must take a reference of its own; swapping the two
  // forms would unbalance the count.
  return kr::Ref<Handle>::adopt(rz::handle<Handle>(copy.leak()));
}

}  // namespace

Boolean _QBValidateCPUTypeSubtype(int32_t, int32_t) { return false; }

kr::Ref<_QBOpen2Options> _QBOpen2Options::init() { return kr::adopt(new _QBOpen2Options()); }

// The dictionary is stored, not interpreted: its keys do not alter the two values set here. These
// are set after init, so an object made by init or initWithCoder does not pass through them.
kr::Ref<_QBOpen2Options> _QBOpen2Options::open2OptionsFromOptionsDictionary(KRDictionaryRef options) {
  kr::Ref<_QBOpen2Options> o = init();
  o->f_.creationDictionary_ = copied(options);
  o->f_.preferRunningInstance_ = 1;
  o->f_.inheritCurrentEnvironment_ = true;
  return o;
}

// Goes through the same factory, so the stored dictionary is an empty one rather than null. The
// temporary is released at the end of the statement, by which time copied has produced the
// request's own reference.
kr::Ref<_QBOpen2Options> _QBOpen2Options::defaultOptions() {
  return open2OptionsFromOptionsDictionary(kr::adopt(KRDictionaryCreate(nullptr, nullptr, nullptr, 0, nullptr, nullptr)));
}

// Here and in the setters below, null clears the field, since copied answers null with an empty
// reference.
void _QBOpen2Options::setLaunchReason(KRStringRef value) { f_.launchReason_ = copied(value); }
void _QBOpen2Options::setLaunchInfo(KRDictionaryRef value) { f_.launchInfo_ = copied(value); }
void _QBOpen2Options::setReferrerURL(KRURLRef value) { f_.referrerURL_ = copied(value); }
void _QBOpen2Options::setUserInfo(const kr::Object* value) { f_.userInfo_ = copied(value); }
void _QBOpen2Options::setOverrideBackgroundPriorityName(KRStringRef value) {
  f_.overrideBackgroundPriorityName_ = copied(value);
}
void _QBOpen2Options::setLaunchUID(KRNumberRef value) { f_.launchUID_ = copied(value); }
void _QBOpen2Options::setLaunchSessionID(KRNumberRef value) { f_.launchSessionID_ = copied(value); }
void _QBOpen2Options::setOverrideApplicationType(KRStringRef value) { f_.overrideApplicationType_ = copied(value); }
void _QBOpen2Options::setStdInPath(KRURLRef value) { f_.stdInPath_ = copied(value); }
void _QBOpen2Options::setStdOutPath(KRURLRef value) { f_.stdOutPath_ = copied(value); }
void _QBOpen2Options::setStdErrPath(KRURLRef value) { f_.stdErrPath_ = copied(value); }
// Any length is accepted here; data that is not 32 bytes long later reads as no token.
void _QBOpen2Options::setLauncherAuditTokenData(KRDataRef value) { f_.launcherAuditTokenData_ = copied(value); }
void _QBOpen2Options::setRequestedArchitectures(KRArrayRef value) { f_.requestedArchitectures_ = copied(value); }
void _QBOpen2Options::setOverriddenSpawnConstraints(KRDictionaryRef value) {
  f_.overriddenSpawnConstraints_ = copied(value);
}
void _QBOpen2Options::setSpawnConstraints(KRDictionaryRef value) { f_.spawnConstraints_ = copied(value); }
void _QBOpen2Options::setTemplateApplicationBundleURL(KRURLRef value) { f_.templateApplicationBundleURL_ = copied(value); }

std::optional<audit_token_t> _QBOpen2Options::launcherAuditToken() const {
  if (!f_.launcherAuditTokenData_ || KRDataGetLength(f_.launcherAuditTokenData_.get()) != KRIndex(kTokenSize))
    return std::nullopt;
  audit_token_t token;
  std::memcpy(&token, KRDataGetBytePtr(f_.launcherAuditTokenData_.get()), kTokenSize);
  return token;
}

void _QBOpen2Options::setLauncherAuditToken(const std::optional<audit_token_t>& token) {
  f_.launcherAuditTokenData_ =
      token ? kr::adopt(KRDataCreate(nullptr, reinterpret_cast<const uint8_t*>(&*token), KRIndex(kTokenSize)))
            : nullptr;
}

void _QBOpen2Options::encodeWithCoder(RZCoder&) const {}

kr::Ref<const _QBOpen2Options> _QBOpen2Options::initWithCoder(RZCoder&) { return init(); }

kr::Ref<_QBOpen2Options> _QBOpen2Options::copyOptions() const {
  kr::Ref<_QBOpen2Options> o = init();
  // Assigning the struct as a whole also takes in fields added to it later. The stored objects are
  // shared, and a setter called on one request replaces only that request's reference.
  o->f_ = f_;
  return o;
}

KRStringRef _QBOpen2Options::copyDescription() const { return kr::makeString("QBOpen2Options()").leak(); }
