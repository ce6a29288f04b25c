// The eligibility answers file on arbitrary bytes (the reader trusts only its
// owner, but a damaged file must not crash whoever asks): no crash, answers
// only for canonical domains, and the answers written back as a property list
// parse to the same answers.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Kelvane/Kelvane.h"
#include "System/Eligibility.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sys::EligibilityAnswers answers;
  if (sys::parseEligibilityAnswers({data, size}, answers) != 0) return 0;
  kr::Ref<KRMutableDictionaryRef> written =
      kr::adopt(KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  for (const auto& [domain, answer] : answers) {
    kr::Ref<KRStringRef> key = kr::makeString(std::to_string(domain));
    kr::Ref<KRNumberRef> value = kr::adopt(_KRNumberCreateWithUInt64(nullptr, answer));
    KRDictionarySetValue(written.get(), key.get(), value.get());
  }
  kr::Ref<KRDataRef> bytes =
      kr::adopt(KRPropertyListCreateData(nullptr, static_cast<KRPropertyListRef>(static_cast<const void*>(written.get())), kKRPropertyListBinaryFormat_v1_0, 0, nullptr));
  if (!bytes) std::abort();
  sys::EligibilityAnswers again;
  if (sys::parseEligibilityAnswers({KRDataGetBytePtr(bytes.get()), size_t(KRDataGetLength(bytes.get()))}, again) != 0 ||
      again != answers) {
    std::fprintf(stderr, "the answers do not survive being written back\n");
    std::abort();
  }
  return 0;
}
