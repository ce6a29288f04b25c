// QBInstallMachineryServices.h — what the modify service's requests
// (registration's and the daemon's) ask of the install machinery's side of
// the daemon: the resynchronisation with the install machinery's list of
// installed applications, and the dissemination service that tells the other
// daemon instances about an installed, uninstalled or updated bundle. Each is
// installed by the subsystem that builds it when the library installs its bodies
// (Quaybell::Hooks<InstallMachineryServices>::install): the
// resynchronisation by registration (registration/QBInstallMachinerySync.h),
// the dissemination service by a later subsystem. Absent, the
// resynchronisation logs that and changes nothing, and the dissemination
// service does not run (so nothing is reported or started). Tests install
// fakes for a scope with qbtest::ScopedHooks.
#pragma once

#include <functional>

#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRString.h"
#include "Ostrabase/RZError.h"
#include "Quaybell/base/QBLogging.h"
#include "tables/QBHooks.h"

namespace Quaybell {

struct InstallMachineryServices {
  using Completion = std::function<void(const RZError* error)>;

  // Brings the database in line with the install machinery's list of
  // installed applications and app extensions (one run at a time); writes
  // through the execution context itself.
  void (*_QBServer_SyncWithDeployra)() = [] {
    QB_LOG_ERROR(*_QBDefaultLog(), "%{public}s is not available in this process", "_QBServer_SyncWithDeployra");
  };
  // Whether the dissemination service runs in this daemon.
  bool (*_QBDisseminationServiceIsRunning)() = [] { return false; };
  // Start the dissemination server and its client service when this daemon
  // needs them (after the first synchronisation). Absent: nothing starts.
  void (*_QBStartDisseminationServerIfNecessary)() = [] {};
  void (*_QBStartDisseminationClientServiceIfNecessary)() = [] {};
  // Each tells every dissemination client about the bundle (installed with
  // the install bit, uninstalled with its app container, or updated with its
  // admitted metadata); the completion runs once, when they have answered.
  // Absent: at once, with the -4 error.
  void (*_QBDDisseminationServiceNoteBundleInstalled)(KRStringRef bundleIdentifier, Completion completion) =
      [](KRStringRef, Completion completion) { absent("_QBDDisseminationServiceNoteBundleInstalled", completion); };
  void (*_QBDDisseminationServiceNoteBundleUninstalled)(KRStringRef bundleIdentifier, Completion completion) =
      [](KRStringRef, Completion completion) { absent("_QBDDisseminationServiceNoteBundleUninstalled", completion); };
  void (*_QBDDisseminationServiceNoteBundleUpdated)(KRStringRef bundleIdentifier, KRDictionaryRef storeMetadata,
                                                    KRDictionaryRef placeholderMetadata, Completion completion) =
      [](KRStringRef, KRDictionaryRef, KRDictionaryRef, Completion completion) {
        absent("_QBDDisseminationServiceNoteBundleUpdated", completion);
      };

 private:
  static void absent(const char* entry, const Completion& completion) {
    kr::Ref<const RZError> error;
    setHookAbsentError(&error, entry);
    if (completion) completion(error.get());
  }
};

inline const InstallMachineryServices& installMachineryServices() noexcept {
  return Hooks<InstallMachineryServices>::get();
}

}  // namespace Quaybell

QB_HOOKS_CONTRACT(Quaybell::InstallMachineryServices, _QBServer_SyncWithDeployra, _QBDisseminationServiceIsRunning,
    _QBStartDisseminationServerIfNecessary, _QBStartDisseminationClientServiceIfNecessary,
    _QBDDisseminationServiceNoteBundleInstalled, _QBDDisseminationServiceNoteBundleUninstalled,
    _QBDDisseminationServiceNoteBundleUpdated);
