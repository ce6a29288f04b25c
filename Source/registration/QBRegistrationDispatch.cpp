// Placeholder body: nothing is dispatched yet (unimplemented).
#include "registration/QBRegistrationDispatch.h"

#include "Quaybell/base/QBErrors.h"

OSStatus _QBDispatchRegistration(QBContext*, const QBRegistrationInfo*, KRDataRef, KRURLRef, KRDictionaryRef,
                                 uint32_t*, kr::Ref<KRArrayRef>*, uint8_t*) {
  return kQBUnimplementedErr;
}
