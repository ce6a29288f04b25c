// ValueTestSupport.h — small value makers shared by the base-utility tests.
#pragma once

#include "Kelvane/Kelvane.h"

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace basetest {

// Any value, held (retained) for as long as the Value lives: tables of cases
// keep the values they are written with, temporaries included.
class Value {
 public:
  // The constructors are implicit so that case tables can list nullptr, plain references and
  // kr::Ref holders side by side.
  Value(std::nullptr_t = nullptr) noexcept {}
  Value(KRTypeRef p) noexcept : ref_(p) {}
  template <class T>
  Value(const kr::Ref<T>& r) noexcept : ref_(static_cast<KRTypeRef>(r.get())) {}
  // Gives a borrowed reference, valid only while this Value or another owner keeps the object
  // alive.
  operator KRTypeRef() const noexcept { return ref_.get(); }
  KRTypeRef get() const noexcept { return ref_.get(); }

 private:
  kr::Ref<KRTypeRef> ref_;
};

inline kr::Ref<KRStringRef> str(std::string_view utf8) { return kr::makeString(utf8); }

// The number is read through a pointer to value, so kind must describe exactly the type T, as
// kKRNumberSInt64Type does for int64_t.
template <class T>
inline kr::Ref<KRNumberRef> num(KRNumberType kind, T value) {
  return kr::adopt(KRNumberCreate(nullptr, kind, &value));
}
inline kr::Ref<KRNumberRef> integer(int64_t value) { return num(kKRNumberSInt64Type, value); }

inline kr::Ref<KRDataRef> makeData(std::initializer_list<uint8_t> bytes) {
  std::vector<uint8_t> v(bytes);
  return kr::adopt(KRDataCreate(nullptr, v.data(), static_cast<KRIndex>(v.size())));
}
inline kr::Ref<KRDataRef> makeData(std::string_view bytes) {
  return kr::adopt(
      KRDataCreate(nullptr, reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<KRIndex>(bytes.size())));
}
// Takes the length from the data object, so zero bytes inside are kept; null gives an empty
// string.
inline std::string bytesOf(KRDataRef d) {
  return d ? std::string(reinterpret_cast<const char*>(KRDataGetBytePtr(d)), static_cast<size_t>(KRDataGetLength(d)))
           : std::string();
}

// The type callbacks make the array retain its values, so temporaries written in the call may die
// once it returns.
inline kr::Ref<KRArrayRef> array(std::initializer_list<KRTypeRef> values) {
  std::vector<const void*> v(values);
  return kr::adopt(KRArrayCreate(nullptr, v.data(), static_cast<KRIndex>(v.size()), &kKRTypeArrayCallBacks));
}

inline kr::Ref<KRSetRef> set(std::initializer_list<KRTypeRef> values) {
  std::vector<const void*> v(values);
  return kr::adopt(KRSetCreate(nullptr, v.data(), static_cast<KRIndex>(v.size()), &kKRTypeSetCallBacks));
}

// Pairs are set in order, so a repeated key keeps its last value.
inline kr::Ref<KRMutableDictionaryRef> dict(std::initializer_list<std::pair<KRTypeRef, KRTypeRef>> pairs) {
  kr::Ref<KRMutableDictionaryRef> d = kr::adopt(
      KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  for (const auto& [k, v] : pairs) KRDictionarySetValue(d, k, v);
  return d;
}

}  // namespace basetest
