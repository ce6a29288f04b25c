// WyrItem.h — the keychain: secrets kept as generic-password items, named by
// service, account and access group.
//
// Each item is one file of mode 0600, holding a binary property list of its
// attributes and its data, in a folder of mode 0700 owned by the user:
// "<home>/Library/Keychains/Items" for a user (PlatformPaths.h), and for the
// system instance (effective user root) "<root>/Library/Keychains/System",
// which only root can read. A folder with another owner, group or other
// permission bits, or that is a symbolic link, is refused with
// errWyrNotAvailable and nothing is read from it or written to it. The file
// name is the hexadecimal SHA-256 of the item's class, service, account and
// access group, so no attribute can name a path. Items are written atomically
// (temporary file, fsync, rename without replacing for an add); an item's data
// is never logged, and this layer's own buffers that held it are zeroed.
//
// Queries name the class (kWyrClassGenericPassword), the account (required),
// and optionally the service and the access group (both "" when absent);
// kWyrAttrSynchronizable may be given only as false, kWyrMatchLimit only as
// kWyrMatchLimitOne. kWyrAttrNoLegacy, kWyrUseAuthenticationUI and
// kWyrAttrAccessible are accepted (there is no other keychain and no prompt).
// Every call is thread-safe; items are shared by all processes of the user.
#pragma once

#include "Kelvane/KRDictionary.h"

KR_EXTERN_C_BEGIN

enum : OSStatus {
  errWyrSuccess = 0,
  errWyrUnimplemented = -4,
  errWyrIO = -36,
  errWyrParam = -50,
  errWyrAllocate = -108,
  errWyrNotAvailable = -25291,     // the user's keychain folder is missing or refused
  errWyrDuplicateItem = -25299,    // an add of an item that exists
  errWyrItemNotFound = -25300,
  errWyrDecode = -26275,           // an item file that does not parse or names another item
};

KR_EXPORT extern const KRStringRef kWyrClass;
KR_EXPORT extern const KRStringRef kWyrClassGenericPassword;
KR_EXPORT extern const KRStringRef kWyrAttrService;
KR_EXPORT extern const KRStringRef kWyrAttrAccount;
KR_EXPORT extern const KRStringRef kWyrAttrAccessGroup;
KR_EXPORT extern const KRStringRef kWyrAttrSynchronizable;
KR_EXPORT extern const KRStringRef kWyrAttrNoLegacy;
KR_EXPORT extern const KRStringRef kWyrAttrAccessible;
KR_EXPORT extern const KRStringRef kWyrAttrAccessibleAfterFirstUnlock;
KR_EXPORT extern const KRStringRef kWyrUseAuthenticationUI;
KR_EXPORT extern const KRStringRef kWyrUseAuthenticationUIFail;
KR_EXPORT extern const KRStringRef kWyrValueData;
KR_EXPORT extern const KRStringRef kWyrReturnData;
KR_EXPORT extern const KRStringRef kWyrMatchLimit;
KR_EXPORT extern const KRStringRef kWyrMatchLimitOne;

// Adds an item (its data under kWyrValueData, empty when absent).
// errWyrDuplicateItem when it exists. result must be NULL.
[[nodiscard]] KR_EXPORT OSStatus WyrItemAdd(KRDictionaryRef attributes, KRTypeRef* result);
// Finds the item; with kWyrReturnData true, *result receives its data (+1).
[[nodiscard]] KR_EXPORT OSStatus WyrItemCopyMatching(KRDictionaryRef query, KRTypeRef* result);
// Removes the item; errWyrItemNotFound when there is none.
[[nodiscard]] KR_EXPORT OSStatus WyrItemDelete(KRDictionaryRef query);

KR_EXTERN_C_END
