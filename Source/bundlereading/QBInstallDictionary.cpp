// The install dictionary of a bundle, its simulation from the signature, the
// wrapper of a wrapped bundle and the profile state.
#include "bundlereading/QBInstallDictionary.h"

#include "Kelvane/KRBundle.h"
#include "Kelvane/KRNumber.h"
#include "Log/Log.h"
#include "Ostrabase/RZPOSIXError.h"
#include "Quaybell/base/KRValueReaders.h"
#include "Quaybell/base/QBCallerIdentity.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/base/QBUtils.h"
#include "Security/WyrStaticCode.h"
#include "bundlereading/QBBundleProvider.h"
#include "filesystem/FSNode.h"

namespace {

bool isOfType(KRTypeRef value, KRTypeID type) { return value && KRGetTypeID(value) == type; }

}  // namespace

kr::Ref<KRDictionaryRef> _QBCopyInstallationDictForBundleURL(KRURLRef, kr::Ref<const RZError>* error) {
  // The install machinery's installed-content library is the first thing
  // asked for; until this platform has one, nothing can be answered.
  if (error) *error = _QBMakeRZError(RZPOSIXErrorDomain, kRZPOSIXErrorENOSYS, nullptr);
  return nullptr;
}

kr::Ref<KRDictionaryRef> _QBSimulateInstallationDictionaryWithWyrCode(Quaybell::QBBundleProvider* provider) {
  if (!provider) return nullptr;
  kr::Ref<WyrStaticCodeRef> code = provider->copyWyrStaticCodeRef();
  if (!code) return nullptr;
  const Log::Handle* log = _QBRegistrationLog();
  KRErrorRef validityError = nullptr;
  const OSStatus validity = WyrStaticCodeCheckValidityWithErrors(
      code, kWyrCSDoNotValidateExecutable | kWyrCSDoNotValidateResources, nullptr, &validityError);
  kr::Ref<KRErrorRef> heldError = kr::adopt(validityError);
  // An unsigned bundle simply has no dictionary; only a signature that fails
  // is worth a log line.
  if (validity == errWyrCSUnsigned) return nullptr;
  if (validity != 0) {
    QB_LOG_ERROR(log, "Error %{public}d validating the signing information for %{private}@, error=%{public}@",
                 static_cast<int>(validity), provider->bundleURL(), heldError.get());
    return nullptr;
  }
  KRDictionaryRef information = nullptr;
  const OSStatus status =
      WyrCodeCopySigningInformation(code, kWyrCSSigningInformation | kWyrCSRequirementInformation, &information);
  kr::Ref<KRDictionaryRef> info = kr::adopt(information);
  if (status == errWyrCSUnsigned) return nullptr;
  if (status != 0 || !info) {
    QB_LOG_ERROR(log, "Quaybell: WyrCodeCopySigningInformation() = %d for bundle %{private}@", static_cast<int>(status),
                 provider->bundleURL());
    return nullptr;
  }
  kr::Ref<KRMutableDictionaryRef> simulated = kr::adopt(
      KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  KRTypeRef entitlements = KRDictionaryGetValue(info, kWyrCodeInfoEntitlementsDict);
  if (isOfType(entitlements, KRDictionaryGetTypeID())) {
    KRDictionarySetValue(simulated, KRSTR("Entitlements"), entitlements);
    KRDictionaryRef ents = static_cast<KRDictionaryRef>(entitlements);
    KRTypeRef sandlots = KRDictionaryGetValue(ents, KRSTR("com.orvane.developer.sandlots-app"));
    if (isOfType(sandlots, KRBooleanGetTypeID()) || isOfType(sandlots, KRNumberGetTypeID()))
      KRDictionarySetValue(simulated, KRSTR("IsSandlotsApp"), sandlots);
    KRTypeRef domain = KRDictionaryGetValue(ents, KRSTR("com.orvane.developer.app-management-domain"));
    if (isOfType(domain, KRStringGetTypeID())) KRDictionarySetValue(simulated, KRSTR("AppManagementDomain"), domain);
  }
  KRTypeRef team = KRDictionaryGetValue(info, kWyrCodeInfoTeamIdentifier);
  if (isOfType(team, KRStringGetTypeID())) KRDictionarySetValue(simulated, kWyrCodeInfoTeamIdentifier, team);
  return kr::Ref<KRDictionaryRef>(simulated.get());
}

kr::Ref<KRURLRef> _QBCopyWrapperURLForWrappedBundleURL(KRURLRef url) {
  kr::Ref<KRURLRef> wrapper = kr::adopt(_QBCopyWrapperURLForWrappedURLIfLooksLikeWrappedBundleURL(url, nullptr));
  if (!wrapper) return nullptr;
  kr::Ref<KRBundleRef> bundle = kr::adopt(_KRBundleCreateUnique(nullptr, wrapper));
  if (!bundle) return nullptr;
  kr::Ref<KRURLRef> wrapped = kr::adopt(_KRBundleCopyWrappedBundleURL(bundle));
  if (!wrapped) return nullptr;
  kr::Ref<FSNode> wrappedNode = FSNode::nodeWithURL(wrapped, kFSNodeFlagResolve, nullptr);
  kr::Ref<FSNode> node = FSNode::nodeWithURL(url, kFSNodeFlagResolve, nullptr);
  if (!wrappedNode || !node || !KREqual(wrappedNode.get(), node.get())) return nullptr;
  kr::Ref<FSNode> wrapperNode = FSNode::nodeWithURL(wrapper, 0, nullptr);
  return wrapperNode ? kr::Ref<KRURLRef>(wrapperNode->URL()) : nullptr;
}

kr::Ref<KRStringRef> _QBGetTeamIdentifierFromInstallDict(KRDictionaryRef installDictionary, uint32_t platform) {
  if (!isOfType(installDictionary, KRDictionaryGetTypeID())) return nullptr;
  if (platform == 0 || platform == 1) {
    KRTypeRef team = KRDictionaryGetValue(installDictionary, kWyrCodeInfoTeamIdentifier);
    return isOfType(team, KRStringGetTypeID()) ? kr::Ref<KRStringRef>(static_cast<KRStringRef>(team)) : nullptr;
  }
  KRTypeRef entitlements = KRDictionaryGetValue(installDictionary, KRSTR("Entitlements"));
  if (!isOfType(entitlements, KRDictionaryGetTypeID())) return nullptr;
  KRDictionaryRef ents = static_cast<KRDictionaryRef>(entitlements);
  KRTypeRef team = KRDictionaryGetValue(ents, KRSTR("com.orvane.developer.team-identifier"));
  if (isOfType(team, KRStringGetTypeID())) return kr::Ref<KRStringRef>(static_cast<KRStringRef>(team));
  KRTypeRef applicationID = KRDictionaryGetValue(ents, KRSTR("application-identifier"));
  if (!isOfType(applicationID, KRStringGetTypeID())) return nullptr;
  kr::Ref<KRStringRef> teamPart;
  _QBSplitApplicationIdentifier(static_cast<KRStringRef>(applicationID), &teamPart, nullptr);
  return teamPart;
}

QBProfileValidationState _QBGetProfileValidationStateFromInstallDictionary(KRDictionaryRef installDictionary) {
  if (!_QBGetBooleanFromDict(installDictionary, KRSTR("ProfileValidated"))) return kQBProfileNotValidated;
  if (_QBGetBooleanFromDict(installDictionary, KRSTR("UPPValidated"))) return kQBProfileUPPValidated;
  if (_QBGetBooleanFromDict(installDictionary, KRSTR("FreeProfileValidated"))) return kQBProfileFreeProfileValidated;
  return kQBProfileValidated;
}

KRStringRef _QBProfileValidationStateGetVisualizationDescription(QBProfileValidationState state) {
  switch (state) {
    case kQBProfileNotValidated: return KRSTR("not validated");
    case kQBProfileValidated: return KRSTR("profile validated");
    case kQBProfileUPPValidated: return KRSTR("UPP validated");
    case kQBProfileFreeProfileValidated: return KRSTR("free profile validated");
    default: return nullptr;
  }
}
