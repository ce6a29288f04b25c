// Identity strings: JSON string values and the parse of the whole text.
#include "QBIdentityString.h"

#include "Kelvane/KRData.h"
#include "Kelvane/KRNumber.h"
#include "Ostrabase/RZJSONSerialization.h"

namespace Quaybell::Identity {

bool appendJSONString(std::string& out, KRStringRef text, kr::Ref<const RZError>* error) {
  kr::Ref<KRDataRef> json = RZJSONSerialization::dataWithJSONObject(text, RZJSONWritingFragmentsAllowed, error);
  if (!json) return false;
  const uint8_t* bytes = KRDataGetBytePtr(json.get());
  out.append(reinterpret_cast<const char*>(bytes), size_t(KRDataGetLength(json.get())));
  return true;
}

kr::Ref<const kr::Object> parse(KRStringRef identityString, kr::Ref<const RZError>* error) {
  const std::string_view utf8 = kr::utf8(identityString);
  kr::Ref<KRDataRef> data =
      kr::adopt(KRDataCreateWithBytesNoCopy(nullptr, reinterpret_cast<const uint8_t*>(utf8.data()),
                                            KRIndex(utf8.size()), kKRAllocatorNull));
  return RZJSONSerialization::JSONObjectWithData(data.get(), 0, error);
}

KRDictionaryRef asObject(const kr::Object* parsed) noexcept {
  return parsed && parsed->typeID() == KRDictionaryGetTypeID() ? static_cast<KRDictionaryRef>(static_cast<KRTypeRef>(parsed))
                                                               : nullptr;
}

KRStringRef stringValue(KRDictionaryRef object, KRStringRef key) noexcept {
  return kr::as<kr::String>(static_cast<KRTypeRef>(KRDictionaryGetValue(object, key)));
}

KRNumberRef numberValue(KRDictionaryRef object, KRStringRef key) noexcept {
  const auto* value = static_cast<const kr::Object*>(KRDictionaryGetValue(object, key));
  return value && value->typeID() == KRNumberGetTypeID() ? static_cast<KRNumberRef>(static_cast<KRTypeRef>(value))
                                                         : nullptr;
}

}  // namespace Quaybell::Identity
