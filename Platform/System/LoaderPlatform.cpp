// The loader's platform answers: constants of this system.
#include "System/LoaderPlatform.h"

uint32_t dyld_get_active_platform(void) { return kLoaderPlatformHaldenOS; }

bool dyld_is_simulator_platform(uint32_t platform) { return platform == kLoaderPlatformWenOSSimulator; }

uint32_t dyld_get_base_platform(uint32_t platform) {
  return platform == kLoaderPlatformWenOSSimulator ? uint32_t(kLoaderPlatformWenOS) : platform;
}
