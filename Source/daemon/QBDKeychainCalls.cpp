// The queries of the device services' keychain items.
#include "QBDKeychainCalls.h"

#include "Kelvane/KRNumber.h"
#include "Kelvane/KRString.h"

namespace Quaybell::Daemon {

// Builds the dictionaries the keychain calls take: a base query names an item by account and
// access group, and each use takes a copy with its own pairs added.
KRDictionaryRef makeItemQuery(const char* account, const char* accessGroup, bool noLegacy) {
  KRMutableDictionaryRef query =
      KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks);
  KRDictionarySetValue(query, kWyrClass, kWyrClassGenericPassword);
  KRDictionarySetValue(query, kWyrAttrAccount, kr::constantString(account));
  KRDictionarySetValue(query, kWyrAttrAccessGroup, kr::constantString(accessGroup));
  KRDictionarySetValue(query, kWyrAttrSynchronizable, kKRBooleanFalse);
  if (noLegacy) KRDictionarySetValue(query, kWyrAttrNoLegacy, kKRBooleanTrue);
  // Returned with the reference from its creation, which the caller owns.
  return query;
}

kr::Ref<KRMutableDictionaryRef> itemQueryWith(KRDictionaryRef query,
                                              std::initializer_list<std::pair<const void*, const void*>> pairs) {
  kr::Ref<KRMutableDictionaryRef> copy = kr::adopt(KRDictionaryCreateMutableCopy(nullptr, 0, query));
  // A key already in the copy takes the new value; the base query stays unchanged.
  for (const auto& [key, value] : pairs) KRDictionarySetValue(copy.get(), key, value);
  return copy;
}

}  // namespace Quaybell::Daemon
