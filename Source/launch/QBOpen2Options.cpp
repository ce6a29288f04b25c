// QBOpen2Options.cpp — the options of one open or launch request: made from
// a caller's dictionary, archived for the agent, copied and described.
#include "launch/QBOpen2Options.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "Kelvane/KRArray.h"
#include "Kelvane/KRData.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRString.h"
#include "Ostrabase/RZOrvaneEventDescriptor.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/base/QBPlatformQueries.h"
#include "Quaybell/base/QBSliceInfo.h"
#include "Quaybell/session/QBApplicationInformation.h"
#include "base/QBSecureCoding.h"
#include "launch/QBLaunchRequest.h"

RZ_REGISTER_CLASS(_QBOpen2Options, RZObject);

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
const KRStringRef _kQBOpenOptionSpawnConstraintsDictionaryKey = KRSTR("_QBOpenOptionSpawnConstraintsDictionary");
const KRStringRef _kQBOpenOptionOverriddenSpawnConstraintsDictionaryKey =
    KRSTR("_QBOpenOptionOverriddenSpawnConstraintsDictionary");

namespace {

const Log::Handle& log() { return *_QBOpenLog(); }

// Keys of the dictionary that have no exported constant.
const KRStringRef kReferrerURLKey = KRSTR("_kQBOpenOptionReferrerURLKey");
const KRStringRef kTemplateApplicationKey = KRSTR("_kQBOpenOptionTemplateApplicationsKey");

constexpr size_t kTokenSize = sizeof(audit_token_t);
static_assert(kTokenSize == 32);
constexpr uint32_t kAny = 0xFFFFFFFFu;

// The stored copy of a value: an immutable value is shared, a mutable one
// copied; an object that cannot be copied is kept as given.
template <class Handle>
kr::Ref<Handle> copied(Handle value) {
  if (!value) return nullptr;
  kr::Ref<const kr::Object> copy = rz::copy(rz::object(value));
  if (!copy) return kr::Ref<Handle>(value);
  return kr::Ref<Handle>::adopt(rz::handle<Handle>(copy.leak()));
}

// The dictionary's value when it is a kind of cls, else null (borrowed).
template <class Handle>
Handle valueOfClass(KRDictionaryRef dict, KRStringRef key, const RZClass* cls) {
  const auto* value = static_cast<const kr::Object*>(dict ? KRDictionaryGetValue(dict, key) : nullptr);
  return rz::isKindOf(value, cls) ? rz::handle<Handle>(value) : nullptr;
}

// A number (or Boolean) under key: its value as a 64-bit integer.
std::optional<int64_t> integerFor(KRDictionaryRef dict, KRStringRef key) {
  const auto* value = static_cast<const kr::Object*>(dict ? KRDictionaryGetValue(dict, key) : nullptr);
  if (!rz::isKindOf(value, RZClass::number())) return std::nullopt;
  if (KRGetTypeID(value) == KRBooleanGetTypeID()) return KRBooleanGetValue(rz::handle<KRBooleanRef>(value)) ? 1 : 0;
  int64_t integer = 0;
  KRNumberGetValue(rz::handle<KRNumberRef>(value), kKRNumberSInt64Type, &integer);
  return integer;
}

// A number (or Boolean) under key read as a Boolean.
std::optional<bool> flagFor(KRDictionaryRef dict, KRStringRef key) {
  const auto* value = static_cast<const kr::Object*>(dict ? KRDictionaryGetValue(dict, key) : nullptr);
  if (!rz::isKindOf(value, RZClass::number())) return std::nullopt;
  return boolValue(value, false);
}

// The launch-role names callers may give in their short form.
struct RoleName {
  std::string_view given;
  KRStringRef stored;
};
const RoleName kRoleNames[] = {
    {"RoleUserInteractiveFocal", KRSTR("LaunchRoleUserInteractiveFocal")},
    {"RoleUserInteractiveNonFocal", KRSTR("LaunchRoleUserInteractiveNonFocal")},
    {"RoleUserInteractive", KRSTR("LaunchRoleUserInteractive")},
    {"RoleNonUserInteractive", KRSTR("LaunchRoleBackground")},
    {"RoleLaunchTAL", KRSTR("LaunchRoleLaunchTAL")},
};

KRStringRef storedRoleName(KRStringRef given) {
  for (const RoleName& role : kRoleNames)
    if (kr::utf8(given) == role.given) return role.stored;
  return given;
}

// The application type the first of the three type keys that holds a
// number decides; a false value sets none and ends the search.
KRStringRef applicationTypeFor(KRDictionaryRef dict) {
  const std::pair<KRStringRef, KRStringRef> keys[] = {
      {_kQBOpenOptionForegroundLaunchKey, _kQBApplicationForegroundTypeKey},
      {_kQBOpenOptionUIElementLaunchKey, _kQBApplicationUIElementTypeKey},
      {_kQBOpenOptionBackgroundLaunchKey, _kQBApplicationBackgroundOnlyTypeKey},
  };
  for (const auto& [key, type] : keys)
    if (const std::optional<bool> flag = flagFor(dict, key)) return *flag ? type : nullptr;
  return nullptr;
}

// The requested slices of the architecture keys: the pair, then any slice
// unless the pair is itself any; null without a type or for an invalid pair.
kr::Ref<KRArrayRef> requestedArchitecturesFor(KRDictionaryRef dict) {
  const std::optional<int64_t> type = integerFor(dict, _kQBOpenOptionArchitectureKey);
  if (!type) return nullptr;
  const std::optional<int64_t> subtypeValue = integerFor(dict, _kQBOpenOptionArchitectureSubtypeKey);
  const auto cpuType = static_cast<uint32_t>(*type);
  const uint32_t subtype = subtypeValue ? static_cast<uint32_t>(*subtypeValue) : kAny;
  if (!_QBValidateCPUTypeSubtype(static_cast<int32_t>(cpuType), static_cast<int32_t>(subtype))) return nullptr;
  kr::Ref<KRMutableArrayRef> slices = kr::adopt(KRArrayCreateMutable(nullptr, 2, &kKRTypeArrayCallBacks));
  KRArrayAppendValue(slices.get(), QBSliceInfo::initWithTypeSubtype(int32_t(cpuType), int32_t(subtype)).get());
  if ((cpuType & subtype) != kAny)
    KRArrayAppendValue(slices.get(), QBSliceInfo::initWithTypeSubtype(kQBCPUTypeAny, kQBCPUSubtypeAny).get());
  return kr::Ref<KRArrayRef>(slices.get());
}

// The class set of the creation dictionary's values, made once.
KRSetRef creationDictionaryClasses() {
  static const KRSetRef classes =
      rz::classSet({RZClass::array(), RZClass::data(), RZClass::date(), RZClass::dictionary(), RZClass::number(),
                    RZClass::string(), RZClass::url(), RZOrvaneEventDescriptor::staticClass()})
          .leak();
  return classes;
}

// The decoded object when it is a dictionary: the fields that hold one are
// read as dictionaries by every stage after this one.
kr::Ref<KRDictionaryRef> dictionaryOnly(kr::Ref<const kr::Object> value) {
  if (!rz::isKindOf(value.get(), RZClass::dictionary())) return nullptr;
  return kr::Ref<KRDictionaryRef>(rz::handle<KRDictionaryRef>(value.get()));
}

template <class Handle>
kr::Ref<Handle> decoded(RZCoder& coder, const RZClass* cls, KRStringRef key) {
  return kr::Ref<Handle>(rz::handle<Handle>(qb_decodeObjectOfClass(coder, cls, key).get()));
}

}  // namespace

