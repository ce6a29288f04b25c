// QBBundleReadingServices.h — what registration asks of bundle reading, whose
// subsystem sits above it and installs these bodies from its QBBodies.h
// (Quaybell::Hooks<BundleReadingServices>::install). Until then each entry
// is absent: no registration data is made and no registration is carried
// out (kHookAbsentStatus), so nothing is ever reported registered.
//
// Entries:
//   _QBCreateRegistrationData (context, request, item URL, installation
//     dictionary or none, child-items out or null) → a new registration
//     dictionary for the item, or none; *childItemsOut receives the URLs of
//     the applications found in the bundle's library folders.
//   _QBServerItemInfoRegistration (context, request, bookmark, registration
//     dictionary, installation dictionary or none, unit out, wrapped-bundle
//     unit out, registered-new out, child-items-trusted out; each out may be
//     null) → OSStatus: the units of one registration written into the
//     context's database (bundles and library items, or one plug-in).
//   _QBServerCreateBundleDataAndRegister (context, request, bookmark, bundle
//     URL, installation dictionary or none, unit out, child-items out or null,
//     child-items-trusted out) → OSStatus: the same in a process without the
//     daemon, making the registration data first.
//   _QBCopyWrapperURLForWrappedBundleURL (URL) → the URL of the wrapper
//     bundle around the bundle at the URL, or none.
//   _QBCopyInstallationDictForBundleURL (bundle URL, error out or null) →
//     the install machinery's dictionary of the bundle, or none (absent: none,
//     with kHookAbsentStatus).
// What plug-in registration reads of plug-in bundles (absent: no Info
// dictionary is read, nothing is normalised, so no plug-in is registered; no
// slice, install dictionary, team or profile state is known):
//   _QBCopyBundleInfoDictionary (bundle) → the bundle's Info dictionary read
//     fresh, with the keys only the system writes removed, or none.
//   _qb_normalizedPluginPlist (plug-in Info dictionary) → its app-extension
//     form, or none.
//   _QBGetMinimumOSVersionStringAndReferencePlatformForPlatformSDKLinkage
//     (info, platform, version out, reference platform out, SDK version):
//     the minimum system version the dictionary states for that linkage.
//   _QBCopySliceInfosForExecutableURL (executable URL, dictionary) → the
//     executable's slices (QBSliceInfo objects), read without caching, or
//     none; the platform it states it was built for goes into the
//     dictionary, if given, under "QBExecutablePlatformKey".
//   _QBSliceMaskForSliceArray (slices) → their architecture mask.
//   _QBCopySimulatedInstallationDictionaryForBundleURL (bundle URL) → the
//     install dictionary simulated from the bundle's verified signature, or
//     none.
//   _QBGetTeamIdentifierFromInstallDict (install dictionary, platform) → its
//     team identifier, or none.
//   _QBGetProfileValidationStateFromInstallDictionary (install dictionary) →
//     its provisioning-profile state (0 when absent).
// Tests install fakes for a scope with qbtest::ScopedHooks.
#pragma once

#include "Kelvane/KRArray.h"
#include "Kelvane/KRBundle.h"
#include "Kelvane/KRData.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRString.h"
#include "Kelvane/KRURL.h"
#include "Ostrabase/RZError.h"
#include "Quaybell/base/QBVersionNumber.h"
#include "Quaybell/database/QBContext.h"
#include "tables/QBHooks.h"

class QBRegistrationInfo;

