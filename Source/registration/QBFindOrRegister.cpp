// Placeholder bodies: nothing is registered yet (unimplemented), and every
// registered unit counts as needing registration.
#include "registration/QBFindOrRegister.h"

#include "tables/QBHooks.h"

Boolean _QBRegisterBundleNode(QBContext*, uint32_t, FSNode*, FSNode*, uint32_t, KRDictionaryRef,
                              kr::Ref<KRArrayRef>*, uint8_t*, uint32_t*, kr::Ref<const RZError>* errorOut) {
  Quaybell::setHookAbsentError(errorOut, "_QBRegisterBundleNode");
  return false;
}

Boolean _QBBundleNeedsRegistration(QBContext*, FSNode*, uint32_t, uint32_t, const QBBundleData*) { return true; }