// ---- Architecture check -----------------------------------------------------

QBOpenOptionsHost currentOpenOptionsHost() {
  return {_QBGetCPUType(), _QB_yix_is_translation_available() != 0, _QBPlatformSupportsHaswell() != 0};
}

bool validateCPUTypeSubtypeOnHost(int32_t type, int32_t subtype, const QBOpenOptionsHost& host) {
  const auto anyType = static_cast<uint32_t>(type) == kAny;
  const auto anySubtype = static_cast<uint32_t>(subtype) == kAny;
  if (anyType) {
    if (anySubtype) return true;
    QB_LOG_FAULT(log(), "Bug in Quaybell client: CPU subtype of %#x is meaningless paired with CPU_TYPE_ANY.",
                 subtype);
    return false;
  }
  if (type != host.cpuType && !(type == kQBCPUTypeX86_64 && host.translationAvailable)) return false;
  if (anySubtype) return true;
  const auto bits = static_cast<uint32_t>(subtype);
  if (type == kQBCPUTypeARM64 && (bits & 0xFFFFFDu) == 0) return true;
  if (type == kQBCPUTypeX86_64 &&
      ((bits & 0xFFFFFFu) == kQBCPUSubtypeX86_64All ||
       ((bits & 0xFFFFFFu) == kQBCPUSubtypeX86_64Haswell && host.supportsHaswell)))
    return true;
  QB_LOG_FAULT(log(),
               "Bug in Quaybell client: this system does not support launching processes with CPU type %#x, subtype "
               "%#x.",
               type, subtype);
  return false;
}

