// QBDeclarationValues.h — reading the values of declarations that come from
// any Info dictionary: a value of another class than the one asked for is
// absent, never cast.
#pragma once

#include "Kelvane/KRArray.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRString.h"

namespace Quaybell::Declarations {

inline bool isOfType(KRTypeRef value, KRTypeID type) { return value && KRGetTypeID(value) == type; }

// The text or array under key, or NULL (also for a NULL dictionary).
inline KRStringRef textValue(KRDictionaryRef dictionary, KRStringRef key) {
  KRTypeRef value = dictionary ? KRDictionaryGetValue(dictionary, key) : nullptr;
  return isOfType(value, KRStringGetTypeID()) ? static_cast<KRStringRef>(value) : nullptr;
}
inline KRArrayRef arrayValue(KRDictionaryRef dictionary, KRStringRef key) {
  KRTypeRef value = dictionary ? KRDictionaryGetValue(dictionary, key) : nullptr;
  return isOfType(value, KRArrayGetTypeID()) ? static_cast<KRArrayRef>(value) : nullptr;
}
inline KRDictionaryRef dictionaryValue(KRDictionaryRef dictionary, KRStringRef key) {
  KRTypeRef value = dictionary ? KRDictionaryGetValue(dictionary, key) : nullptr;
  return isOfType(value, KRDictionaryGetTypeID()) ? static_cast<KRDictionaryRef>(value) : nullptr;
}

// Equal texts ignoring case; false when either is NULL.
inline bool sameTextIgnoringCase(KRStringRef a, KRStringRef b) {
  return a && b && KRStringCompare(a, b, kKRCompareCaseInsensitive) == kKRCompareEqualTo;
}

}  // namespace Quaybell::Declarations
