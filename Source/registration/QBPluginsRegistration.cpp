// Placeholder bodies: collect nothing and register nothing (unimplemented).
#include "registration/QBPluginsRegistration.h"

#include "Quaybell/base/QBErrors.h"

void _QBProcessDiscoveredBundlePlugins(KRMutableDictionaryRef, KRDictionaryRef, signed char, KRArrayRef) {}

OSStatus _QBRegisterPlugins(_QBDatabase*, uint32_t, uint32_t, KRDictionaryRef, KRDictionaryRef, uint32_t) {
  return kQBUnimplementedErr;
}
