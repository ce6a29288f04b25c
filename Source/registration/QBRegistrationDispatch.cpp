// Placeholder bodies: nothing is dispatched yet (unimplemented) and no step
// is logged.
#include "registration/QBRegistrationDispatch.h"

#include "Quaybell/base/QBErrors.h"

OSStatus _QBDispatchRegistration(QBContext*, const QBRegistrationInfo*, KRDataRef, KRURLRef, KRDictionaryRef,
                                 uint32_t*, kr::Ref<KRArrayRef>*, uint8_t*) {
  return kQBUnimplementedErr;
}

void _QBLogStepFinished(uint32_t, Boolean, KRStringRef, KRStringRef) {}