Boolean _QBValidateCPUTypeSubtype(int32_t type, int32_t subtype) {
  return validateCPUTypeSubtypeOnHost(type, subtype, currentOpenOptionsHost());
}

// ---- Making -----------------------------------------------------------------

kr::Ref<_QBOpen2Options> _QBOpen2Options::init() { return kr::adopt(new _QBOpen2Options()); }

kr::Ref<_QBOpen2Options> _QBOpen2Options::open2OptionsFromOptionsDictionary(KRDictionaryRef dict) {
  QB_LOG_INFO(log(), "open2OptionsFromOptionsDictionary, dict=%{public}@", dict);
  kr::Ref<_QBOpen2Options> o = init();
  if (dict) o->f_.creationDictionary_ = kr::adopt(KRDictionaryCreateCopy(nullptr, dict));
  Fields& f = o->f_;

  const std::optional<int64_t> prefer = integerFor(dict, _kQBOpenOptionPreferRunningInstanceKey);
  f.preferRunningInstance_ = prefer ? static_cast<uint8_t>(*prefer) : 1;
  // Diagnostics are recorded only inside the test harness.
  if (__QBDefaultsGetSharedInstance()->isInVettrigRigInsecure())
    f.captureDiagnostics_ = flagFor(dict, _kQBOpenOptionCaptureDiagnosticsKey).value_or(false);
  f.allowErrorUI_ = flagFor(dict, _kQBOpenOptionAllowErrorUIKey).value_or(false);
  o->setReferrerURL(valueOfClass<KRURLRef>(dict, kReferrerURLKey, RZClass::url()));
  f.requiresUniversalLinks_ = flagFor(dict, _kQBOpenOptionRequiresUniversalLinksKey).value_or(false);
  o->setUserInfo(static_cast<const kr::Object*>(dict ? KRDictionaryGetValue(dict, _kQBOpenOptionUserInfoKey) : nullptr));
  o->setOverrideApplicationType(applicationTypeFor(dict));
  o->setLaunchReason(valueOfClass<KRStringRef>(dict, _kQBOpenOptionBackgroundLaunchReasonKey, RZClass::string()));
  o->setLaunchInfo(
      valueOfClass<KRDictionaryRef>(dict, _kQBOpenOptionBackgroundLaunchInformationKey, RZClass::dictionary()));
  o->setLaunchUID(valueOfClass<KRNumberRef>(dict, _kQBOpenOptionLaunchUIDKey, RZClass::number()));
  o->setLaunchSessionID(valueOfClass<KRNumberRef>(dict, _kQBOpenOptionLaunchSessionIDDKey, RZClass::number()));
  if (KRStringRef role = valueOfClass<KRStringRef>(dict, _kQBOpenOptionOverrideBackgroundPriorityDomainNameKey,
                                                   RZClass::string()))
    o->setOverrideBackgroundPriorityName(storedRoleName(role));
  o->setStdInPath(valueOfClass<KRURLRef>(dict, _kQBOpenOptionLaunchStdInPathKey, RZClass::url()));
  o->setStdOutPath(valueOfClass<KRURLRef>(dict, _kQBOpenOptionLaunchStdOutPathKey, RZClass::url()));
  o->setStdErrPath(valueOfClass<KRURLRef>(dict, _kQBOpenOptionLaunchStdErrPathKey, RZClass::url()));
  if (const std::optional<bool> wait = flagFor(dict, _kQBOpenOptionWaitForApplicationToCheckInKey))
    f.skipWaitForCheckIn_ = !*wait;
  f.launchWhenThisProcessExits_ = flagFor(dict, _kQBOpenOptionLaunchWhenThisProcessExitsKey).value_or(false);
  f.notRelaunchedForTAL_ = flagFor(dict, _kQBOpenOptionNotRelaunchedForTALKey).value_or(false);
  f.launchOutOfProcess_ = flagFor(dict, _kQBOpenOptionLaunchOutOfProcessKey).value_or(false);
  o->setLauncherAuditTokenData(valueOfClass<KRDataRef>(dict, _kQBOpenOptionOverrideAuditTokenKey, RZClass::data()));
  f.requestedArchitectures_ = requestedArchitecturesFor(dict);
  f.inheritCurrentEnvironment_ = flagFor(dict, _kQBOpenOptionIncludeCurrentEnvironmentValuesKey).value_or(true);
  o->setSpawnConstraints(
      valueOfClass<KRDictionaryRef>(dict, _kQBOpenOptionSpawnConstraintsDictionaryKey, RZClass::dictionary()));
  o->setOverriddenSpawnConstraints(valueOfClass<KRDictionaryRef>(
      dict, _kQBOpenOptionOverriddenSpawnConstraintsDictionaryKey, RZClass::dictionary()));
  o->setTemplateApplicationBundleURL(valueOfClass<KRURLRef>(dict, kTemplateApplicationKey, RZClass::url()));
  return o;
}

