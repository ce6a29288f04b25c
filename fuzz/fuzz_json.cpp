// JSON reading of untrusted bytes: the reader must refuse or succeed without a
// crash, and whatever reads must write and read back to an equal value.
#include "Ostrabase/Ostrabase.h"
#include "FuzzCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kr::Ref<KRDataRef> input = kr::adopt(KRDataCreate(nullptr, data, static_cast<KRIndex>(size)));
  for (RZJSONReadingOptions options : {RZJSONReadingOptions(0), RZJSONReadingOptions(RZJSONReadingFragmentsAllowed)}) {
    kr::Ref<const RZError> error;
    kr::Ref<const kr::Object> value = RZJSONSerialization::JSONObjectWithData(input, options, &error);
    check((value == nullptr) == (error != nullptr));
    if (!value) {
      check(error->code() == RZPropertyListReadCorruptError);
      continue;
    }
    for (RZJSONWritingOptions w : {RZJSONWritingOptions(RZJSONWritingFragmentsAllowed),
                                   RZJSONWritingOptions(RZJSONWritingFragmentsAllowed | RZJSONWritingSortedKeys)}) {
      kr::Ref<KRDataRef> text = RZJSONSerialization::dataWithJSONObject(value, w, &error);
      check(text != nullptr);
      kr::Ref<const kr::Object> back = RZJSONSerialization::JSONObjectWithData(text, RZJSONReadingFragmentsAllowed, &error);
      check(back != nullptr);
      check(KREqual(back.get(), value.get()));
    }
  }
  return 0;
}
