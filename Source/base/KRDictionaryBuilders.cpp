// KRDictionaryBuilders.cpp — dictionaries of a few pairs.
#include "Quaybell/base/KRDictionaryBuilders.h"

#include "Kelvane/KRDictionary.h"

#include <initializer_list>
#include <utility>

namespace {

KRDictionaryRef createWithPairs(std::initializer_list<std::pair<KRTypeRef, KRTypeRef>> pairs) {
  // Room for four pairs, the most an overload below passes. There is no bounds check, so an
  // overload with more pairs needs larger arrays.
  const void* keys[4];
  const void* values[4];
  KRIndex count = 0;
  for (const auto& [key, value] : pairs) {
    // A pair lacking its key or value is skipped and the later ones move up: with value1 null and
    // pair 2 complete, pair 2 lands in slot 0 and count is 1.
    if (!key || !value) continue;
    keys[count] = key;
    values[count] = value;
    ++count;
  }
  // With no complete pair the answer is null rather than an empty dictionary, so callers must be
  // ready for null. Otherwise they own the new dictionary.
  if (count == 0) return nullptr;
  return KRDictionaryCreate(nullptr, keys, values, count, &kKRTypeDictionaryKeyCallBacks,
                            &kKRTypeDictionaryValueCallBacks);
}

}  // namespace

KRDictionaryRef KRDictionaryCreateWithItems(KRTypeRef key1, KRTypeRef value1, KRTypeRef key2, KRTypeRef value2) {
  return createWithPairs({{key1, value1}, {key2, value2}});
}

KRDictionaryRef KRDictionaryCreateWithItems(KRTypeRef key1, KRTypeRef value1, KRTypeRef key2, KRTypeRef value2,
                                            KRTypeRef key3, KRTypeRef value3) {
  return createWithPairs({{key1, value1}, {key2, value2}, {key3, value3}});
}

KRDictionaryRef KRDictionaryCreateWithItems(KRTypeRef key1, KRTypeRef value1, KRTypeRef key2, KRTypeRef value2,
                                            KRTypeRef key3, KRTypeRef value3, KRTypeRef key4, KRTypeRef value4) {
  return createWithPairs({{key1, value1}, {key2, value2}, {key3, value3}, {key4, value4}});
}
