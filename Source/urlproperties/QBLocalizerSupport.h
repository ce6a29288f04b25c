// QBLocalizerSupport.h — small collection helpers shared by the localizer's
// files.
#pragma once

#include <vector>

#include "Kelvane/KRArray.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRSet.h"
#include "Kelvane/KRString.h"

namespace Quaybell::localizer {

// Capacity 0 sets no size limit. The type callbacks make the dictionary retain its keys and
// values, so callers may release theirs after inserting.
inline kr::Ref<KRMutableDictionaryRef> newMutableDictionary() {
  return kr::adopt(
      KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
}
inline kr::Ref<KRMutableSetRef> newMutableSet() { return kr::adopt(KRSetCreateMutable(nullptr, 0, &kKRTypeSetCallBacks)); }
inline kr::Ref<KRMutableArrayRef> newMutableArray() {
  return kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
}
// A checked cast for values of unknown type: null or another type gives null. The result is
// borrowed, so it is valid only while its container holds it.
inline KRStringRef asString(KRTypeRef value) {
  return value && KRGetTypeID(value) == KRStringGetTypeID() ? static_cast<KRStringRef>(value) : nullptr;
}
inline KRDictionaryRef asDictionary(KRTypeRef value) {
  return value && KRGetTypeID(value) == KRDictionaryGetTypeID() ? static_cast<KRDictionaryRef>(value) : nullptr;
}
inline KRArrayRef asArray(KRTypeRef value) {
  return value && KRGetTypeID(value) == KRArrayGetTypeID() ? static_cast<KRArrayRef>(value) : nullptr;
}
inline kr::Ref<KRStringRef> concat(KRStringRef a, KRStringRef b) {
  // Neither argument may be null. The text is built in a mutable copy, so "Foo" and ".app" give
  // "Foo.app" and leave both inputs unchanged. The returned Ref takes its own reference before s
  // drops its one.
  kr::Ref<KRMutableStringRef> s = kr::adopt(KRStringCreateMutableCopy(nullptr, 0, a));
  KRStringAppend(s.get(), b);
  return kr::Ref<KRStringRef>(s.get());
}
// The pointers are not retained, so the set must outlive their use. A null or empty set gives an
// empty vector.
inline std::vector<const void*> setValues(KRSetRef set) {
  std::vector<const void*> out(set ? static_cast<size_t>(KRSetGetCount(set)) : 0);
  if (!out.empty()) KRSetGetValues(set, out.data());
  return out;
}
inline std::vector<const void*> dictionaryKeys(KRDictionaryRef dictionary, std::vector<const void*>* values = nullptr) {
  const size_t n = dictionary ? static_cast<size_t>(KRDictionaryGetCount(dictionary)) : 0;
  std::vector<const void*> keys(n);
  // Sized even for a null dictionary, so old contents never survive and values[i] always belongs
  // to keys[i].
  if (values) values->assign(n, nullptr);
  if (n) KRDictionaryGetKeysAndValues(dictionary, keys.data(), values ? values->data() : nullptr);
  return keys;
}
inline kr::Ref<KRDictionaryRef> immutableCopy(KRDictionaryRef dictionary) {
  return kr::adopt(KRDictionaryCreateCopy(nullptr, dictionary));
}

}  // namespace Quaybell::localizer
