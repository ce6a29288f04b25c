// Data-container personalities from untrusted attribute bytes: the reader
// gives a dictionary of version 0 or nothing with an error, never a crash.
#include "Quaybell/tables/QBDataContainerPersonality.h"

#include "Kelvane/KRData.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRNumber.h"
#include "FuzzCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kr::Ref<KRDataRef> bytes = kr::adopt(KRDataCreate(nullptr, data, static_cast<KRIndex>(size)));
  kr::Ref<const RZError> error;
  kr::Ref<KRDictionaryRef> personality =
      kr::adopt(Quaybell::DataContainerPersonality::copyStoredPersonality(bytes.get(), &error));
  if (!personality) {
    check(error && (error->code() == -10817 || error->code() == -10650));
    return 0;
  }
  KRTypeRef version = KRDictionaryGetValue(personality.get(), KRSTR("version"));
  int64_t number = -1;
  check(version && KRGetTypeID(version) == KRNumberGetTypeID() &&
        KRNumberGetValue(static_cast<KRNumberRef>(version), kKRNumberSInt64Type, &number) && number == 0);
  return 0;
}
