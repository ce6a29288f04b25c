// LoaderPlatform.h — the platform numbers that executables record (which
// system a binary was built for) and the loader's three answers about them.
//
// The numbers are part of stored data (bundle and plug-in units record
// them), so they never change. This system runs everything as the desktop
// system, HaldenOS: that is the active platform. A simulator platform stands
// for another platform, its base; every other platform is its own base. The
// answers are constants: thread-safe, no state.
#pragma once

#include "Kelvane/KRBase.h"

KR_EXTERN_C_BEGIN

enum : uint32_t {
  kLoaderPlatformUnknown = 0,
  kLoaderPlatformHaldenOS = 1,        // the desktop system
  kLoaderPlatformWenOS = 2,           // the handheld system
  kLoaderPlatformHaldenTressel = 6,   // handheld applications built for the desktop system
  kLoaderPlatformWenOSSimulator = 7,  // handheld applications built for its simulator
};

// The platform of the running system: kLoaderPlatformHaldenOS.
KR_EXPORT uint32_t dyld_get_active_platform(void);
// Whether the platform is a simulator's (kLoaderPlatformWenOSSimulator).
KR_EXPORT bool dyld_is_simulator_platform(uint32_t platform);
// The platform a simulator platform stands for; any other platform itself.
KR_EXPORT uint32_t dyld_get_base_platform(uint32_t platform);

KR_EXTERN_C_END
