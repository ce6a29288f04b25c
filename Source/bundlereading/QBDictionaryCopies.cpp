// Deep dictionary copies and typed dictionary readers.
#include "bundlereading/QBDictionaryCopies.h"

#include <vector>

#include "Kelvane/KRPropertyList.h"
#include "base/QBAssertions.h"

// Copies dictionaries deeply as property lists and reads single values by type.
// copyDeepMutableDictionary rests on the general copy and turns its failure into an assertion,
// while the number reader rests on the typed reader and only adds the cast.
kr::Ref<KRMutableDictionaryRef> dictionaryCreateDeepPropertyListCopy(KRAllocatorRef allocator, KRDictionaryRef dictionary) {
  if (!dictionary) return nullptr;
  kr::Ref<KRMutableDictionaryRef> copy = kr::adopt(
      KRDictionaryCreateMutable(allocator, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  if (!copy) return nullptr;
  const KRIndex count = KRDictionaryGetCount(dictionary);
  std::vector<const void*> keys(static_cast<size_t>(count)), values(static_cast<size_t>(count));
  // One call fills both arrays in step, so keys[i] belongs to values[i]. An empty dictionary skips
  // it and gives an empty copy.
  if (count > 0) KRDictionaryGetKeysAndValues(dictionary, keys.data(), values.data());
  for (size_t i = 0; i < keys.size(); ++i) {
    const auto deep = [&](const void* item) {
      return kr::adopt(KRPropertyListCreateDeepCopy(allocator, static_cast<KRPropertyListRef>(item),
                                                     kKRPropertyListMutableContainers));
    };
    kr::Ref<KRPropertyListRef> key = deep(keys[i]);
    kr::Ref<KRPropertyListRef> value = deep(values[i]);
    if (key && value) KRDictionarySetValue(copy, key.get(), value.get());
  }
  return copy;
}

kr::Ref<KRMutableDictionaryRef> copyDeepMutableDictionary(KRDictionaryRef dictionary) {
  if (!dictionary) return nullptr;
  kr::Ref<KRMutableDictionaryRef> copy = dictionaryCreateDeepPropertyListCopy(nullptr, dictionary);
  // A null dictionary was answered above, so null here can only mean that the copy failed.
  if (!copy)
    Quaybell::raiseAssertionFailure(__func__, __FILE__,
                                    "Failed to create mutable copy of dictionary, cannot safely proceed, aborting");
  return copy;
}

KRTypeRef ZKRDictionaryGetValueOfType(KRDictionaryRef dictionary, KRTypeRef key, KRTypeID type) {
  if (!dictionary || !key) return nullptr;
  KRTypeRef value = KRDictionaryGetValue(dictionary, key);
  // The null test must come first, because the type is asked of the value itself.
  return value && KRGetTypeID(value) == type ? value : nullptr;
}

KRNumberRef KRDictionaryGetValueAsNumber(KRDictionaryRef dictionary, KRTypeRef key) {
  // The static_cast checks nothing at run time; the type test in the reader is what makes it
  // valid.
  return static_cast<KRNumberRef>(ZKRDictionaryGetValueOfType(dictionary, key, KRNumberGetTypeID()));
}
