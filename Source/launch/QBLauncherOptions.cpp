// QBLauncherOptions.cpp — the launcher of an open or launch and its rights.
#include "Quaybell/launch/QBLauncherOptions.h"

#include <cstring>
#include <string>

#include "Kelvane/KRArray.h"
#include "Kelvane/KRData.h"
#include "Kelvane/KRSet.h"
#include "Kelvane/KRString.h"
#include "Quaybell/base/QBCallerIdentity.h"
#include "Quaybell/base/QBLogging.h"
#include "System/LoaderPlatform.h"

// Describes who asks for an open or launch, by audit token, platform and SDK version, and derives
// which launch settings that launcher may supply. Each right goes through one test: the platform,
// then the sandbox state, then an entitlement of the token. The sandbox answer is looked up on
// demand and cached until setAuditToken brings a different token. Archiving carries the platform,
// the SDK version and the sandbox override but not the token, so a decoded object has none of the
// rights until it is given one.
RZ_REGISTER_CLASS(_QBLauncherOptions, RZObject);

const KRStringRef kQBAllowedToLaunchWithEnvironmentVariablesEntitlement =
    KRSTR("com.orvane.private.quaybell.allowedtolaunchwithenvironmentvariables");
const KRStringRef kQBAllowedToLaunchWithArgumentsEntitlement =
    KRSTR("com.orvane.private.quaybell.allowedtolaunchwitharguments");
const KRStringRef kQBAllowedToLaunchWithSTDIOEntitlement = KRSTR("com.orvane.private.quaybell.allowedtolaunchwithstdio");
const KRStringRef kQBAllowedLaunchEnvironmentVariablesEntitlement =
    KRSTR("com.orvane.quaybell.allowedlaunchenvironmentvariables");

namespace {

const Log::Handle& log() { return *_QBOpenLog(); }

constexpr size_t kTokenSize = sizeof(audit_token_t);
// launcherAuditToken accepts only data of exactly this length, so the stored form is tied to these
// 32 bytes.
static_assert(kTokenSize == 32);

kr::Ref<KRDataRef> dataOfToken(const audit_token_t& token) {
  return kr::adopt(KRDataCreate(nullptr, reinterpret_cast<const uint8_t*>(&token), KRIndex(kTokenSize)));
}

}  // namespace

kr::Ref<_QBLauncherOptions> _QBLauncherOptions::init() { return kr::adopt(new _QBLauncherOptions()); }

kr::Ref<_QBLauncherOptions> _QBLauncherOptions::initWithSelf() {
  kr::Ref<_QBLauncherOptions> options = init();
  if (const audit_token_t* token = _QBGetAuditTokenForSelf()) options->tokenData_ = dataOfToken(*token);
  options->platform_ = dyld_get_active_platform();
  // Executables of this platform carry no version records for the loader to
  // list, so the SDK version stays 0.
  return options;
}

// A record matched only by phoneOnDesktop is a fallback: the loop goes on after it, and a later
// match overwrites it. An exact match ends the search. With HaldenOS active, a WenOS record of 5
// followed by a HaldenOS record of 7 gives 5, then 7, and stops; the WenOS record alone gives 5,
// and no match gives 0.
uint32_t _QBLauncherOptions::sdkVersionForRecords(uint32_t active, std::span<const VersionRecord> records) {
  uint32_t sdk = 0;
  for (const VersionRecord& r : records) {
    const bool exact = r.platform == active || dyld_get_base_platform(r.platform) == active;
    const bool phoneOnDesktop = (r.platform == kLoaderPlatformWenOS || r.platform == kLoaderPlatformHaldenTressel) &&
                                active == kLoaderPlatformHaldenOS;
    if (exact || phoneOnDesktop) sdk = r.sdkVersion;
    if (exact) break;
  }
  return sdk;
}

std::optional<audit_token_t> _QBLauncherOptions::launcherAuditToken() const {
  if (!tokenData_ || KRDataGetLength(tokenData_.get()) != KRIndex(kTokenSize)) return std::nullopt;
  audit_token_t token;
  // Copied bytewise because the data's pointer need not be aligned for the struct.
  std::memcpy(&token, KRDataGetBytePtr(tokenData_.get()), kTokenSize);
  return token;
}

pid_t _QBLauncherOptions::launcherPID() const {
  const std::optional<audit_token_t> token = launcherAuditToken();
  return token ? audit_token_to_pid(*token) : -1;
}

void _QBLauncherOptions::setAuditToken(const audit_token_t& token) {
  const std::optional<audit_token_t> current = launcherAuditToken();
  // Setting the same token again keeps the cached sandbox answer. A different one must clear it,
  // or launcherInSandbox would go on answering for the former launcher.
  if (current && std::memcmp(&*current, &token, kTokenSize) == 0) return;
  tokenData_ = dataOfToken(token);
  inSandboxChecked_ = false;
}

bool _QBLauncherOptions::launcherInSandbox() const {
  if (inSandboxChecked_) return inSandbox_;
  if (treatedAsSandboxed_) return true;
  const std::optional<audit_token_t> token = launcherAuditToken();
  // Without a token the launcher counts as sandboxed, the stricter reading. That answer is not
  // cached, so a token set later still gets its own lookup.
  if (!token) return true;
  Boolean sandboxed = false;
  _QBIsAuditTokenSandboxed(&*token, &sandboxed, nullptr);
  inSandbox_ = sandboxed;
  inSandboxChecked_ = true;
  return inSandbox_;
}

