// QBDKeychainCalls.h — the keychain calls through which the device services
// keep their secrets (Security's items), replaceable as a whole in tests so
// that a keychain failure can be shown.
#pragma once

#include "Kelvane/KRDictionary.h"
#include "Security/WyrItem.h"

#include <initializer_list>
#include <utility>

namespace Quaybell::Daemon {

struct KeychainCalls {
  OSStatus (*copyMatching)(KRDictionaryRef query, KRTypeRef* result);
  OSStatus (*add)(KRDictionaryRef attributes, KRTypeRef* result);
  OSStatus (*remove)(KRDictionaryRef query);
};

inline constexpr KeychainCalls kKeychain{&WyrItemCopyMatching, &WyrItemAdd, &WyrItemDelete};

}  // namespace Quaybell::Daemon

namespace Quaybell::Daemon {

// The identifying attributes of the generic-password item of `account` in
// `accessGroup`, not synchronizable (with the no-legacy flag when asked):
// made once by the caller and copied for every use.
KRDictionaryRef makeItemQuery(const char* account, const char* accessGroup, bool noLegacy);
// A mutable copy of `query` with the pairs added.
kr::Ref<KRMutableDictionaryRef> itemQueryWith(KRDictionaryRef query,
                                              std::initializer_list<std::pair<const void*, const void*>> pairs);

}  // namespace Quaybell::Daemon