kr::Ref<_QBOpen2Options> _QBOpen2Options::defaultOptions() {
  const kr::Ref<KRDictionaryRef> empty = kr::adopt(KRDictionaryCreate(nullptr, nullptr, nullptr, 0, nullptr, nullptr));
  return open2OptionsFromOptionsDictionary(empty.get());
}

// ---- Setters ----------------------------------------------------------------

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
void _QBOpen2Options::setLauncherAuditTokenData(KRDataRef value) { f_.launcherAuditTokenData_ = copied(value); }
void _QBOpen2Options::setRequestedArchitectures(KRArrayRef value) { f_.requestedArchitectures_ = copied(value); }
void _QBOpen2Options::setOverriddenSpawnConstraints(KRDictionaryRef value) {
  f_.overriddenSpawnConstraints_ = copied(value);
}
void _QBOpen2Options::setSpawnConstraints(KRDictionaryRef value) { f_.spawnConstraints_ = copied(value); }
void _QBOpen2Options::setTemplateApplicationBundleURL(KRURLRef value) {
  f_.templateApplicationBundleURL_ = copied(value);
}

std::optional<audit_token_t> _QBOpen2Options::launcherAuditToken() const {
  KRDataRef data = f_.launcherAuditTokenData_.get();
  if (!data || KRDataGetLength(data) != KRIndex(kTokenSize)) return std::nullopt;
  audit_token_t token;
  std::memcpy(&token, KRDataGetBytePtr(data), kTokenSize);
  return token;
}

void _QBOpen2Options::setLauncherAuditToken(const std::optional<audit_token_t>& token) {
  f_.launcherAuditTokenData_ =
      token ? kr::adopt(KRDataCreate(nullptr, reinterpret_cast<const uint8_t*>(&*token), KRIndex(kTokenSize)))
            : nullptr;
}

// ---- Coding and copying -----------------------------------------------------

void _QBOpen2Options::encodeWithCoder(RZCoder& coder) const {
  coder.encodeInteger(f_.preferRunningInstance_, KRSTR("preferRunningInstance"));
  coder.encodeBool(f_.allowErrorUI_, KRSTR("allowErrorUI"));
  coder.encodeObject(rz::object(f_.launchReason_.get()), KRSTR("launchReason"));
  coder.encodeObject(rz::object(f_.launchInfo_.get()), KRSTR("launchInfo"));
  coder.encodeObject(rz::object(f_.referrerURL_.get()), KRSTR("referrerURL"));
  coder.encodeBool(f_.requiresUniversalLinks_, KRSTR("requiresUniversalLinks"));
  coder.encodeObject(f_.userInfo_.get(), KRSTR("userInfo"));
  coder.encodeObject(rz::object(f_.overrideBackgroundPriorityName_.get()), KRSTR("overriddenBackgroundPriority"));
  coder.encodeObject(rz::object(f_.launchUID_.get()), KRSTR("launchUID"));
  coder.encodeObject(rz::object(f_.launchSessionID_.get()), KRSTR("launchSessionID"));
  coder.encodeObject(rz::object(f_.overrideApplicationType_.get()), KRSTR("overrideApplicationType"));
  coder.encodeObject(rz::object(f_.stdInPath_.get()), KRSTR("stdInPath"));
  coder.encodeObject(rz::object(f_.stdOutPath_.get()), KRSTR("stdOutPath"));
  coder.encodeObject(rz::object(f_.stdErrPath_.get()), KRSTR("stdErrPath"));
  coder.encodeBool(f_.skipWaitForCheckIn_, KRSTR("skipWaitForCheckIn"));
  coder.encodeBool(f_.launchWhenThisProcessExits_, KRSTR("launchWhenThisProcessExits"));
  coder.encodeBool(f_.notRelaunchedForTAL_, KRSTR("notRelaunchedForTAL"));
  coder.encodeBool(f_.launchOutOfProcess_, KRSTR("launchOutOfProcess"));
  coder.encodeObject(rz::object(f_.launcherAuditTokenData_.get()), KRSTR("launcherAuditTokenData"));
  coder.encodeObject(rz::object(f_.requestedArchitectures_.get()), KRSTR("requestedArchitectures"));
  coder.encodeBool(f_.inheritCurrentEnvironment_, KRSTR("inheritCurrentEnvironment"));
  coder.encodeObject(rz::object(f_.overriddenSpawnConstraints_.get()), KRSTR("overriddenSpawnConstraints"));
  coder.encodeObject(rz::object(f_.spawnConstraints_.get()), KRSTR("spawnConstraints"));
  coder.encodeObject(rz::object(f_.templateApplicationBundleURL_.get()), KRSTR("templateApplicationBundleURL"));
  coder.encodeObject(rz::object(f_.creationDictionary_.get()), KRSTR("_creationDictionary"));
}

