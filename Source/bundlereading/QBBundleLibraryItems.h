// QBBundleLibraryItems.h — the items of a bundle's "Library/" folder (or of a
// system library folder): listed by their paths relative to the library
// folder, with the type declarations, document and URL types and services
// of those whose kind matches their subfolder hoisted into the registering
// bundle's own lists, each hoisted entry marked with the item it came from.
//
// Guarantees:
// - Item Info dictionaries are read from disk with the reserved keys taken
//   out (QBStripReservedInfoKeys), so an item forges no "_QB" key, in
//   particular no library delegate of its own choosing.
// - Inside a bundle (a provider is given), an item that resolves outside the
//   bundle (a symbolic link that leads out) is neither listed, hoisted nor
//   reported; a subfolder reached through such a link is skipped whole.
// - One unreadable or malformed item never stops the others; what cannot be
//   read leaves its entries out.
// Subfolders, in search order, with the bundle class whose items are hoisted
// (0: only listed): Lumisift 4, Taskloom 5, Widgets 6, Peekly 7, then
// LoginItems, HovendAgents, HovendDaemons, Contacts, "Script Libraries" and
// SystemExtensions with 0.
#pragma once

#include <string>

#include "Kelvane/KRArray.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRURL.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/tables/QBBundleData.h"

class QBRegistrationInfo;
class _QBBundleProvider;

// The registration-dictionary keys written here.
KRStringRef kQBBundleLibraryPathKey();      // "_QBBundleLibraryPath"
KRStringRef kQBBundleLibraryItemsKey();     // "_QBBundleLibraryItems"
KRStringRef kQBBundleLibraryDelegateKey();  // "_QBBundleLibraryDelegate"

// One call's working state.
struct _QBHoistingState {
  kr::Ref<KRURLRef> libraryURL;
  const char* subfolderName = nullptr;  // none: the library folder itself
  QBBundleClass subfolderClass = kQBBundleClassNull;
  kr::Ref<KRMutableDictionaryRef> registrationData;
  kr::Ref<KRMutableArrayRef> applications;  // made on first use
  const QBRegistrationInfo* request = nullptr;
  std::string insideFolder;  // resolved path items must lie in; empty: no such rule
};

// Lists and hoists the library folder's items into the registration
// dictionary: "_QBDirectoryClass" of the folder when addDirectoryClass is
// set, "_QBBundleLibraryPath" (the folder relative to the provider's bundle)
// when a provider is given — without that path nothing is searched — and
// "_QBBundleLibraryItems" with every item found. *childItemsOut (when given)
// receives the applications among the items (none when there is none).
void _QBAddBundleLibraryInfo(QBContext* context, KRURLRef libraryURL, const _QBBundleProvider* provider,
                             const QBRegistrationInfo* request, KRMutableDictionaryRef registrationData,
                             bool addDirectoryClass, kr::Ref<KRArrayRef>* childItemsOut);

// Lists and hoists the items of the state's subfolder (or of the library
// folder itself).
void _QBHoistLibraryItems(QBContext* context, _QBHoistingState& state);

// Appends every dictionary of the item's array under key to the target's
// array under key (made when absent; a value there that is no array stops
// this key), each marked with the item's relative path and, when the item
// has a string "KRBundleIdentifier", that identifier.
void _QBHoistDelegateDictionaries(KRMutableDictionaryRef target, KRDictionaryRef itemInfo, KRStringRef key,
                                  KRStringRef relativePath);

// The resource keys read while enumerating: name, is-directory, is-alias-file.
KRArrayRef _QBGetBasicURLPropertyKeys();
