// PluginReadingBodies.h — bundle reading's bodies of plug-in registration's
// contract (registration/QBBundleReadingServices.h), for the test programs
// and fuzz targets of registration. Bundle reading sits above registration
// and installs them from the files that define them; a program that links
// only what it names would not link those files, so it names the bodies here
// and installs them (qbtest::ScopedHooks, or Hooks<…>::install).
#pragma once

#include "bundlereading/QBExecutableFormat.h"
#include "bundlereading/QBInfoDictionaryUtilities.h"
#include "bundlereading/QBInstallDictionary.h"
#include "bundlereading/QBNormalizePluginDictionary.h"
#include "registration/QBBundleReadingServices.h"

namespace registrationtest {

inline Quaybell::BundleReadingServices bundleReadingBodies() {
  Quaybell::BundleReadingServices services;
  services._QBCopyBundleInfoDictionary = &_QBCopyBundleInfoDictionary;
  services._qb_normalizedPluginPlist = &_qb_normalizedPluginPlist;
  services._QBGetMinimumOSVersionStringAndReferencePlatformForPlatformSDKLinkage =
      &_QBGetMinimumOSVersionStringAndReferencePlatformForPlatformSDKLinkage;
  services._QBCopySliceInfosForExecutableURL = &_QBCopySliceInfosForExecutableURL;
  services._QBSliceMaskForSliceArray = [](KRArrayRef slices) -> uint16_t { return _QBSliceMaskForSliceArray(slices); };
  services._QBCopySimulatedInstallationDictionaryForBundleURL = &_QBCopySimulatedInstallationDictionaryForBundleURL;
  services._QBGetTeamIdentifierFromInstallDict = &_QBGetTeamIdentifierFromInstallDict;
  services._QBGetProfileValidationStateFromInstallDictionary = [](KRDictionaryRef install) -> uint8_t {
    return _QBGetProfileValidationStateFromInstallDictionary(install);
  };
  return services;
}

}  // namespace registrationtest