// A launcher outside the sandbox passes without the entitlement. With no token, launcherInSandbox
// says true and the token test below then fails, so the answer is false. On platforms other than
// these two it is false before any lookup.
bool _QBLauncherOptions::allowedBy(KRStringRef entitlement) const {
  if (platform_ != kLoaderPlatformHaldenOS && platform_ != kLoaderPlatformHaldenTressel) return false;
  if (!launcherInSandbox()) return true;
  const std::optional<audit_token_t> token = launcherAuditToken();
  return token && _QBCheckEntitlementForAuditToken(&*token, entitlement);
}

bool _QBLauncherOptions::allowedToLaunchWithEnvironmentVariables() const {
  const bool allowed = allowedBy(kQBAllowedToLaunchWithEnvironmentVariablesEntitlement);
  // An allowed launcher in a sandbox can only have passed by its entitlement, and that is the case
  // logged.
  if (allowed && launcherInSandbox())
    QB_LOG_DEBUG(log(), "LAUNCH: Allowing entitled sandboxed client %{public}d to set environment variables.",
                 launcherPID());
  return allowed;
}

bool _QBLauncherOptions::allowedToLaunchWithArguments() const {
  const bool allowed = allowedBy(kQBAllowedToLaunchWithArgumentsEntitlement);
  if (allowed && launcherInSandbox())
    QB_LOG_DEBUG(log(), "LAUNCH: Allowing entitled sandboxed client %{public}d to set launch arguments.", launcherPID());
  return allowed;
}

bool _QBLauncherOptions::allowedToLaunchWithSTDIO() const {
  const bool allowed = allowedBy(kQBAllowedToLaunchWithSTDIOEntitlement);
  if (allowed && launcherInSandbox())
    QB_LOG_DEBUG(log(), "LAUNCH: Allowing entitled sandboxed client %{public}d to set launch stdio.", launcherPID());
  return allowed;
}

// The caller owns the result. A list in the entitlement wins even over the general right, and its
// members that are not strings are dropped. Without a list, a launcher with the general right gets
// null and one without it gets an empty set, so callers must keep the two apart.
KRSetRef _QBLauncherOptions::permissibleEnvironmentVariables() const {
  const std::optional<audit_token_t> token = launcherAuditToken();
  const kr::Ref<KRArrayRef> names =
      token ? kr::adopt(_QBCopyArrayFromEntitlementForAuditToken(&*token, kQBAllowedLaunchEnvironmentVariablesEntitlement))
            : nullptr;
  if (!names) {
    if (allowedToLaunchWithEnvironmentVariables()) return nullptr;
    return KRSetCreate(nullptr, nullptr, 0, &kKRTypeSetCallBacks);
  }
  KRMutableSetRef set = KRSetCreateMutable(nullptr, 0, &kKRTypeSetCallBacks);
  for (KRIndex i = 0; i < KRArrayGetCount(names.get()); ++i) {
    const auto value = static_cast<KRTypeRef>(KRArrayGetValueAtIndex(names.get(), i));
    if (value && KRGetTypeID(value) == KRStringGetTypeID()) KRSetAddValue(set, value);
  }
  return set;
}

void _QBLauncherOptions::encodeWithCoder(RZCoder& coder) const {
  coder.encodeInt32(static_cast<int32_t>(platform_), KRSTR("platform"));
  coder.encodeInt32(static_cast<int32_t>(sdkVersion_), KRSTR("sdk"));
  // Written only when set, so initWithCoder relies on a missing key decoding as false.
  if (treatedAsSandboxed_) coder.encodeBool(true, KRSTR("launcherShouldBeTreatedAsIfInSandbox"));
}

kr::Ref<const _QBLauncherOptions> _QBLauncherOptions::initWithCoder(RZCoder& coder) {
  kr::Ref<_QBLauncherOptions> options = init();
  options->platform_ = static_cast<uint32_t>(coder.decodeInt32ForKey(KRSTR("platform")));
  options->sdkVersion_ = static_cast<uint32_t>(coder.decodeInt32ForKey(KRSTR("sdk")));
  options->treatedAsSandboxed_ = coder.decodeBoolForKey(KRSTR("launcherShouldBeTreatedAsIfInSandbox"));
  return options;
}

// The cached sandbox answer is left behind, so the copy looks it up again from the token it
// shares.
kr::Ref<const RZObject> _QBLauncherOptions::copy() const {
  kr::Ref<_QBLauncherOptions> options = init();
  options->tokenData_ = tokenData_;
  options->platform_ = platform_;
  options->sdkVersion_ = sdkVersion_;
  options->treatedAsSandboxed_ = treatedAsSandboxed_;
  return options;
}

KRStringRef _QBLauncherOptions::copyDescription() const {
  std::string text = "launcher:(";
  char buffer[160];
  if (const std::optional<audit_token_t> t = launcherAuditToken()) {
    std::snprintf(buffer, sizeof buffer, "[pid=%d/%d uid=%d/%d/%d %d/%d %d] ", audit_token_to_pid(*t),
                  audit_token_to_pidversion(*t), int(audit_token_to_euid(*t)), int(audit_token_to_ruid(*t)),
                  int(audit_token_to_auid(*t)), int(audit_token_to_egid(*t)), int(audit_token_to_rgid(*t)),
                  int(audit_token_to_asid(*t)));
    text += buffer;
  }
  std::snprintf(buffer, sizeof buffer, "platform=%X sdkVersion=%X", platform_, sdkVersion_);
  text += buffer;
  if (launcherInSandbox()) text += " inSandbox";
  if (treatedAsSandboxed_) text += "(overridden)";
  if (allowedToLaunchWithEnvironmentVariables()) text += " canSetEnv";
  if (allowedToLaunchWithArguments()) text += " canSetArgs";
  text += ")";
  return kr::makeString(text).leak();
}
