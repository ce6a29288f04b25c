// QBInstallDictionary.h — the install dictionary of a bundle: what the
// install machinery keeps of an installed item (install type, entitlements,
// team, containers, placeholder and downgrade state), or, when it has
// nothing, the few entries that matter simulated from the bundle's verified
// signature; and the provisioning-profile state read from it.
//
// This platform's install machinery is not there yet: asking it answers nil
// with the POSIX error 78 (function not implemented), so registration
// simulates the dictionary. The simulation trusts only what Security
// verified (Security/WyrStaticCode.h): the signature, the executable's bytes
// and the Info.plist are checked whatever the flags say, so a changed
// executable, an unsigned bundle or an invalid signature gives none.
#pragma once

#include "Kelvane/KRArray.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRURL.h"
#include "Ostrabase/RZError.h"

namespace Quaybell {
class QBBundleProvider;
}

// The provisioning-profile state stored in the bundle unit.
typedef uint8_t QBProfileValidationState;
enum : QBProfileValidationState {
  kQBProfileNotValidated = 0,
  kQBProfileValidated = 1,
  kQBProfileUPPValidated = 2,
  kQBProfileFreeProfileValidated = 3,
};

// The install machinery's dictionary for a wrapper bundle: the installed item
// listed at the wrapper's path under the wrapper's identifier, collapsed by
// application type. Nil without error for a bundle that wraps nothing; nil
// with POSIX error 78 without the install machinery, the node's error
// without a node, -10810 when no bundle can be made, -50 for a wrapper
// without an identifier, and the machinery's error (POSIX 2) for a wrapper
// it does not list. (Nothing is translocated on this platform.)
kr::Ref<KRDictionaryRef> _QBCopyInstallationDictForBundleURL(KRURLRef bundleURL, kr::Ref<const RZError>* error);

// The dictionary simulated from the bundle's signature: "Entitlements",
// "IsSandlotsApp", "AppManagementDomain" and the team identifier under
// kWyrCodeInfoTeamIdentifier, each when the signature has it; none without a
// valid signature.
kr::Ref<KRDictionaryRef> _QBSimulateInstallationDictionaryWithWyrCode(Quaybell::QBBundleProvider* provider);

// The same for the bundle at the URL, through a provider that may use the
// cached bundle; none without a URL.
kr::Ref<KRDictionaryRef> _QBCopySimulatedInstallationDictionaryForBundleURL(KRURLRef bundleURL);

// The URL of the wrapper bundle that wraps the bundle at the URL (the
// wrapper's "WrappedBundle" link names that very item), or nil.
kr::Ref<KRURLRef> _QBCopyWrapperURLForWrappedBundleURL(KRURLRef url);

// The install machinery's per-item dictionaries merged into one per
// application, keyed by bundle identifier: applications ("ApplicationType"
// "Stratabase", "Internal", "User", "System", "SystemAppPlaceholder" or
// "VPNPlugin") as mutable copies, each with its plug-ins ("HookwellPlugin"
// items whose "PluginOwnerBundleID" names it) under "_QBBundlePlugins" by
// identifier. A later item of an identifier replaces an earlier one; other
// types, items without a string identifier and plug-ins of unknown owners are
// dropped.
kr::Ref<KRDictionaryRef> _QBGetCollapsedYNDictionaryForAppAndContentsDictionaries(KRArrayRef items);

// The team identifier of an install dictionary (borrowed from it): on the
// desktop platforms 0 and 1 the signature's kWyrCodeInfoTeamIdentifier, on any
// other the entitlements' "com.orvane.developer.team-identifier", else the team
// part of their "application-identifier"; each only when a string, else none.
kr::Ref<KRStringRef> _QBGetTeamIdentifierFromInstallDict(KRDictionaryRef installDictionary, uint32_t platform);

// 0 unless "ProfileValidated" reads true; then 2 with "UPPValidated", else 3
// with "FreeProfileValidated", else 1.
QBProfileValidationState _QBGetProfileValidationStateFromInstallDictionary(KRDictionaryRef installDictionary);
// "not validated", "profile validated", "UPP validated", "free profile
// validated"; NULL above 3.
KRStringRef _QBProfileValidationStateGetVisualizationDescription(QBProfileValidationState state);
