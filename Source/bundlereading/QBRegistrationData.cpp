// Placeholder body: no registration data is made yet.
#include "bundlereading/QBRegistrationData.h"

kr::Ref<KRDictionaryRef> _QBCreateRegistrationData(QBContext*, const QBRegistrationInfo*, KRURLRef, KRDictionaryRef,
                                                   kr::Ref<KRArrayRef>*) {
  return nullptr;
}
