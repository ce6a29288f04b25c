// QBLaunchArchitectureServices.h — what the records ask of launching, whose
// subsystem (launch) sits above them and installs these bodies from its QBBodies.h
// (Quaybell::Hooks<LaunchArchitectureServices>::install). Until then the
// entry is absent.
//
// Entries:
//   _QBBundleGetPreferredLaunchArchitecture (database, bundle unit) → the
//     architecture name the bundle should launch as (the user's preference
//     when valid, else the first valid architecture), or none. Absent: none.
#pragma once

#include "Kelvane/KRString.h"
#include "Quaybell/tables/QBBundleData.h"
#include "tables/QBHooks.h"

class _QBDatabase;

namespace Quaybell {

struct LaunchArchitectureServices {
  kr::Ref<KRStringRef> (*_QBBundleGetPreferredLaunchArchitecture)(_QBDatabase* db, QBBundleID unit) =
      [](_QBDatabase*, QBBundleID) -> kr::Ref<KRStringRef> { return nullptr; };
};

inline const LaunchArchitectureServices& launchArchitectureServices() noexcept {
  return Hooks<LaunchArchitectureServices>::get();
}

}  // namespace Quaybell

QB_HOOKS_CONTRACT(Quaybell::LaunchArchitectureServices, _QBBundleGetPreferredLaunchArchitecture);