kr::Ref<const _QBOpen2Options> _QBOpen2Options::initWithCoder(RZCoder& coder) {
  kr::Ref<_QBOpen2Options> o = init();
  Fields& f = o->f_;
  const KRSetRef plist = ZRZGetPropertyListClasses();
  f.preferRunningInstance_ = static_cast<uint8_t>(coder.decodeIntegerForKey(KRSTR("preferRunningInstance")));
  f.allowErrorUI_ = coder.decodeBoolForKey(KRSTR("allowErrorUI"));
  f.launchReason_ = decoded<KRStringRef>(coder, RZClass::string(), KRSTR("launchReason"));
  f.launchInfo_ = dictionaryOnly(
      qb_decodeDictionaryWithKeysOfClass(coder, RZClass::string(), plist, KRSTR("launchInfo")));
  f.referrerURL_ = decoded<KRURLRef>(coder, RZClass::url(), KRSTR("referrerURL"));
  f.requiresUniversalLinks_ = coder.decodeBoolForKey(KRSTR("requiresUniversalLinks"));
  f.userInfo_ = qb_decodeObjectOfClasses(coder, plist, KRSTR("userInfo"));
  f.overrideBackgroundPriorityName_ = decoded<KRStringRef>(coder, RZClass::string(), KRSTR("overriddenBackgroundPriority"));
  f.overrideApplicationType_ = decoded<KRStringRef>(coder, RZClass::string(), KRSTR("overrideApplicationType"));
  f.stdInPath_ = decoded<KRURLRef>(coder, RZClass::url(), KRSTR("stdInPath"));
  f.stdOutPath_ = decoded<KRURLRef>(coder, RZClass::url(), KRSTR("stdOutPath"));
  f.stdErrPath_ = decoded<KRURLRef>(coder, RZClass::url(), KRSTR("stdErrPath"));
  f.skipWaitForCheckIn_ = coder.decodeBoolForKey(KRSTR("skipWaitForCheckIn"));
  f.launchWhenThisProcessExits_ = coder.decodeBoolForKey(KRSTR("launchWhenThisProcessExits"));
  f.notRelaunchedForTAL_ = coder.decodeBoolForKey(KRSTR("notRelaunchedForTAL"));
  f.launchOutOfProcess_ = coder.decodeBoolForKey(KRSTR("launchOutOfProcess"));
  kr::Ref<KRDataRef> token = decoded<KRDataRef>(coder, RZClass::data(), KRSTR("launcherAuditTokenData"));
  if (token && KRDataGetLength(token.get()) == KRIndex(kTokenSize)) f.launcherAuditTokenData_ = token;
  f.requestedArchitectures_ = kr::Ref<KRArrayRef>(rz::handle<KRArrayRef>(
      qb_decodeArrayWithValuesOfClass(coder, QBSliceInfo::staticClass(), KRSTR("requestedArchitectures")).get()));
  f.inheritCurrentEnvironment_ = coder.decodeBoolForKey(KRSTR("inheritCurrentEnvironment"));
  // The constraint fields and the creation dictionary are read as
  // dictionaries downstream; another property-list value counts as absent.
  f.overriddenSpawnConstraints_ = dictionaryOnly(qb_decodeObjectOfClasses(coder, plist, KRSTR("overriddenSpawnConstraints")));
  f.spawnConstraints_ = dictionaryOnly(qb_decodeObjectOfClasses(coder, plist, KRSTR("spawnConstraints")));
  f.templateApplicationBundleURL_ = decoded<KRURLRef>(coder, RZClass::url(), KRSTR("templateApplicationBundleURL"));
  f.creationDictionary_ =
      dictionaryOnly(qb_decodeObjectOfClasses(coder, creationDictionaryClasses(), KRSTR("_creationDictionary")));
  if (coder.error()) return nullptr;
  return o;
}

