// The stored names of a bundle: its active localized name, its localized
// name dictionary, the localizations of an Info-dictionary string, and its
// short description.
#include "Quaybell/tables/QBBundleNames.h"

#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRString.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/tables/QBAlias.h"
#include "VXStore/VXString.h"
#include "filesystem/FSNode.h"
#include "tables/QBLocalizedString.h"
#include "tables/QBURLPropertyServices.h"
#include "tables/QBUnitLayout.h"

namespace {

const Log::Handle& log() { return *_QBDatabaseGetLog(); }

// A null database gives null here, so the callers below need to test only the record.
const QBBundleData* bundle(_QBDatabase* db, QBBundleID unit) {
  return db ? Quaybell::unitData<QBBundleData>(db, db->schema()->bundleTable, unit) : nullptr;
}

// String 0 means that no string is stored and gives null, which lets callers chain fallbacks with
// a plain null test. The reference returned by the copy call is taken over by the result.
kr::Ref<KRStringRef> storeString(_QBDatabase* db, VXStringID string) {
  return string ? kr::adopt(_VXStringCopyKRString(db->store(), string)) : nullptr;
}

// A file name without its extension ("Foo.app" → "Foo"); a name whose only
// dot is its first character has none.
std::string_view withoutExtension(std::string_view name) {
  // The search is for the last dot, so "Foo.bar.app" gives "Foo.bar", while ".app" has its dot at
  // 0 and stays whole.
  const size_t dot = name.rfind('.');
  return dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot);
}

KRIndex countOf(KRDictionaryRef dictionary) { return dictionary ? KRDictionaryGetCount(dictionary) : 0; }

}  // namespace

// The localized name counts as active while the item still carries the name its bundle declares.
// The node's name without its extension is compared, ignoring case, with the stored name:
// "foo.app" matches a stored "Foo", but the same bundle renamed to "My Foo.app" does not.
Boolean _QBBundleHasActiveLocalizedName(_QBDatabase* db, const QBBundleData* data, const FSNodePropertyProviding* node) {
  if (!data || !db || !node || !(data->_itemFlags & kQBBundleItemIsContainer) ||
      !(data->_bundleFlags & kQBBundleFlagDeclaresDisplayName))
    return false;
  kr::Ref<KRStringRef> name = node->nameWithError(nullptr);
  if (!name) return false;
  kr::Ref<KRStringRef> stored = storeString(db, data->base.displayName);
  // The bundle name stands in only when no display name is stored, not when the display name
  // differs. With display name "Foo Pro" and bundle name "Foo", the file "Foo.app" gives false.
  if (!stored) stored = storeString(db, data->base.bundleName);
  if (!stored) return false;
  kr::Ref<KRStringRef> base = kr::makeString(withoutExtension(kr::utf8(name.get())));
  return KRStringCompare(base.get(), stored.get(), kKRCompareCaseInsensitive) == kKRCompareEqualTo;
}

Boolean _QBBundleLocalizedNameIsActive(_QBDatabase* db, QBBundleID, const QBBundleData* data, const FSNode* node) {
  return _QBBundleHasActiveLocalizedName(db, data, node);
}

KRDictionaryRef _QBBundleCopyStringDictionaryForKey(_QBDatabase* db, QBBundleID unit, const FSNode* node,
                                                    KRStringRef key, KRStringRef defaultValue) {
  return Quaybell::urlPropertyServices()._QBBundleGetLocalizer_localizedStringDictionaryWithString(db, unit, node, key,
                                                                                                   defaultValue);
}

// Answers a dictionary that the caller must release, or null when the localized name is not
// active. The stored localizations are tried first, and the localizer is asked only when they give
// no dictionary.
KRDictionaryRef _QBBundleGetLocalizedNameDictionary(_QBDatabase* db, QBBundleID unit, const FSNode* node,
                                                    KRStringRef defaultValue) {
  const QBBundleData* data = bundle(db, unit);
  if (!_QBBundleHasActiveLocalizedName(db, data, node)) return nullptr;
  kr::Ref<KRDictionaryRef> names;
  // The display name is preferred here and the short one is used when its ID is 0, the reverse of
  // the order in _QBBundleGetShortDescription.
  const _QBLocalizedStringID stored =
      data->base.localizedDisplayName ? data->base.localizedDisplayName : data->base.localizedShortDisplayName;
  if (const Quaybell::LocalizedString* localized = Quaybell::LocalizedString::Get(db, stored))
    names = localized->getAllUnsafeLocalizations(db, nullptr, nullptr, nullptr);
  if (names) {
    kr::Ref<KRStringRef> description = kr::adopt(_QBBundleGetShortDescription(db, unit));
    QB_LOG_DEBUG(log(), "Bundle %{private}@ (%llx) used localized name dict fast path", description.get(),
                 static_cast<unsigned long long>(unit));
  } else {
    kr::Ref<KRStringRef> description = kr::adopt(_QBBundleGetShortDescription(db, unit));
    QB_LOG_DEBUG(log(), "Bundle %{private}@ (%llx) needs localized name dict slow path", description.get(),
                 static_cast<unsigned long long>(unit));
    names = kr::adopt(_QBBundleCopyStringDictionaryForKey(db, unit, node, KRSTR("KRBundleDisplayName"), defaultValue));
  }
  // A dictionary with exactly one entry is not accepted yet: the bundle name may be localized more
  // widely. With 3 display names the function ends here; with 1 it goes on, and so does a null
  // result.
  if (countOf(names.get()) != 1 && names) return names.leak();
  kr::Ref<KRDictionaryRef> bundleNames =
      kr::adopt(_QBBundleCopyStringDictionaryForKey(db, unit, node, KRSTR("KRBundleName"), defaultValue));
  // The bundle name wins with two or more entries. Otherwise the earlier result is answered, be it
  // the single-entry dictionary or null.
  return countOf(bundleNames.get()) >= 2 ? bundleNames.leak() : names.leak();
}

// Despite "Get" in its name, this hands over a reference, which the callers above adopt. A missing
// unit gives null.
KRStringRef _QBBundleGetShortDescription(_QBDatabase* db, QBBundleID unit) {
  const QBBundleData* data = bundle(db, unit);
  if (!data) return nullptr;
  kr::Ref<KRStringRef> name;
  if (const Quaybell::LocalizedString* display = Quaybell::LocalizedString::Get(db, data->base.localizedDisplayName))
    name = display->localizeUnsafely(db, nullptr);
  // A short display name takes the place of the display name, even when it
  // has no value here.
  if (const Quaybell::LocalizedString* shortName =
          Quaybell::LocalizedString::Get(db, data->base.localizedShortDisplayName))
    name = shortName->localizeUnsafely(db, nullptr);
  // From here each step runs only if those before it gave no name: bundle name, then exact
  // identifier, then the name recorded in the bookmark.
  if (!name) name = storeString(db, data->base.bundleName);
  if (!name) name = storeString(db, data->base.exactIdentifier);
  if (!name) name = kr::adopt(_QBAliasGetName(db, data->base.bookmark));
  return name.leak();
}
