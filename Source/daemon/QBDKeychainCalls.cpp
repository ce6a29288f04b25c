// The device services' keychain items.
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

StoredItem KeychainItem::read() const {
  kr::Ref<KRMutableDictionaryRef> query =
      itemQueryWith(query_, {{kWyrReturnData, kKRBooleanTrue}, {kWyrMatchLimit, kWyrMatchLimitOne}});
  KRTypeRef result = nullptr;
  const OSStatus status = calls_.copyMatching(query.get(), &result);
  kr::Ref<KRTypeRef> found = kr::adopt(result);
  StoredItem stored{status, nullptr};
  if (status == errWyrSuccess && found && KRGetTypeID(found.get()) == KRDataGetTypeID())
    stored.data = kr::Ref<KRDataRef>(static_cast<KRDataRef>(found.get()));
  return stored;
}

OSStatus KeychainItem::add(std::span<const uint8_t> bytes,
                           std::initializer_list<std::pair<const void*, const void*>> attributes) const {
  kr::Ref<KRDataRef> data = kr::adopt(KRDataCreate(nullptr, bytes.data(), KRIndex(bytes.size())));
  kr::Ref<KRMutableDictionaryRef> item = itemQueryWith(query_, attributes);
  KRDictionarySetValue(item.get(), kWyrValueData, data.get());
  return calls_.add(item.get(), nullptr);
}

OSStatus KeychainItem::remove() const { return calls_.remove(query_); }

}  // namespace Quaybell::Daemon