kr::Ref<_QBOpen2Options> _QBOpen2Options::copyOptions() const {
  kr::Ref<_QBOpen2Options> o = init();
  o->f_ = f_;
  return o;
}

// ---- Description ------------------------------------------------------------

KRStringRef _QBOpen2Options::copyDescription() const {
  std::string text = "QBOpen2Options(";
  // "<label><the value's description><tail>" when the value is set.
  const auto part = [&text](const char* label, const kr::Object* value, const char* tail = " ") {
    if (!value) return;
    text += label;
    text += kr::utf8(rz::description(value).get());
    text += tail;
  };
  char buffer[192];
  switch (f_.preferRunningInstance_) {
    case 0: text += "spawnNew "; break;
    case 1: text += "preferRunning "; break;
    case 2: text += "preferIdentical "; break;
    default:
      std::snprintf(buffer, sizeof buffer, "runningInstance:%d ", int(f_.preferRunningInstance_));
      text += buffer;
  }
  part("asType:", rz::object(f_.overrideApplicationType_.get()));
  if (f_.referrerURL_) text += "referrerURL ";
  part("launchReason:", rz::object(f_.launchReason_.get()));
  if (f_.allowErrorUI_) text += "allowErrorUI ";
  if (f_.requiresUniversalLinks_) text += "requireUL ";
  if (f_.skipWaitForCheckIn_) text += "skipWaitForCheckin ";
  if (f_.launchWhenThisProcessExits_) text += "launchWhenThisProcessExits ";
  if (f_.notRelaunchedForTAL_) text += "notRelaunchedForTAL";
  if (f_.launchUID_) {
    int64_t uid = 0;
    KRNumberGetValue(f_.launchUID_.get(), kKRNumberSInt64Type, &uid);
    buffer[0] = 0;
    if (uid != int64_t(::geteuid())) std::snprintf(buffer, sizeof buffer, "/euid=%d ", int(::geteuid()));
    part("launchUID:", rz::object(f_.launchUID_.get()), buffer[0] ? buffer : " ");
  }
  part("launchSession:", rz::object(f_.launchSessionID_.get()));
  part("bgPriority:", rz::object(f_.overrideBackgroundPriorityName_.get()));
  if (f_.captureDiagnostics_) text += "captureDiagnostics ";
  if (f_.launchOutOfProcess_) text += "outOfProcessLaunch ";
  if (!f_.inheritCurrentEnvironment_) text += "dontInheritEnv ";
  if (const std::optional<audit_token_t> t = launcherAuditToken()) {
    std::snprintf(buffer, sizeof buffer, "launcherAuditToken=[pid:%d/%d uid:%d/%d/%d gid:%d/%d %d]",
                  audit_token_to_pid(*t), audit_token_to_pidversion(*t), int(audit_token_to_euid(*t)),
                  int(audit_token_to_ruid(*t)), int(audit_token_to_auid(*t)), int(audit_token_to_egid(*t)),
                  int(audit_token_to_rgid(*t)), int(audit_token_to_asid(*t)));
    text += buffer;
  }
  if (f_.stdInPath_ || f_.stdOutPath_ || f_.stdErrPath_) {
    text += "withStd";
    if (f_.stdInPath_) text += "In";
    if (f_.stdOutPath_) text += "Out";
    if (f_.stdErrPath_) text += "Err";
  }
  if (f_.launchInfo_) text += "launchInfo ";
  if (f_.userInfo_) text += "userInfo ";
  if (f_.overriddenSpawnConstraints_)
    text += "overriddenSpawnConstraints ";
  else if (f_.spawnConstraints_)
    text += "additionalSpawnConstraint ";
  part("templateApplicationBundleURL=", rz::object(f_.templateApplicationBundleURL_.get()), "");
  text += ")";
  return kr::makeString(text).leak();
}
