// The daemon's decision on what a client's registration may ask.
#include "registration/QBRegistrationAccess.h"

#include "Kelvane/KRString.h"
#include "OstrabaseIPC/RZDWQConnection.h"
#include "Quaybell/base/QBCallerIdentity.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/base/QBEntitlementNames.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/registration/QBExtensionPointRegistration.h"
#include "Quaybell/registration/QBRegistrationInfo.h"
#include "Quaybell/registration/QBTrustedPaths.h"
#include "filesystem/FSNode.h"
#include "registration/QBBundleLibraries.h"
#include "registration/QBRegistrationSecurityServices.h"

namespace Quaybell::Registration {

namespace {


// The null test comes first because the type lookup needs a value; an absent key and a value of
// another type both give false.
bool isString(const void* value) { return value && KRGetTypeID(value) == KRStringGetTypeID(); }

// The library form of a system-library registration, made anew from the
// identifier when the identifier's folder is the URL's.
kr::Ref<KRDictionaryRef> libraryDictionary(KRURLRef url, KRDictionaryRef given) {
  // The count must be exactly 1, so a dictionary holding the identifier plus one extra key is
  // turned down whole instead of having the extra key dropped.
  if (KRDictionaryGetCount(given) != 1) return nullptr;
  const void* identifier = KRDictionaryGetValue(given, KRSTR("KRBundleIdentifier"));
  if (!isString(identifier)) return nullptr;
  kr::Ref<KRStringRef> folder = _QBPathForBundleLibraryIdentifier(static_cast<KRStringRef>(identifier));
  // A missing URL leaves the path null, which the next test treats like a folder that was not
  // found.
  kr::Ref<KRStringRef> path = url ? kr::adopt(KRURLCopyFileSystemPath(url, kKRURLPOSIXPathStyle)) : nullptr;
  // The two paths must be equal as strings. A URL for an item below the library's folder does not
  // match, nor does one for its parent.
  if (!folder || !path || !KREqual(folder.get(), path.get())) return nullptr;
  kr::Ref<KRMutableDictionaryRef> made = kr::adopt(KRDictionaryCreateMutable(
      nullptr, 1, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  KRDictionarySetValue(made.get(), KRSTR("KRBundleIdentifier"), identifier);
  // This takes a second reference under the immutable type; the one held by `made` is released on
  // return.
  return kr::Ref<KRDictionaryRef>(made.get());
}

// Whether the bundle's item carries a quarantine record (a record that
// cannot be read, or an item that cannot be reached, counts as one).
bool isQuarantined(KRURLRef url) {
  // Without a URL there is no node, so the answer is true and the trusted bit is not kept on this
  // ground.
  kr::Ref<const RZError> error;
  kr::Ref<FSNode> node = url ? FSNode::nodeWithURL(url, 0, &error) : nullptr;
  if (!node) return true;
  const RegistrationSecurityServices& security = registrationSecurityServices();
  // This exemption is asked before the properties are read, so an exempted item counts as free of
  // quarantine even when its record could not be read.
  if (security._QBIgnoreQuarantine(node.get())) return false;
  Boolean quarantined = true;
  if (security._QBCopyNodeQuarantineProperties(node.get(), &quarantined, nullptr) != 0) return true;
  return quarantined;
}

// Whether the daemon knows the bundle trusted by its signature.
bool isKnownTrusted(KRURLRef url) {
  // The error is not passed on: no answer, or an answer that is not a Boolean, simply counts as
  // not known trusted. Failure therefore never adds the trusted bit.
  kr::Ref<const RZError> error;
  kr::Ref<const kr::Object> answer = registrationSecurityServices()._QBServer_IsURLKnownTrusted(url, &error);
  if (!answer || answer->typeID() != KRBooleanGetTypeID()) return false;
  return KRBooleanGetValue(rz::handle<KRBooleanRef>(answer.get()));
}

// The reason is kept as a bare pointer, so it has to outlive the Admission; the callers here pass
// string literals or the result of accessRefusal, which also returns literals. Options stay 0 and
// the dictionary null.
Admission refused(const char* reason) {
  Admission admission;
  admission.status = kQBUnitNotStoredErr;
  admission.reason = reason;
  return admission;
}

}  // namespace

PeerFacts peerFacts(const RZDWQConnection& peer, uint32_t options, bool hasInstallationDictionary) {
  PeerFacts facts;
  Boolean sandboxed = false, appContainer = false;
  _QBIsDWQConnectionSandboxed(peer.dwqConnection(), &sandboxed, &appContainer);
  facts.sandboxed = sandboxed;
  facts.hasAppContainer = appContainer;
  // Entitlements are read from the peer's verified executable, which costs
  // far more than the request itself: only what the decision needs.
  if (sandboxed || (options & kQBRegisterTrusted))
    facts.mayRegisterTrusted = _QBCheckEntitlementForDWQConnectionQuiet(
        peer.dwqConnection(), kr::constantString(Quaybell::entitlement::kCanRegisterApplicationAsTrusted));
  if ((options & kQBRegisterInstallation) || hasInstallationDictionary)
    facts.mayRegisterInstallations =
        __QBDefaultsGetSharedInstance()->isSystemServer() &&
        _QBCheckYNAllowedSPIForDWQConnection(peer.dwqConnection(), KRSTR("InstallForQuaybell"));
  return facts;
}

const char* accessRefusal(const PeerFacts& peer, KRURLRef url, uint32_t options) {
  if (peer.hasAppContainer) return "the process has an app container";
  if ((options & kQBRegisterInstallation) && !peer.mayRegisterInstallations)
    return "the process may not register installations";
  // Only sandboxed peers are refused here. An unsandboxed peer without the entitlement passes, and
  // keepsTrustedBit later decides whether the bit survives. With no URL the always-trusted
  // exception cannot apply.
  if ((options & kQBRegisterTrusted) && peer.sandboxed && !peer.mayRegisterTrusted &&
      !(url && _QBURLIsAlwaysTrusted(url)))
    return "the process may not register this bundle trusted";
  return nullptr;
}

bool keepsTrustedBit(const PeerFacts& peer, KRURLRef url) {
  // The tests run from cheapest to dearest, and the disk is consulted for quarantine only when
  // neither the entitlement nor the place has settled it.
  return peer.mayRegisterTrusted || (url && _QBURLIsAlwaysTrusted(url)) || !isQuarantined(url);
}

const char* extensionPointRefusal(const RZDWQConnection& peer, KRStringRef identifier) {
  Boolean sandboxed = false, appContainer = false;
  _QBIsDWQConnectionSandboxed(peer.dwqConnection(), &sandboxed, &appContainer);
  if (appContainer) return "the process has an app container";
  if (!_QBMayDeclareExtensionPoint(identifier, false) &&
      !_QBCheckEntitlementForDWQConnectionQuiet(peer.dwqConnection(),
                                                kr::constantString(Quaybell::entitlement::kDefinesExtensionPoint)))
    return "the process may not change a system extension point";
  return nullptr;
}

Admission admitRegistration(const PeerFacts& peer, KRURLRef url, uint32_t action, uint32_t options,
                            KRDictionaryRef installationDictionary) {
  if (const char* reason = accessRefusal(peer, url, options)) return refused(reason);
  if (options & kQBRegisterAnyClass) return refused("a client may not register any bundle class");
  Admission admission;
  if (installationDictionary) {
    // A peer with the installation right has its dictionary kept as sent. For others only the
    // rebuilt library form can fill the field, so a null field afterwards means refusal for both
    // branches.
    if (peer.mayRegisterInstallations)
      admission.installationDictionary = kr::Ref<KRDictionaryRef>(installationDictionary);
    else if (action == kQBRegistrationActionRegisterSystemLibrary)
      admission.installationDictionary = libraryDictionary(url, installationDictionary);
    if (!admission.installationDictionary) return refused("the process may not supply installation data");
  }
  options &= ~kQBRegisterTrustDecided;
  // Losing the trusted bit does not refuse the request; the registration goes on untrusted. This
  // must run before the signature test below, which looks only at bundles still without the bit.
  // For example, a quarantined bundle asking both bits loses kQBRegisterTrusted here and gets it
  // back there if its signature is known trusted.
  if ((options & kQBRegisterTrusted) && !keepsTrustedBit(peer, url)) options &= ~kQBRegisterTrusted;
  if ((options & kQBRegisterAskSignatureTrust) && !(options & kQBRegisterTrusted) && isKnownTrusted(url))
    options |= kQBRegisterTrusted;
  admission.options = options;
  return admission;
}

}  // namespace Quaybell::Registration
