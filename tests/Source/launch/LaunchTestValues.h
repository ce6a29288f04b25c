// LaunchTestValues.h — small property-list values for the launch tests.
#pragma once

#include <initializer_list>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "Kelvane/KRArray.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRString.h"

namespace launchtest {

inline kr::Ref<KRMutableDictionaryRef> newDictionary() {
  // The type callbacks retain keys and values, so callers can store temporaries and let go of them
  // right after.
  return kr::adopt(KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
}

inline kr::Ref<KRDictionaryRef> stringDictionary(std::initializer_list<std::pair<const char*, const char*>> entries) {
  kr::Ref<KRMutableDictionaryRef> d = newDictionary();
  // A key listed twice keeps its last value.
  for (const auto& [k, v] : entries) KRDictionarySetValue(d.get(), kr::makeString(k).get(), kr::makeString(v).get());
  return d;
}

inline kr::Ref<KRArrayRef> stringArray(std::initializer_list<const char*> items) {
  kr::Ref<KRMutableArrayRef> a = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
  for (const char* item : items) KRArrayAppendValue(a.get(), kr::makeString(item).get());
  return a;
}

// The string entries of a dictionary, for comparing whole environments.
inline std::map<std::string, std::string> entries(KRDictionaryRef d) {
  std::map<std::string, std::string> out;
  // Both casts below rely on this type ID limiting the walk to strings. Copying into an ordered
  // map lets two environments be compared with ==, whatever order the dictionary walks in.
  KRDictionaryApplyBlock(d, KRStringGetTypeID(), [&](const void* k, const void* v) {
    out[std::string(kr::utf8(static_cast<KRStringRef>(k)))] = std::string(kr::utf8(static_cast<KRStringRef>(v)));
    return true;
  });
  return out;
}

}  // namespace launchtest
