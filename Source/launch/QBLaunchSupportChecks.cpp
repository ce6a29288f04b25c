// QBLaunchSupportChecks.cpp — launch support checks.
#include "launch/QBLaunchSupportChecks.h"

#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRString.h"
#include "Quaybell/base/QBCallerIdentity.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/base/QBPlatformQueries.h"
#include "Quaybell/base/QBSliceInfo.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/tables/QBBundleViability.h"
#include "VXStore/VXString.h"
#include "launch/QBLaunchRequest.h"
#include "settings/QBExceptions.h"
#include "bundlereading/QBRegistrationDataServices.h"
#include "launch/QBBodies.h"

namespace {

// Answers yes-or-no questions about whether a bundle may launch here and what this process may
// launch. The minimum-version path goes from bundle data to its identifier and version, then to
// the override flags of the exceptions store, where one bit decides. Missing input passes the
// version checks but gives false for the foreground question. The two process answers are kept in
// function statics, and the installer at the end hands the identifier-level version rule to
// registration through a hook.
const Log::Handle& log() { return *_QBOpenLog(); }

// Holds the family number without the high byte, so compare it only with a masked type: 64-bit
// PowerPC, 0x01000012, also masks to 18.
constexpr int32_t kCPUTypePPC = 18;

}  // namespace

bool _QBAppInfoMeetsMinimumVersionRequirement(KRStringRef bundleIdentifier, QBVersionNumber version) {
  if (!bundleIdentifier) return true;
  const uint32_t flags =
      _QBExceptions::sharedInstance()->launchOverrideFlagsWithBundleIdentifier(bundleIdentifier, version, nullptr);
  // Only this bit matters: flags of 0x81 refuse the version, while 0x01 lets it through.
  return (flags & kQBLaunchOverrideDoesNotMeetMinimumVersion) == 0;
}

bool _QBBundleMeetsMinimumVersionRequirement(_QBDatabase* db, QBBundleID bundleUnitID, const QBBundleData* bundleData) {
  if (!db || !bundleUnitID || !bundleData) return true;
  // The bundle data holds the identifier as a reference into the database's store, so the text has
  // to be copied out of that same database.
  const kr::Ref<KRStringRef> identifier = kr::adopt(_VXStringCopyKRString(db->store(), bundleData->base.exactIdentifier));
  if (!identifier) return true;
  return _QBAppInfoMeetsMinimumVersionRequirement(identifier.get(), bundleData->base.version);
}

bool isForegroundApplication(KRDictionaryRef information) {
  if (!information) return false;
  const auto type = static_cast<KRTypeRef>(KRDictionaryGetValue(information, KRSTR("ApplicationType")));
  // The type check guards the cast, and the comparison is exact: "foreground" in lower case gives
  // false.
  return type && KRGetTypeID(type) == KRStringGetTypeID() && kr::utf8(static_cast<KRStringRef>(type)) == "Foreground";
}

bool isApplicationRequiredVersionAcceptable(const QBBundleData* bundleData, int32_t hostType) {
  if (!bundleData) return true;
  const int32_t host = hostType ? hostType : _QBGetCPUType();
  // Masking off the high byte makes 32-bit and 64-bit ARM one family. This exit comes before the
  // three checks, so such a bundle's version limits are not consulted on other hosts.
  if ((host & 0xFFFFFF) != kQBCPUTypeARM && (bundleData->_bundleFlags & kQBBundleFlagRequiresWenOS)) return true;
  // All three checks run even after one has failed, so the log line can report each result.
  const bool minCheck = _QBBundleDataMinSystemVersionAllowsCurrentSystem(bundleData);
  const bool maxCheck = _QBBundleDataMaxSystemVersionAllowsCurrentSystem(bundleData);
  const bool conditional = _QBBundleDataExecMinOSVersionAllowsCurrentSystem(bundleData);
  const bool acceptable = minCheck && maxCheck && conditional;
  if (!acceptable)
    QB_LOG_DEBUG(log(),
                 "LAUNCH: Application required version does not allow it to run on this system. "
                 "minCheck=%{bool}d/maxCheck=%{bool}d/conditional=%{bool}d",
                 minCheck, maxCheck, conditional);
  return acceptable;
}

QBBundleSliceClassification classifyBundleSlices(QBSliceMask mask) {
  QBBundleSliceClassification c;
  _QBEnumerateSliceMask(mask, [&](uint64_t slice, bool*) {
    // The low 32 bits of a slice are its CPU type; the upper half is dropped, so
    // 0x0000000301000007 gives 0x01000007.
    const int32_t type = static_cast<int32_t>(static_cast<uint32_t>(slice));
    c.hasSlice = true;
    // Leaves only the callback; the walk goes on to the next slice.
    if ((type & 0xFFFFFF) == kCPUTypePPC) return;
    c.allPowerPC = false;
    // Compares the whole type, not the family: x86-64 (0x01000007) clears `allPowerPC` but does
    // not set this flag.
    if (type == kQBCPUTypeX86) c.hasX86Slice = true;
  });
  return c;
}

bool canThisProcessLaunchManagedApplications() {
  // Initialised on the first call, under the language's guarantee for function statics, so
  // concurrent first callers share one lookup. Later calls do not read the entitlement again.
  static const bool answer = [] {
    if (_QBIsAgent()) return true;
    const audit_token_t* token = _QBGetAuditTokenForSelf();
    return token && _QBCheckEntitlementForAuditToken(token, KRSTR("com.orvane.personarchd.persona.fetch"));
  }();
  return answer;
}

bool canThisProcessLaunchContainerizedApplications() {
  static const bool answer = [] {
    if (_QBIsAgent()) return true;
    const audit_token_t* token = _QBGetAuditTokenForSelf();
    if (!token) return false;
    const kr::Ref<KRTypeRef> value =
        kr::adopt(_QBCopyEntitlementValueForAuditToken(token, KRSTR("com.orvane.private.Holdmere.lookup")));
    // The entitlement must be a dictionary; a plain true in its place is refused, because the
    // answer is read from its "appData" entry.
    if (!value || KRGetTypeID(value.get()) != KRDictionaryGetTypeID()) return false;
    return boolValue(static_cast<KRTypeRef>(KRDictionaryGetValue(static_cast<KRDictionaryRef>(value.get()), KRSTR("appData"))),
                     false);
  }();
  return answer;
}

// Registration marks a version the compatibility exceptions refuse
// ("_QBBundleVersionTooLow") by the same rule a launch applies.
void Quaybell::Installation::installLaunchSupportChecks() {
  Quaybell::RegistrationDataServices services;
  // Registration calls through this pointer, so a change to the function's signature must be
  // matched in the hook's member.
  services.appInfoMeetsMinimumVersionRequirement = &_QBAppInfoMeetsMinimumVersionRequirement;
  Quaybell::Hooks<Quaybell::RegistrationDataServices>::install(services);
}
