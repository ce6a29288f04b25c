// QBInstallMachineryServices.h — what the modify service asks of the
// install machinery's side of the daemon: the resynchronisation with the
// install machinery's list of installed applications, and the dissemination
// service that tells the other daemon instances about a changed bundle. Both
// are built by later subsystems, which install their bodies when their code
// is loaded (Quaybell::Hooks<InstallMachineryServices>::install). Until then
// the resynchronisation logs that it is absent and changes nothing, and the
// dissemination service does not run (so nothing is reported). Tests install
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
  // Tells every dissemination client about the bundle's admitted metadata;
  // the completion runs once, when they have answered. Absent: at once,
  // with the -4 error.
  void (*_QBDDisseminationServiceNoteBundleUpdated)(KRStringRef bundleIdentifier, KRDictionaryRef storeMetadata,
                                                    KRDictionaryRef placeholderMetadata, Completion completion) =
      [](KRStringRef, KRDictionaryRef, KRDictionaryRef, Completion completion) {
        kr::Ref<const RZError> error;
        setHookAbsentError(&error, "_QBDDisseminationServiceNoteBundleUpdated");
        if (completion) completion(error.get());
      };
};

inline const InstallMachineryServices& installMachineryServices() noexcept {
  return Hooks<InstallMachineryServices>::get();
}

}  // namespace Quaybell