namespace Quaybell {

struct BundleReadingServices {
  kr::Ref<KRDictionaryRef> (*_QBCreateRegistrationData)(QBContext* context, const QBRegistrationInfo* request,
                                                        KRURLRef url, KRDictionaryRef installationDictionary,
                                                        kr::Ref<KRArrayRef>* childItemsOut) =
      [](QBContext*, const QBRegistrationInfo*, KRURLRef, KRDictionaryRef,
         kr::Ref<KRArrayRef>*) -> kr::Ref<KRDictionaryRef> { return nullptr; };
  OSStatus (*_QBServerItemInfoRegistration)(QBContext* context, const QBRegistrationInfo* request, KRDataRef bookmark,
                                            KRDictionaryRef registrationData, KRDictionaryRef installationDictionary,
                                            uint32_t* unitOut, uint32_t* wrappedBundleUnitOut,
                                            Boolean* registeredNewOut, Boolean* childItemsTrustedOut) =
      [](QBContext*, const QBRegistrationInfo*, KRDataRef, KRDictionaryRef, KRDictionaryRef, uint32_t*, uint32_t*,
         Boolean*, Boolean*) -> OSStatus { return kHookAbsentStatus; };
  OSStatus (*_QBServerCreateBundleDataAndRegister)(QBContext* context, const QBRegistrationInfo* request,
                                                   KRDataRef bookmark, KRURLRef bundleURL,
                                                   KRDictionaryRef installationDictionary, uint32_t* unitOut,
                                                   kr::Ref<KRArrayRef>* childItemsOut,
                                                   Boolean* childItemsTrustedOut) =
      [](QBContext*, const QBRegistrationInfo*, KRDataRef, KRURLRef, KRDictionaryRef, uint32_t*, kr::Ref<KRArrayRef>*,
         Boolean*) -> OSStatus { return kHookAbsentStatus; };
  kr::Ref<KRURLRef> (*_QBCopyWrapperURLForWrappedBundleURL)(KRURLRef url) =
      [](KRURLRef) -> kr::Ref<KRURLRef> { return nullptr; };
  kr::Ref<KRDictionaryRef> (*_QBCopyInstallationDictForBundleURL)(KRURLRef bundleURL, kr::Ref<const RZError>* error) =
      [](KRURLRef, kr::Ref<const RZError>* error) -> kr::Ref<KRDictionaryRef> {
    setHookAbsentError(error, "_QBCopyInstallationDictForBundleURL");
    return nullptr;
  };
  kr::Ref<KRMutableDictionaryRef> (*_QBCopyBundleInfoDictionary)(KRBundleRef bundle) =
      [](KRBundleRef) -> kr::Ref<KRMutableDictionaryRef> { return nullptr; };
  kr::Ref<KRDictionaryRef> (*_qb_normalizedPluginPlist)(KRDictionaryRef plist) =
      [](KRDictionaryRef) -> kr::Ref<KRDictionaryRef> { return nullptr; };
  void (*_QBGetMinimumOSVersionStringAndReferencePlatformForPlatformSDKLinkage)(
      KRDictionaryRef info, uint32_t platform, kr::Ref<KRStringRef>* versionOut, uint32_t* platformOut,
      QBVersionNumber sdkVersion) = [](KRDictionaryRef, uint32_t platform, kr::Ref<KRStringRef>* versionOut,
                                       uint32_t* platformOut, QBVersionNumber) {
    if (versionOut) *versionOut = nullptr;
    if (platformOut) *platformOut = platform;
  };
  kr::Ref<KRArrayRef> (*_QBCopySliceInfosForExecutableURL)(KRURLRef executable, KRMutableDictionaryRef platformOut) =
      [](KRURLRef, KRMutableDictionaryRef) -> kr::Ref<KRArrayRef> { return nullptr; };
  uint16_t (*_QBSliceMaskForSliceArray)(KRArrayRef slices) = [](KRArrayRef) -> uint16_t { return 0; };
  kr::Ref<KRDictionaryRef> (*_QBCopySimulatedInstallationDictionaryForBundleURL)(KRURLRef bundleURL) =
      [](KRURLRef) -> kr::Ref<KRDictionaryRef> { return nullptr; };
  kr::Ref<KRStringRef> (*_QBGetTeamIdentifierFromInstallDict)(KRDictionaryRef installDictionary,
                                                              uint32_t platform) =
      [](KRDictionaryRef, uint32_t) -> kr::Ref<KRStringRef> { return nullptr; };
  uint8_t (*_QBGetProfileValidationStateFromInstallDictionary)(KRDictionaryRef installDictionary) =
      [](KRDictionaryRef) -> uint8_t { return 0; };
};

inline const BundleReadingServices& bundleReadingServices() noexcept { return Hooks<BundleReadingServices>::get(); }

}  // namespace Quaybell

QB_HOOKS_CONTRACT(Quaybell::BundleReadingServices, _QBCreateRegistrationData, _QBServerItemInfoRegistration,
    _QBServerCreateBundleDataAndRegister, _QBCopyWrapperURLForWrappedBundleURL, _QBCopyInstallationDictForBundleURL,
    _QBCopyBundleInfoDictionary, _qb_normalizedPluginPlist,
    _QBGetMinimumOSVersionStringAndReferencePlatformForPlatformSDKLinkage, _QBCopySliceInfosForExecutableURL,
    _QBSliceMaskForSliceArray, _QBCopySimulatedInstallationDictionaryForBundleURL,
    _QBGetTeamIdentifierFromInstallDict, _QBGetProfileValidationStateFromInstallDictionary);
