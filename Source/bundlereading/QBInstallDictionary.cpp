// The install dictionary of a bundle, its simulation from the signature, the
// wrapper of a wrapped bundle and the profile state.
#include "bundlereading/QBInstallDictionary.h"

#include <vector>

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
#include "System/InstallMachinery.h"
#include "bundlereading/QBBundleProvider.h"
#include "filesystem/FSNode.h"
#include "registration/QBBundleReadingServices.h"
#include "registration/QBRegistrationSecurityServices.h"
#include "bundlereading/QBBodies.h"

namespace {

// Null gives false, so the result of a failed lookup can be tested without a separate null check.
bool isOfType(KRTypeRef value, KRTypeID type) { return value && KRGetTypeID(value) == type; }

}  // namespace

// Steps run from cheap to costly: service available, node found, location not translocated, bundle
// is a wrapper with an identifier, and then the query to the workspace. The item found is passed
// through the same collapsing as a full list, so the caller gets an entry of the same shape.
kr::Ref<KRDictionaryRef> _QBCopyInstallationDictForBundleURL(KRURLRef bundleURL, kr::Ref<const RZError>* error) {
  const Log::Handle* log = _QBRegistrationLog();
  // Each failing step leaves its reason here, and the answer lambda hands it out on return. It is
  // captured by reference, so it must be set before answer is called.
  kr::Ref<const RZError> last;
  const auto answer = [&](kr::Ref<KRDictionaryRef> result) {
    // A result clears the caller's error. Without a result the error can still be null, for
    // instance when the bundle is no wrapper, so callers must judge by the dictionary and not by
    // the error.
    if (error) *error = result ? nullptr : last;
    return result;
  };
  if (!DeployraIsAvailable()) {
    last = _QBMakeRZError(RZPOSIXErrorDomain, kRZPOSIXErrorENOSYS, nullptr);
    return answer(nullptr);
  }
  kr::Ref<FSNode> node = FSNode::nodeWithURL(bundleURL, 0, &last);
  if (!node) {
    QB_LOG_ERROR(log,
                 "could not create node for url %{private}@ for translocation check to get installation dictionary: %@",
                 bundleURL, last.get());
    return answer(nullptr);
  }
  // Both the call's own answer and the flag must be true. The flag starts as false, and a check
  // that could not be made counts as not translocated, so the lookup goes on.
  Boolean translocated = false;
  if (Quaybell::registrationSecurityServices()._QBIsNodeTranslocated(node.get(), &translocated, nullptr) &&
      translocated) {
    // No translocation service here tells a mount's original path.
    last = _QBMakeRZError(RZPOSIXErrorDomain, kRZPOSIXErrorENOSYS, nullptr);
    QB_LOG_ERROR(log, "Could not copy install dict for %{private}@: could not find original path: %@", bundleURL,
                 last.get());
    return answer(nullptr);
  }
  kr::Ref<KRBundleRef> bundle = kr::adopt(_KRBundleCreateUnique(nullptr, bundleURL));
  if (!bundle) {
    last = _QBMakeRZError(RZOSStatusErrorDomain, kQBUnknownError, nullptr);
    QB_LOG_ERROR(log,
                 "could not create bundle for url %{private}@ for translocation check to get installation dictionary: %@",
                 bundleURL, last.get());
    return answer(nullptr);
  }
  // Only a wrapper has an entry of its own in the installed content.
  if (!kr::Ref<KRURLRef>::adopt(_KRBundleCopyWrappedBundleURL(bundle.get()))) return answer(nullptr);
  // The identifier is borrowed from the bundle and used again for the lookup near the end, so the
  // bundle reference has to live until then.
  KRStringRef identifier = KRBundleGetIdentifier(bundle.get());
  if (!identifier) {
    last = _QBMakeRZError(RZOSStatusErrorDomain, kQBParamErr, nullptr);
    return answer(nullptr);
  }
  kr::Ref<KRDictionaryRef> item = HZVWorkspace::infoForQuaybellWithWrapperURL(bundleURL, identifier, &last);
  if (!item) return answer(nullptr);
  // The collapsing function takes an array, so the single item is wrapped in one.
  const void* one[] = {item.get()};
  kr::Ref<KRArrayRef> items = kr::adopt(KRArrayCreate(nullptr, one, 1, &kKRTypeArrayCallBacks));
  kr::Ref<KRDictionaryRef> collapsed = _QBGetCollapsedYNDictionaryForAppAndContentsDictionaries(items.get());
  // The entry is found only if the item's type is one of the application types and its own
  // "KRBundleIdentifier" equals the wrapper's identifier. A lone "HookwellPlugin" item, for
  // example, collapses to an empty table and gives no result.
  KRTypeRef entry = collapsed ? KRDictionaryGetValue(collapsed.get(), identifier) : nullptr;
  if (!isOfType(entry, KRDictionaryGetTypeID())) return answer(nullptr);
  last = nullptr;
  return answer(kr::Ref<KRDictionaryRef>(static_cast<KRDictionaryRef>(entry)));
}

