// QBPluginReadingServices.h — what plug-in registration asks of bundle
// reading, whose subsystem sits above registration and installs these bodies
// from the files that define them (Quaybell::Hooks<PluginReadingServices>).
// Until then each entry is absent: no Info dictionary is read, nothing is
// normalised (so no plug-in is registered), no slice, install dictionary,
// team or profile state is known.
//
// Entries:
//   _QBCopyBundleInfoDictionary (bundle) → the bundle's Info dictionary read
//     fresh, with the keys only the system writes removed, or none.
//   _qb_normalizedPluginPlist (plug-in Info dictionary) → its app-extension
//     form, or none.
//   _QBGetMinimumOSVersionStringAndReferencePlatformForPlatformSDKLinkage
//     (info, platform, version out, reference platform out, SDK version):
//     the minimum system version the dictionary states for that linkage.
//   _QBCopySliceInfosForExecutableURL (executable URL) → the executable's
//     slices (QBSliceInfo objects), read without caching, or none.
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
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRString.h"
#include "Kelvane/KRURL.h"
#include "Quaybell/base/QBVersionNumber.h"
#include "tables/QBHooks.h"

namespace Quaybell {

struct PluginReadingServices {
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
  kr::Ref<KRArrayRef> (*_QBCopySliceInfosForExecutableURL)(KRURLRef executable) =
      [](KRURLRef) -> kr::Ref<KRArrayRef> { return nullptr; };
  uint16_t (*_QBSliceMaskForSliceArray)(KRArrayRef slices) = [](KRArrayRef) -> uint16_t { return 0; };
  kr::Ref<KRDictionaryRef> (*_QBCopySimulatedInstallationDictionaryForBundleURL)(KRURLRef bundleURL) =
      [](KRURLRef) -> kr::Ref<KRDictionaryRef> { return nullptr; };
  kr::Ref<KRStringRef> (*_QBGetTeamIdentifierFromInstallDict)(KRDictionaryRef installDictionary,
                                                              uint32_t platform) =
      [](KRDictionaryRef, uint32_t) -> kr::Ref<KRStringRef> { return nullptr; };
  uint8_t (*_QBGetProfileValidationStateFromInstallDictionary)(KRDictionaryRef installDictionary) =
      [](KRDictionaryRef) -> uint8_t { return 0; };
};

inline const PluginReadingServices& pluginReadingServices() noexcept { return Hooks<PluginReadingServices>::get(); }

}  // namespace Quaybell
