// QBDKeychainCalls.h — where the device services keep their secrets: the
// keychain calls (Security's items), replaceable as a whole in tests so that
// a keychain failure can be shown, and the one keychain-kept secret a
// service caches for the process.
//
// - A KeychainSecret is one secret in one generic-password item (its
//   account and access group, not synchronizable) and its cached copy. The
//   cache, the calls and every keychain call made for the secret are under
//   one lock, so two first requests never make two secrets; what a service
//   does with what the keychain answers (make a new secret, fail, delete a
//   damaged item) is its own rule, run inside locked().
// - A KeychainItem reads (the data, one match), adds (the data with the
//   service's extra attributes) and removes the item through the installed
//   calls.
#pragma once

#include "Dispatch/Locks.h"
#include "Kelvane/KRData.h"
#include "Kelvane/KRDictionary.h"
#include "Quaybell/base/QBBase.h"
#include "Security/WyrItem.h"

#include <atomic>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <span>
#include <utility>

namespace Quaybell::Daemon {

struct KeychainCalls {
  OSStatus (*copyMatching)(KRDictionaryRef query, KRTypeRef* result);
  OSStatus (*add)(KRDictionaryRef attributes, KRTypeRef* result);
  OSStatus (*remove)(KRDictionaryRef query);
};

inline constexpr KeychainCalls kKeychain{&WyrItemCopyMatching, &WyrItemAdd, &WyrItemDelete};

// The identifying attributes of the generic-password item of `account` in
// `accessGroup`, not synchronizable (with the no-legacy flag when asked):
// made once by the caller and copied for every use.
KRDictionaryRef makeItemQuery(const char* account, const char* accessGroup, bool noLegacy);
// A mutable copy of `query` with the pairs added.
kr::Ref<KRMutableDictionaryRef> itemQueryWith(KRDictionaryRef query,
                                              std::initializer_list<std::pair<const void*, const void*>> pairs);

// What the keychain answered for an item: the look-up's status, and its data
// when it was found and is data (possibly empty); null otherwise.
struct StoredItem {
  OSStatus status = errWyrSuccess;
  kr::Ref<KRDataRef> data;
};

// One item as its secret's rule reaches it.
class KeychainItem {
 public:
  KeychainItem(KRDictionaryRef query, const KeychainCalls& calls) noexcept : query_(query), calls_(calls) {}
  StoredItem read() const;
  QB_NODISCARD OSStatus add(std::span<const uint8_t> bytes,
                            std::initializer_list<std::pair<const void*, const void*>> attributes = {}) const;
  QB_NODISCARD OSStatus remove() const;

 private:
  KRDictionaryRef query_;
  const KeychainCalls& calls_;
};

template <class Secret>
class KeychainSecret {
 public:
  // The item of `account` in `accessGroup` (makeItemQuery).
  KeychainSecret(const char* account, const char* accessGroup, bool noLegacy)
      : query_(makeItemQuery(account, accessGroup, noLegacy)) {}
  KeychainSecret(const KeychainSecret&) = delete;
  KeychainSecret& operator=(const KeychainSecret&) = delete;

  // Runs `rule(cache, item)` under the secret's lock: `cache` is the cached
  // secret (empty until the rule keeps one), `item` the keychain item.
  template <class Rule>
  auto locked(Rule&& rule) {
    dispatch::UnfairLock::Guard guard(lock_);
    return rule(cache_, KeychainItem(query_, *calls_.load()));
  }
  // Installs the calls (null: the keychain) and forgets the cached secret.
  void setCallsForTesting(const KeychainCalls* calls) {
    dispatch::UnfairLock::Guard guard(lock_);
    calls_.store(calls ? calls : &kKeychain);
    cache_.reset();
  }

 private:
  dispatch::UnfairLock lock_;  // guards cache_; the keychain calls run under it too
  std::optional<Secret> cache_ QB_GUARDED_BY(lock_);
  std::atomic<const KeychainCalls*> calls_{&kKeychain};
  KRDictionaryRef query_;  // made once, never freed
};

}  // namespace Quaybell::Daemon