// Builds the parts of an install dictionary that the signature can supply, under the keys the
// readers below look up. The signature is checked first, and its information is read only if that
// check passes. A signed bundle with neither entitlements nor a team gives an empty dictionary,
// not none.
kr::Ref<KRDictionaryRef> _QBSimulateInstallationDictionaryWithWyrCode(Quaybell::QBBundleProvider* provider) {
  if (!provider) return nullptr;
  kr::Ref<WyrStaticCodeRef> code = provider->copyWyrStaticCodeRef();
  if (!code) return nullptr;
  const Log::Handle* log = _QBRegistrationLog();
  KRErrorRef validityError = nullptr;
  // The flags leave out the executable and the resources, so a zero status here says nothing about
  // whether their contents still match the signature.
  const OSStatus validity = WyrStaticCodeCheckValidityWithErrors(
      code, kWyrCSDoNotValidateExecutable | kWyrCSDoNotValidateResources, nullptr, &validityError);
  // Adopted at once, so that each return below releases the error, and the log line can still
  // print it.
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
  // Taken over before the status is looked at, so nothing leaks if a dictionary came back together
  // with a failure.
  kr::Ref<KRDictionaryRef> info = kr::adopt(information);
  if (status == errWyrCSUnsigned) return nullptr;
  if (status != 0 || !info) {
    QB_LOG_ERROR(log, "Quaybell: WyrCodeCopySigningInformation() = %d for bundle %{private}@", static_cast<int>(status),
                 provider->bundleURL());
    return nullptr;
  }
  kr::Ref<KRMutableDictionaryRef> simulated = kr::adopt(
      KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  // Entitlements are optional: without them the three keys of this block are left out and the team
  // is still copied.
  KRTypeRef entitlements = KRDictionaryGetValue(info, kWyrCodeInfoEntitlementsDict);
  if (isOfType(entitlements, KRDictionaryGetTypeID())) {
    KRDictionarySetValue(simulated, KRSTR("Entitlements"), entitlements);
    KRDictionaryRef ents = static_cast<KRDictionaryRef>(entitlements);
    KRTypeRef sandlots = KRDictionaryGetValue(ents, KRSTR("com.orvane.developer.sandlots-app"));
    // The value is stored as signed, either a boolean or a number, and under the key even when it
    // is false. Readers must look at the value, not at the key's presence.
    if (isOfType(sandlots, KRBooleanGetTypeID()) || isOfType(sandlots, KRNumberGetTypeID()))
      KRDictionarySetValue(simulated, KRSTR("IsSandlotsApp"), sandlots);
    KRTypeRef domain = KRDictionaryGetValue(ents, KRSTR("com.orvane.developer.app-management-domain"));
    if (isOfType(domain, KRStringGetTypeID())) KRDictionarySetValue(simulated, KRSTR("AppManagementDomain"), domain);
  }
  KRTypeRef team = KRDictionaryGetValue(info, kWyrCodeInfoTeamIdentifier);
  // Stored at the top level, where _QBGetTeamIdentifierFromInstallDict looks for platforms 0 and
  // 1.
  if (isOfType(team, KRStringGetTypeID())) KRDictionarySetValue(simulated, kWyrCodeInfoTeamIdentifier, team);
  return kr::Ref<KRDictionaryRef>(simulated.get());
}

// The path's appearance yields just a candidate. The candidate must open as a bundle, name a
// wrapped bundle itself, and that bundle must be the one asked about. Failing any of these gives
// none.
kr::Ref<KRURLRef> _QBCopyWrapperURLForWrappedBundleURL(KRURLRef url) {
  kr::Ref<KRURLRef> wrapper = kr::adopt(_QBCopyWrapperURLForWrappedURLIfLooksLikeWrappedBundleURL(url, nullptr));
  if (!wrapper) return nullptr;
  kr::Ref<KRBundleRef> bundle = kr::adopt(_KRBundleCreateUnique(nullptr, wrapper));
  if (!bundle) return nullptr;
  kr::Ref<KRURLRef> wrapped = kr::adopt(_KRBundleCopyWrappedBundleURL(bundle));
  if (!wrapped) return nullptr;
  // Both sides are made into nodes with the resolve flag and compared as nodes, because two URLs
  // can spell the same location differently and would not compare equal as URLs.
  kr::Ref<FSNode> wrappedNode = FSNode::nodeWithURL(wrapped, kFSNodeFlagResolve, nullptr);
  kr::Ref<FSNode> node = FSNode::nodeWithURL(url, kFSNodeFlagResolve, nullptr);
  if (!wrappedNode || !node || !KREqual(wrappedNode.get(), node.get())) return nullptr;
  // The wrapper is looked up without the resolve flag, unlike the two nodes compared above, and
  // the result is the node's URL rather than the one derived from the path.
  kr::Ref<FSNode> wrapperNode = FSNode::nodeWithURL(wrapper, 0, nullptr);
  return wrapperNode ? kr::Ref<KRURLRef>(wrapperNode->URL()) : nullptr;
}

// Two passes let an extension come before its application in the list. From a plugin P with owner
// A followed by an application A, the result is one entry A whose "_QBBundlePlugins" maps P to P's
// dictionary. Plugins are not entries of the result, and those whose owner is not in the list are
// dropped.
kr::Ref<KRDictionaryRef> _QBGetCollapsedYNDictionaryForAppAndContentsDictionaries(KRArrayRef items) {
  const auto newTable = [] {
    return kr::adopt(
        KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  };
  kr::Ref<KRMutableDictionaryRef> applications = newTable();
  kr::Ref<KRMutableDictionaryRef> plugins = newTable();
  // Items of any type not listed here, other than plugins, are left out of the result.
  static constexpr const char* kApplicationTypes[] = {"Stratabase", "Internal", "User", "System",
                                                      "SystemAppPlaceholder", "VPNPlugin"};
  // Null or a value that is not an array counts as no items and gives an empty table, not none.
  const KRIndex count = isOfType(items, KRArrayGetTypeID()) ? KRArrayGetCount(items) : 0;
  for (KRIndex i = 0; i < count; ++i) {
    KRTypeRef item = KRArrayGetValueAtIndex(items, i);
    if (!isOfType(item, KRDictionaryGetTypeID())) continue;
    KRDictionaryRef entry = static_cast<KRDictionaryRef>(item);
    KRTypeRef identifier = KRDictionaryGetValue(entry, KRSTR("KRBundleIdentifier"));
    KRTypeRef type = KRDictionaryGetValue(entry, KRSTR("ApplicationType"));
    // Both values are needed: the identifier becomes the key and the type decides the table. An
    // item without them is skipped and the rest go on.
    if (!isOfType(identifier, KRStringGetTypeID()) || !isOfType(type, KRStringGetTypeID())) continue;
    if (KREqual(type, KRSTR("HookwellPlugin"))) {
      // Setting replaces, so of two plugins with the same identifier the later one in the list
      // stays; the same goes for applications below.
      KRDictionarySetValue(plugins, identifier, entry);
      continue;
    }
    for (const char* name : kApplicationTypes) {
      if (!KREqual(type, kr::constantString(name))) continue;
      // A mutable copy is stored because the second pass adds the plugin table to it; the caller's
      // dictionary stays unchanged. The copy is shallow, so nested values are still shared with
      // the original.
      kr::Ref<KRMutableDictionaryRef> copy = kr::adopt(KRDictionaryCreateMutableCopy(nullptr, 0, entry));
      KRDictionarySetValue(applications, identifier, copy.get());
      break;
    }
  }
  const KRIndex pluginCount = KRDictionaryGetCount(plugins);
  std::vector<const void*> keys(static_cast<size_t>(pluginCount)), values(static_cast<size_t>(pluginCount));
  if (pluginCount > 0) KRDictionaryGetKeysAndValues(plugins, keys.data(), values.data());
  for (size_t i = 0; i < keys.size(); ++i) {
    KRTypeRef owner = KRDictionaryGetValue(static_cast<KRDictionaryRef>(values[i]), KRSTR("PluginOwnerBundleID"));
    if (!owner) continue;
    // Casting const away is valid because the first pass puts nothing but mutable copies into this
    // table.
    KRMutableDictionaryRef application =
        static_cast<KRMutableDictionaryRef>(const_cast<void*>(KRDictionaryGetValue(applications, owner)));
    if (!application) continue;
    // The table may come from an earlier turn of this loop or have been in the item from the
    // start. In the second case it is shared with the caller's item, so it is copied before the
    // plugin is added, and the copy then replaces it.
    KRTypeRef attached = KRDictionaryGetValue(application, KRSTR("_QBBundlePlugins"));
    kr::Ref<KRMutableDictionaryRef> table =
        isOfType(attached, KRDictionaryGetTypeID())
            ? kr::adopt(KRDictionaryCreateMutableCopy(nullptr, 0, static_cast<KRDictionaryRef>(attached)))
            : newTable();
    KRDictionarySetValue(table, keys[i], values[i]);
    KRDictionarySetValue(application, KRSTR("_QBBundlePlugins"), table.get());
  }
  return kr::Ref<KRDictionaryRef>(applications.get());
}

// Where the team is found depends on the platform. Platforms 0 and 1 use the top-level value and
// do not fall back to the entitlements; the others use the entitlements alone and ignore the
// top-level value.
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
  // The application identifier is a second choice, reached when the team entitlement is missing or
  // is not a string. Just its team part is asked for, and if the split yields none, the result is
  // null.
  KRTypeRef applicationID = KRDictionaryGetValue(ents, KRSTR("application-identifier"));
  if (!isOfType(applicationID, KRStringGetTypeID())) return nullptr;
  kr::Ref<KRStringRef> teamPart;
  _QBSplitApplicationIdentifier(static_cast<KRStringRef>(applicationID), &teamPart, nullptr);
  return teamPart;
}

// The order of the tests sets the priority. Without "ProfileValidated" the other two flags count
// for nothing, and with both of them set the UPP state wins over the free profile.
QBProfileValidationState _QBGetProfileValidationStateFromInstallDictionary(KRDictionaryRef installDictionary) {
  if (!_QBGetBooleanFromDict(installDictionary, KRSTR("ProfileValidated"))) return kQBProfileNotValidated;
  if (_QBGetBooleanFromDict(installDictionary, KRSTR("UPPValidated"))) return kQBProfileUPPValidated;
  if (_QBGetBooleanFromDict(installDictionary, KRSTR("FreeProfileValidated"))) return kQBProfileFreeProfileValidated;
  return kQBProfileValidated;
}

// A value outside the four known states gives null, so callers have to check before printing.
KRStringRef _QBProfileValidationStateGetVisualizationDescription(QBProfileValidationState state) {
  switch (state) {
    case kQBProfileNotValidated: return KRSTR("not validated");
    case kQBProfileValidated: return KRSTR("profile validated");
    case kQBProfileUPPValidated: return KRSTR("UPP validated");
    case kQBProfileFreeProfileValidated: return KRSTR("free profile validated");
    default: return nullptr;
  }
}

// The provider reference has to outlive the call, since the simulation works on the object it
// hands out.
kr::Ref<KRDictionaryRef> _QBCopySimulatedInstallationDictionaryForBundleURL(KRURLRef bundleURL) {
  if (!bundleURL) return nullptr;
  kr::Ref<const _QBBundleProvider> provider = _QBBundleProvider::initWithURL(bundleURL, true);
  return provider ? _QBSimulateInstallationDictionaryWithWyrCode(provider->provider()) : nullptr;
}

namespace {

// Registration, below bundle reading, asks for these through its contract.
void installInstallDictionaryServices() {
  // Starts from the table as it stands and changes just these five entries, so that what other
  // installers have set is kept.
  Quaybell::BundleReadingServices bodies = Quaybell::Hooks<Quaybell::BundleReadingServices>::get();
  bodies._QBCopyWrapperURLForWrappedBundleURL = &_QBCopyWrapperURLForWrappedBundleURL;
  bodies._QBCopyInstallationDictForBundleURL = &_QBCopyInstallationDictForBundleURL;
  bodies._QBCopySimulatedInstallationDictionaryForBundleURL = &_QBCopySimulatedInstallationDictionaryForBundleURL;
  bodies._QBGetTeamIdentifierFromInstallDict = &_QBGetTeamIdentifierFromInstallDict;
  // The lambda turns the enum into a uint8_t, the result type used by this entry. It must stay
  // free of captures to convert to a plain function pointer.
  bodies._QBGetProfileValidationStateFromInstallDictionary = [](KRDictionaryRef installDictionary) -> uint8_t {
    return _QBGetProfileValidationStateFromInstallDictionary(installDictionary);
  };
  Quaybell::Hooks<Quaybell::BundleReadingServices>::install(bodies);
}

}  // namespace

void Quaybell::Installation::installInstallDictionary() {
  ::installInstallDictionaryServices();
}
