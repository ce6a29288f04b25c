// PlistAccess.h — typed reads and writes of property-list values for the
// code-signing and keychain files. Reads answer none for a missing key or a
// value of another type; they never allocate.
#pragma once

#include "Kelvane/Kelvane.h"
#include "Kelvane/KRPropertyList.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sec::plist {

// Reads and builds the property lists that signing works with. Each by-key reader looks the value
// up and passes it to the overload that checks its type through isType, so a null dictionary, a
// missing key and a value of the wrong type all give the same empty answer. Reads lend views or
// pointers and hand over no reference. The setters make a value, store it and drop their own
// reference to it. parseDictionary turns bytes into a dictionary, and binaryData turns a list back
// into bytes.
inline bool isType(KRTypeRef value, KRTypeID type) { return value && KRGetTypeID(value) == type; }

inline KRTypeRef value(KRDictionaryRef dict, const char* key) {
  return dict ? KRDictionaryGetValue(dict, kr::constantString(key)) : nullptr;
}

// The result is a view that owns nothing, so a caller that keeps the text makes a copy, as
// signBundle does with the bundle's identifier.
inline std::optional<std::string_view> string(KRTypeRef v) {
  if (!isType(v, KRStringGetTypeID())) return std::nullopt;
  return kr::utf8(static_cast<KRStringRef>(v));
}
inline std::optional<std::string_view> string(KRDictionaryRef dict, const char* key) { return string(value(dict, key)); }

// The span points at the data object's own bytes and must not be used after that object is
// released.
inline std::optional<std::span<const uint8_t>> data(KRTypeRef v) {
  if (!isType(v, KRDataGetTypeID())) return std::nullopt;
  auto d = static_cast<KRDataRef>(v);
  return std::span<const uint8_t>(KRDataGetBytePtr(d), static_cast<size_t>(KRDataGetLength(d)));
}
inline std::optional<std::span<const uint8_t>> data(KRDictionaryRef dict, const char* key) { return data(value(dict, key)); }

// An integer (never a floating-point number or a Boolean).
inline std::optional<int64_t> integer(KRTypeRef v) {
  // A real number is refused even when its value is whole: 3.0 gives none, not 3.
  if (!isType(v, KRNumberGetTypeID()) || KRNumberIsFloatType(static_cast<KRNumberRef>(v))) return std::nullopt;
  int64_t out = 0;
  // A conversion that reports failure gives none, so the 0 that out starts with is never mistaken
  // for a stored zero.
  if (!KRNumberGetValue(static_cast<KRNumberRef>(v), kKRNumberSInt64Type, &out)) return std::nullopt;
  return out;
}
inline std::optional<int64_t> integer(KRDictionaryRef dict, const char* key) { return integer(value(dict, key)); }

inline std::optional<bool> boolean(KRTypeRef v) {
  if (!isType(v, KRBooleanGetTypeID())) return std::nullopt;
  return KRBooleanGetValue(static_cast<KRBooleanRef>(v)) != 0;
}

// The pointer is borrowed from v; the caller must keep v alive while using it.
inline KRDictionaryRef dictionary(KRTypeRef v) {
  return isType(v, KRDictionaryGetTypeID()) ? static_cast<KRDictionaryRef>(v) : nullptr;
}

inline kr::Ref<KRMutableDictionaryRef> newDictionary() {
  return kr::adopt(KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
}

inline void set(KRMutableDictionaryRef dict, const char* key, KRTypeRef v) {
  KRDictionarySetValue(dict, kr::constantString(key), v);
}
inline void setString(KRMutableDictionaryRef dict, const char* key, std::string_view text) {
  auto s = kr::makeString(text);
  // Text that cannot be made into a string leaves the dictionary as it was, including an earlier
  // value under the key.
  if (s) set(dict, key, s.get());
}
inline void setData(KRMutableDictionaryRef dict, const char* key, std::span<const uint8_t> bytes) {
  auto d = kr::adopt(KRDataCreate(nullptr, bytes.data(), static_cast<KRIndex>(bytes.size())));
  set(dict, key, d.get());
}
inline void setInteger(KRMutableDictionaryRef dict, const char* key, int64_t number) {
  auto n = kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt64Type, &number));
  set(dict, key, n.get());
}

// The dictionary at the top of a binary or XML property list from outside;
// none for anything else.
inline kr::Ref<KRDictionaryRef> parseDictionary(std::span<const uint8_t> bytes) {
  // The caller's bytes are wrapped rather than copied, and the null allocator keeps the wrapper
  // from freeing them.
  auto d = kr::adopt(KRDataCreateWithBytesNoCopy(nullptr, bytes.data(), static_cast<KRIndex>(bytes.size()), kKRAllocatorNull));
  if (!d) return nullptr;
  KRPropertyListFormat format = 0;
  auto list = kr::adopt(KRPropertyListCreateWithData(nullptr, d.get(), kKRPropertyListImmutable, &format, nullptr));
  // The format is known only after parsing, so an old-style text list is turned away here even if
  // it held a dictionary.
  if (!list || !dictionary(list.get()) || format == kKRPropertyListOpenStepFormat) return nullptr;
  // list still owns its reference and releases it on return, so the result is built with the Ref
  // constructor instead of kr::adopt.
  return kr::Ref<KRDictionaryRef>(static_cast<KRDictionaryRef>(static_cast<const void*>(list.get())));
}

inline std::vector<uint8_t> binaryData(KRTypeRef list) {
  auto d = kr::adopt(KRPropertyListCreateData(nullptr, static_cast<KRPropertyListRef>(list), kKRPropertyListBinaryFormat_v1_0,
                                              0, nullptr));
  // An empty vector is the sign of failure; callers test for it.
  if (!d) return {};
  const uint8_t* p = KRDataGetBytePtr(d.get());
  return std::vector<uint8_t>(p, p + KRDataGetLength(d.get()));
}

// Whether every key of the dictionary is one of the names given.
inline bool onlyKeys(KRDictionaryRef dict, std::initializer_list<const char*> names) {
  bool ok = true;
  KRDictionaryApplyBlock(dict, [&](const void* key, const void*) {
    // A key that is not a string has no text to compare, so it counts as unknown and the answer
    // becomes false.
    auto k = string(key);
    bool known = false;
    if (k)
      for (const char* n : names) known = known || *k == n;
    // Once one key is unknown, ok stays false whatever the later keys are. An empty dictionary
    // leaves it true.
    ok = ok && known;
    return ok;
  });
  return ok;
}

}  // namespace sec::plist
