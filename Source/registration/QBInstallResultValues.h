// QBInstallResultValues.h — reading the install machinery's item and result
// dictionaries defensively: a value of the wrong class is an absent key.
#pragma once

#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRString.h"

namespace Quaybell::Registration {

// The key's string, or null (no dictionary, no value, another class).
inline KRStringRef stringValue(KRDictionaryRef item, const char* key) {
  KRTypeRef value = item ? KRDictionaryGetValue(item, kr::constantString(key)) : nullptr;
  return value && KRGetTypeID(value) == KRStringGetTypeID() ? static_cast<KRStringRef>(value) : nullptr;
}
// Whether the key holds the true Boolean.
inline bool boolValue(KRDictionaryRef item, const char* key) {
  KRTypeRef value = item ? KRDictionaryGetValue(item, kr::constantString(key)) : nullptr;
  return value == static_cast<KRTypeRef>(kKRBooleanTrue);
}
// The key's number as a 64-bit integer; false when it holds none.
inline bool integerValue(KRDictionaryRef item, const char* key, int64_t* out) {
  KRTypeRef value = item ? KRDictionaryGetValue(item, kr::constantString(key)) : nullptr;
  return value && KRGetTypeID(value) == KRNumberGetTypeID() &&
         KRNumberGetValue(static_cast<KRNumberRef>(value), kKRNumberSInt64Type, out);
}

}  // namespace Quaybell::Registration
