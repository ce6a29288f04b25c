// KRValueReaders.cpp — tolerant Boolean and integer readers.
#include "base/KRValueReaders.h"

#include "Kelvane/KRArray.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRString.h"
#include "base/QBLogging.h"

#include <cstdio>

namespace {

// Turns loosely typed values, often looked up in a dictionary, into Booleans, integers or checked
// casts, comparing the runtime type ID before each cast. The readers that take a key go through
// valueForKey, whose null result then becomes false or the caller's default. The two general
// Boolean readers disagree on unknown text: KRBetterGetBooleanValue takes it as false,
// _QBGetBooleanFromKRType as true, so one cannot replace the other.
bool isType(KRTypeRef value, KRTypeID typeID) noexcept { return value && KRGetTypeID(value) == typeID; }

// A null key, a null dict and an object that is not a dictionary all give null, so callers handle
// them like a missing entry. The result is not retained here.
KRTypeRef valueForKey(KRDictionaryRef dict, KRTypeRef key) noexcept {
  if (!key || !isType(dict, KRDictionaryGetTypeID())) return nullptr;
  return KRDictionaryGetValue(dict, key);
}

bool equalIgnoringCase(KRStringRef s, KRStringRef word) noexcept {
  return KRStringCompare(s, word, kKRCompareCaseInsensitive) == kKRCompareEqualTo;
}

}  // namespace

// defaultValue answers only for null and for types not handled below. A string always decides:
// "yes" and "12" are true, while "maybe" has the integer value 0 and is false, even when
// defaultValue is true.
Boolean KRBetterGetBooleanValue(KRTypeRef value, Boolean defaultValue) {
  if (!value) return defaultValue;
  const KRTypeID type = KRGetTypeID(value);
  if (type == KRBooleanGetTypeID()) return KRBooleanGetValue(static_cast<KRBooleanRef>(value));
  if (type == KRStringGetTypeID()) {
    auto s = static_cast<KRStringRef>(value);
    if (equalIgnoringCase(s, KRSTR("Yes")) || equalIgnoringCase(s, KRSTR("True"))) return TRUE;
    return KRStringGetIntValue(s) != 0;
  }
  if (type == KRNumberGetTypeID()) {
    int32_t n = 0;
    // A conversion that reports failure reads as false, not as defaultValue.
    return KRNumberGetValue(static_cast<KRNumberRef>(value), kKRNumberSInt32Type, &n) && n != 0;
  }
  QB_LOG_ERROR(Quaybell::rqeLog(),
               "Unrecognized data type for GetBooleanFromKRType, typeID=%ld", static_cast<long>(type));
  return defaultValue;
}

Boolean _QBGetBooleanFromKRType(KRTypeRef value) {
  if (!value) return FALSE;
  const KRTypeID type = KRGetTypeID(value);
  if (type == KRBooleanGetTypeID()) return KRBooleanGetValue(static_cast<KRBooleanRef>(value));
  if (type == KRStringGetTypeID()) {
    auto s = static_cast<KRStringRef>(value);
    // Only these spellings of false count, so "maybe" falls through to TRUE.
    if (KRStringGetLength(s) == 0 || equalIgnoringCase(s, KRSTR("NO")) ||
        KRStringCompare(s, KRSTR("0"), kKRCompareNumerically) == kKRCompareEqualTo ||
        equalIgnoringCase(s, KRSTR("FALSE")))
      return FALSE;
    return TRUE;
  }
  if (type == KRNumberGetTypeID()) {
    int64_t n = 0;
    // The result is ignored because n starts at 0: a conversion that writes nothing reads as
    // false.
    KRNumberGetValue(static_cast<KRNumberRef>(value), kKRNumberSInt64Type, &n);
    return n != 0;
  }
  return FALSE;
}

Boolean _QBGetBooleanFromDict(KRDictionaryRef dict, KRTypeRef key) {
  return _QBGetBooleanFromKRType(valueForKey(dict, key));
}

long KRDictionaryGetValueAsLong(KRDictionaryRef dict, KRTypeRef key, long defaultValue) {
  KRTypeRef value = valueForKey(dict, key);
  // isType also rejects null, so a missing entry and a wrong type end here alike. The string "5"
  // is not parsed and gives defaultValue.
  if (!isType(value, KRNumberGetTypeID())) return defaultValue;
  int64_t n = 0;
  return KRNumberGetValue(static_cast<KRNumberRef>(value), kKRNumberSInt64Type, &n) ? static_cast<long>(n)
                                                                                     : defaultValue;
}

KRDictionaryRef GetKRDictionaryRef(KRTypeRef value, bool allowNull) {
  if (!value) {
    if (!allowNull) std::fprintf(stderr, "%s, %s is NULL\n", "GetKRDictionaryRef", "i");
    return nullptr;
  }
  if (!isType(value, KRDictionaryGetTypeID())) {
    std::fprintf(stderr, "%s, %s is not the right type\n", "GetKRDictionaryRef", "i");
    return nullptr;
  }
  return static_cast<KRDictionaryRef>(value);
}

bool GetBoolValueForKey(KRDictionaryRef dict, KRTypeRef key, bool defaultValue) {
  KRTypeRef value = valueForKey(dict, key);
  return isType(value, KRBooleanGetTypeID()) ? KRBooleanGetValue(static_cast<KRBooleanRef>(value)) != 0
                                             : defaultValue;
}

bool IsKRArrayOfStrings(KRTypeRef value) {
  if (!value || KRGetTypeID(value) != KRArrayGetTypeID()) return false;
  const auto array = static_cast<KRArrayRef>(value);
  for (KRIndex i = 0, n = KRArrayGetCount(array); i < n; ++i) {
    KRTypeRef element = KRArrayGetValueAtIndex(array, i);
    // The null test must come first, since the type ID is read from the element itself.
    if (!element || KRGetTypeID(element) != KRStringGetTypeID()) return false;
  }
  return true;
}
