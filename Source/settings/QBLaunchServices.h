// QBLaunchServices.h — what the settings ask of launching, whose subsystem
// (launch) sits above them and installs these bodies when it loads
// (Quaybell::Hooks<LaunchServices>::install). Until then each entry is
// absent.
//
// Entries:
//   _QBGetCPUArchitecture () → the machine's architecture name ("arm64",
//     "x86_64" or "armv7"; borrowed, immortal), or null when its CPU type is
//     none of these. Absent: null.
#pragma once

#include "Kelvane/KRBase.h"
#include "tables/QBHooks.h"

namespace Quaybell {

struct LaunchServices {
  KRStringRef (*_QBGetCPUArchitecture)() = []() -> KRStringRef { return nullptr; };
};

inline const LaunchServices& launchServices() noexcept { return Hooks<LaunchServices>::get(); }

}  // namespace Quaybell
