// PlistTestSupport.h — small helpers of the property-list tests: fixtures
// written as property-list text, strings of objects, the stored body of
// compacted data.
#pragma once

#include <string>
#include <string_view>

#include "Kelvane/KRData.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRPropertyList.h"
#include "Kelvane/KRString.h"
#include "Ostrabase/RZObject.h"

namespace plisttest {

inline kr::Ref<KRDataRef> dataOf(std::string_view bytes) {
  return kr::adopt(KRDataCreate(nullptr, reinterpret_cast<const uint8_t*>(bytes.data()), KRIndex(bytes.size())));
}

inline std::string bytesOf(KRDataRef data) {
  return data ? std::string(reinterpret_cast<const char*>(KRDataGetBytePtr(data)), size_t(KRDataGetLength(data)))
              : std::string();
}

// A property list from its text (OpenStep or XML); NULL when it does not parse.
inline kr::Ref<KRPropertyListRef> parse(std::string_view text) {
  kr::Ref<KRDataRef> data = dataOf(text);
  return kr::adopt(KRPropertyListCreateWithData(nullptr, data.get(), kKRPropertyListImmutable, nullptr, nullptr));
}
inline kr::Ref<KRDictionaryRef> dictionary(std::string_view text) {
  kr::Ref<KRPropertyListRef> plist = parse(text);
  return kr::Ref<KRDictionaryRef>(rz::handle<KRDictionaryRef>(plist.get()));
}

// The binary property list of a tree, as bytes.
inline std::string binary(KRTypeRef plist) {
  kr::Ref<KRDataRef> data = kr::adopt(
      KRPropertyListCreateData(nullptr, static_cast<KRPropertyListRef>(plist), kKRPropertyListBinaryFormat_v1_0, 0, nullptr));
  return bytesOf(data.get());
}

inline std::string describe(KRTypeRef value) {
  if (!value) return "<NULL>";
  kr::Ref<KRStringRef> text = kr::adopt(KRCopyDescription(value));
  return std::string(kr::utf8(text.get()));
}

inline kr::Ref<KRStringRef> string(std::string_view text) { return kr::makeString(text); }

}  // namespace plisttest
