// The string localizer: localization order, lookups, enumeration and the
// class-wide answers.
#include "urlproperties/QBStringLocalizer.h"

#include <cstdlib>
#include <cstring>

#include "Kelvane/KRBundleLocalizations.h"
#include "Kelvane/KREnvironment.h"
#include "Kelvane/KRLocale.h"
#include "Kelvane/KRPlaces.h"
#include "Kelvane/KRURLResources.h"
#include "Log/Log.h"
#include "Ostrabase/RZClass.h"
#include "Quaybell/base/QBCallerIdentity.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/base/QBFrameworkObjects.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/base/QBVersionNumber.h"
#include "Quaybell/tables/QBAlias.h"
#include "Quaybell/tables/QBBundleLookup.h"
#include "Quaybell/tables/QBPluginData.h"
#include "Quaybell/tables/QBBundleTable.h"
#include "Quaybell/tables/QBLocalizedString.h"
#include "base/QBDefaults.h"
#include "base/QBInvalidParameter.h"
#include "bundlereading/QBBundleProvider.h"
#include "filesystem/FSNode.h"
#include "urlproperties/QBLocalizerSupport.h"
#include "urlproperties/QBBodies.h"

// Answers what a string key in a bundle's strings table reads in the languages asked for. The
// factories for URLs, bundles, database units and plug-ins all lead through initWithBundleProvider
// into one constructor, which opens the bundle, settles the list of localizations and matches it
// against the process's preferred ones. Lookups then walk a list of localizations in order and
// read each through stringsContent_, with the crash message set around the read. The remaining
// functions choose a localizer for a registered bundle or folder, keep a URL's own preferred
// localizations, and hook the test override into the defaults object.
RZ_REGISTER_CLASS(_QBStringLocalizer, RZObject);

using namespace Quaybell::localizer;

namespace {

constexpr const char* kSourceFile = "QBStringLocalizer";
// This text must stay as it is: placeholders already stored in a database would no longer compare
// equal to a changed one.
constexpr const char* kPlaceholder = "5F0C2A9E-3B71-4D86-A4E2-9C7B1D0F6E38";

KRStringRef infoPlistTable() { return KRSTR("InfoPlist"); }
KRStringRef chinaSuffix() { return KRSTR("#CH"); }

// Two nulls count as equal, one null does not. Both are ruled out before KREqual, which needs two
// objects. Order matters, so the same languages in another order are a different list.
bool sameList(KRArrayRef a, KRArrayRef b) {
  if (a == b) return true;
  if (!a || !b) return false;
  return KREqual(a, b);
}

kr::Ref<KRArrayRef> processPreferredLocalizations() {
  return __QBDefaultsGetSharedInstance()->preferredLocalizations();
}

// Gives the bundle's localizations that suit the preferences, best first. No result becomes an
// empty array, so callers can count it without a null check.
kr::Ref<KRArrayRef> match(KRArrayRef localizations, KRArrayRef preferences) {
  kr::Ref<KRArrayRef> matched = kr::adopt(KRBundleCopyLocalizationsForPreferences(localizations, preferences));
  return matched ? matched : kr::adopt(KRArrayCreate(nullptr, nullptr, 0, &kKRTypeArrayCallBacks));
}

kr::Ref<KRStringRef> pathOf(KRURLRef url) {
  return url ? kr::adopt(KRURLCopyFileSystemPath(url, kKRURLPOSIXPathStyle)) : nullptr;
}

// The final true marks the path as a directory without looking at the disk.
kr::Ref<KRURLRef> directoryURL(const std::string& path) {
  kr::Ref<KRStringRef> text = kr::makeString(path);
  return kr::adopt(KRURLCreateWithFileSystemPath(nullptr, text.get(), kKRURLPOSIXPathStyle, true));
}

}  // namespace

// ---- Making one ----------------------------------------------------------------------

_QBStringLocalizer::_QBStringLocalizer(kr::Ref<const _QBBundleProvider> provider, KRStringRef stringsFile, bool legacy)
    : stringsContent_(stringsFile), bundleProvider_(std::move(provider)) {
  // With a provider, the steps below depend on their order: the region and bundle are read first,
  // then the list is built and reordered, and only the finished list is matched against the
  // preferences.
  if (bundleProvider_) {
    Quaybell::QBBundleProvider* p = bundleProvider_->provider();
    bundle_ = kr::Ref<KRBundleRef>(bundleProvider_->krBundleRef(true, KRSTR("Need to load non-Info.Plist file")));
    kr::Ref<KRStringRef> region = p->copyDevelopmentRegion();
    // Only the InfoPlist table has a second source, the bundle's own Info dictionary. It becomes
    // the last resort of a lookup that finds nothing in the localizations.
    if (stringsContent_.isInfoPlist() && bundle_) {
      KRDictionaryRef info = p->infoDictionary();
      // A filled dictionary from the provider is used directly. An absent or empty one falls back
      // to the URL of the bundle's Info.plist, which is handed over to be read lazily.
      if (info && KRDictionaryGetCount(info) > 0)
        unlocalizedInfoPlistStrings_ = _QBLazyPropertyList::lazyPropertyListWithPropertyList(info);
      else if (kr::Ref<KRURLRef> url = kr::adopt(_KRBundleCopyInfoPlistURL(bundle_.get())))
        unlocalizedInfoPlistStrings_ = _QBLazyPropertyList::lazyPropertyListWithPropertyListURL(url.get());
    }
    bundleLocalizations_ = p->copyBundleLocalizations();
    // The legacy list is built only when the development region is known and already among the
    // localizations. If the fresh bundle cannot be made, the provider's list stays in use.
    if (legacy && region && bundleLocalizations_ &&
        KRArrayContainsValue(bundleLocalizations_.get(), KRRangeMake(0, KRArrayGetCount(bundleLocalizations_.get())),
                             region.get())) {
      QB_LOG_DEFAULT(_QBDefaultLog(), "Applying legacy localization list behavior to bundle %@", bundleProvider_->bundleURL());
      if (kr::Ref<KRBundleRef> fresh = kr::adopt(_KRBundleCreateUnique(nullptr, bundleProvider_->bundleURL())))
        bundleLocalizations_ = kr::adopt(_KRBundleCopyBundleLocalizationsAddingDevelopmentLocalization(fresh.get(), true));
      else
        QB_LOG_ERROR(_QBDefaultLog(), "could not create fresh unique bundle in %s", __func__);
    }
    // From here on the list is never null, whichever branch produced it. The lookups count it
    // without checking.
    if (!bundleLocalizations_) bundleLocalizations_ = kr::adopt(KRArrayCreate(nullptr, nullptr, 0, &kKRTypeArrayCallBacks));
    KRStringRef development = region ? region.get() : KRSTR("en");
    const KRIndex count = KRArrayGetCount(bundleLocalizations_.get());
    const KRIndex at = KRArrayGetFirstIndexOfValue(bundleLocalizations_.get(), KRRangeMake(0, count), development);
    // Moves the development region to the front. With fr, de, en and the region en, the index is 2
    // and the result is en, fr, de. Index 0 needs no move, and a region that is not found goes to
    // the branch below.
    if (at > 0) {
      kr::Ref<KRMutableArrayRef> moved = kr::adopt(KRArrayCreateMutableCopy(nullptr, 0, bundleLocalizations_.get()));
      // Removal comes before insertion so the region appears once. The inserted string is kept
      // alive by region or is a constant, so taking it out of the array does not free it.
      KRArrayRemoveValueAtIndex(moved.get(), at);
      KRArrayInsertValueAtIndex(moved.get(), 0, development);
      bundleLocalizations_ = kr::adopt(KRArrayCreateCopy(nullptr, moved.get()));
    } else if (at == kKRNotFound && count > 0) {
      // A bundle that names no development region is read as "en" without
      // having one: only a region the bundle names and lacks is its fault.
      QB_LOG_WITH_LEVEL(_QBDefaultLog(), region ? Log::Level::Error : Log::Level::Info,
                   "QBStringLocalizer development region %{public}@ not found in localizations available for bundle "
                   "%{private}@",
                   development, bundleProvider_->bundleURL());
    }
    // If no path can be had, crashMessage_ stays empty and receives the general text at the end of
    // the constructor.
    if (kr::Ref<KRStringRef> path = pathOf(bundleProvider_->bundleURL()))
      crashMessage_ = concat(KRSTR("Reading localized string from "), path.get());
  } else {
    bundleLocalizations_ = kr::adopt(KRArrayCreate(nullptr, nullptr, 0, &kKRTypeArrayCallBacks));
  }
  // The process's preferences are read once, here. A later change does not alter defaultPrefLocs_;
  // it takes effect only for callers that pass their own list.
  processPreferredLocalizations_ = processPreferredLocalizations();
  defaultPrefLocs_ = match(bundleLocalizations_.get(), processPreferredLocalizations_.get());
  if (!crashMessage_) crashMessage_ = kr::Ref<KRStringRef>(KRSTR("Reading localized string from (no bundle)"));
}

_QBStringLocalizer::Ref _QBStringLocalizer::initWithBundleProvider(kr::Ref<const _QBBundleProvider> provider,
                                                                   KRStringRef stringsFile, bool legacy) {
  // The table name is required, while the provider may be null: such a localizer has an empty list
  // and no bundle, and its single lookups through its own bundle answer none.
  if (!stringsFile) return nullptr;
  return Ref::adopt(new _QBStringLocalizer(std::move(provider), stringsFile, legacy));
}

_QBStringLocalizer::Ref _QBStringLocalizer::initWithBundleURL(KRURLRef bundleURL, KRStringRef stringsFile,
                                                              bool /*checkMainBundle*/, bool legacy) {
  // This platform keeps no process-wide main bundle object: the main
  // bundle's URL is opened like any other.
  if (!bundleURL || !stringsFile) return nullptr;
  // If no provider comes back, the result is still a localizer, one of no bundle. A non-null
  // answer therefore does not prove that the bundle was opened.
  return initWithBundleProvider(_QBBundleProvider::initWithURL(bundleURL, true), stringsFile, legacy);
}

_QBStringLocalizer::Ref _QBStringLocalizer::initWithKRBundle(KRBundleRef bundle, KRStringRef stringsFile, bool legacy) {
  if (!bundle || !stringsFile) return nullptr;
  return initWithBundleProvider(_QBBundleProvider::initWithKRBundle(bundle), stringsFile, legacy);
}

_QBStringLocalizer::Ref _QBStringLocalizer::initWithDatabase(_QBDatabase* db, QBBundleID bundleUnit,
                                                             VXStringID delegate) {
  // init() also answers null, so every failure in this method looks the same to the caller.
  if (!db || !bundleUnit) return nullptr;
  kr::Ref<FSNode> node;
  if (_QBBundleCopyNode(db, bundleUnit, delegate, false, &node) != 0 || !node) return init();
  const QBBundleData* data = _QBBundleGet(db, bundleUnit);
  // Without bundle data both platform and SDK version are 0. The threshold for platform 0 is 0,
  // and 0 > 0 is false, so the ordinary localization list is used.
  const uint32_t platform = data ? data->base.platform : 0;
  const uint32_t sdk = data ? _QBMakeDYLDVersionFromVersionNumber(data->base.execSDKVersion) : 0;
  return initWithBundleURL(node->URL(), infoPlistTable(), true, useLegacyLocalizationListForPlatform(platform, sdk));
}

_QBStringLocalizer::Ref _QBStringLocalizer::initWithDatabasePluginUnit(_QBDatabase* db, uint32_t pluginUnit) {
  const QBPluginData* plugin = db && pluginUnit ? _QBGetPlugin(db, pluginUnit) : nullptr;
  if (!plugin || !plugin->base.bookmark) return init();
  const bool legacy = useLegacyLocalizationListForPlatform(
      plugin->base.platform, _QBMakeDYLDVersionFromVersionNumber(plugin->base.execSDKVersion));
  // Resolves the plug-in's stored bookmark to a node. The result comes with a reference of its
  // own, which is adopted here and not retained again.
  kr::Ref<FSNode> node =
      kr::Ref<FSNode>::adopt(_QBAliasCopyResolvedNode(db, plugin->base.bookmark, nullptr, nullptr, nullptr));
  if (!node || !node->URL()) return init();
  return initWithBundleURL(node->URL(), infoPlistTable(), true, legacy);
}

// ---- Shared localizers ---------------------------------------------------------------

_QBStringLocalizer::Ref _QBStringLocalizer::newSystemFolderLocalizer() {
  kr::Ref<KRURLRef> url = directoryURL(kr::places::rooted("/System/Library/Stratabase/SystemFolderLocalizations/"));
  return initWithBundleURL(url.get(), KRSTR("SystemFolderLocalizations"), false, false);
}

_QBStringLocalizer::Ref _QBStringLocalizer::newFrameworkBundleLocalizer() {
  KRTypeRef bundle = _QBGetBundle();
  // _QBGetBundle answers an untyped object, so its type is checked before the cast. Anything else,
  // or a failed creation, falls through to the logged failure.
  if (bundle && KRGetTypeID(bundle) == KRBundleGetTypeID())
    if (Ref made = initWithKRBundle(static_cast<KRBundleRef>(bundle), KRSTR("Localized"))) return made;
  QB_LOG_ERROR(_QBDefaultLog(), "frameworkBundleLocalizer init fallback localizer %{private}@", bundle);
  // The fallback is none, so callers have to cope with a null localizer.
  return init();
}

const _QBStringLocalizer* _QBStringLocalizer::pellmarkLocalizer() {
  // The static is initialized once even when several threads arrive together. leak() gives up the
  // reference without releasing it, so the localizer lives as long as the process and callers get
  // a borrowed pointer.
  static const _QBStringLocalizer* const shared = [] {
    kr::Ref<KRURLRef> url = directoryURL(kr::places::rooted("/System/Library/Stratabase/Pellmark.bundle"));
    return initWithBundleURL(url.get(), infoPlistTable(), false, false).leak();
  }();
  return shared;
}

// ---- Class-wide answers ----------------------------------------------------------------

KRStringRef _QBStringLocalizer::missingLocalizationPlaceholder() {
  static const KRStringRef placeholder = kr::makeString(kPlaceholder).leak();
  return placeholder;
}

bool _QBStringLocalizer::useLegacyLocalizationListForPlatform(uint32_t platform, uint32_t sdkVersion) {
  // Indexed by platform number. The legacy list applies when the SDK version is below the entry:
  // on platform 1, 0xC0000 gives true and 0xD0000 gives false. An entry of 0 can never exceed an
  // unsigned version, so platforms 0 and 5 never use it.
  static constexpr uint32_t kThresholds[10] = {0,        0xD0000,  0x100000, 0x100000, 0x90000,
                                               0,        0x100000, 0x100000, 0x100000, 0x90000};
  // The range check keeps the index inside the ten entries. Platforms above 9 get threshold 0 and
  // so the ordinary list.
  const uint32_t threshold = platform >= 1 && platform <= 9 ? kThresholds[platform] : 0;
  return threshold > sdkVersion;
}

kr::Ref<KRArrayRef> _QBStringLocalizer::preferredLocalizationsForVettrigs() {
  if (!__QBDefaultsGetSharedInstance()->isInVettrigRigInsecure()) return nullptr;
  const char* value = kr::environment::value("QB_PREFERRED_LOCALIZATIONS");
  if (!value) return nullptr;
  kr::Ref<KRStringRef> text = kr::makeString(value);
  if (!text) return nullptr;
  // A value of fr||en becomes the array fr, en. The separator must match the one
  // setPreferredLocalizationsForVettrigs joins with.
  return kr::adopt(KRStringCreateArrayBySeparatingStrings(nullptr, text, KRSTR("||")));
}

void _QBStringLocalizer::setPreferredLocalizationsForVettrigs(KRArrayRef localizations) {
  if (!__QBDefaultsGetSharedInstance()->isInVettrigRigInsecure()) return;
  if (!localizations) {
    ::unsetenv("QB_PREFERRED_LOCALIZATIONS");
    return;
  }
  kr::Ref<KRStringRef> joined = kr::adopt(KRStringCreateByCombiningStrings(nullptr, localizations, KRSTR("||")));
  // The last argument replaces a value that is already set. The temporary std::string lives until
  // setenv returns, and setenv copies the text.
  if (joined) ::setenv("QB_PREFERRED_LOCALIZATIONS", std::string(kr::utf8(joined.get())).c_str(), 1);
}

// ---- Lookups ---------------------------------------------------------------------------

KRArrayRef _QBStringLocalizer::localizationsToTry(KRArrayRef preferred, kr::Ref<KRArrayRef>& holder) const {
  // No list, or one equal to the list read at construction, reuses the stored match and saves
  // matching again on each lookup.
  if (!preferred || sameList(preferred, processPreferredLocalizations_.get())) return defaultPrefLocs_.get();
  holder = match(bundleLocalizations_.get(), preferred);
  return holder.get();
}

kr::Ref<KRStringRef> _QBStringLocalizer::localizedStringWithString(KRStringRef key, KRArrayRef preferred) const {
  if (!bundle_) return nullptr;
  return localizedStringWithString(key, bundle_.get(), preferred);
}

kr::Ref<KRStringRef> _QBStringLocalizer::localizedStringWithString(KRStringRef key, KRBundleRef bundle,
                                                                   KRArrayRef preferred) const {
  QB_REQUIRE_PARAMETER(key != nullptr, "string != nil", kSourceFile);
  kr::Ref<KRArrayRef> holder;
  KRArrayRef order = localizationsToTry(preferred, holder);
  const KRIndex count = order ? KRArrayGetCount(order) : 0;
  // An empty value does not end the search. If the order is fr, en and fr holds an empty string,
  // the value of en is returned.
  for (KRIndex i = 0; i < count; ++i) {
    KRStringRef locale = asString(KRArrayGetValueAtIndex(order, i));
    if (!locale) continue;
    kr::Ref<KRStringRef> value = localizedStringWithString(key, bundle, locale);
    if (value && KRStringGetLength(value.get()) > 0) return value;
  }
  // Reached when no localization had a non-empty value. This source exists only for the InfoPlist
  // table, and an empty or non-string entry in it counts as absent too.
  if (!unlocalizedInfoPlistStrings_) return nullptr;
  kr::Ref<const kr::Object> value = unlocalizedInfoPlistStrings_->objectForKey(key, RZClass::string());
  KRStringRef text = asString(value.get());
  return text && KRStringGetLength(text) > 0 ? kr::Ref<KRStringRef>(text) : nullptr;
}

kr::Ref<KRStringRef> _QBStringLocalizer::localizedStringWithString(KRStringRef key, KRBundleRef bundle,
                                                                   KRStringRef localeCode) const {
  QB_REQUIRE_PARAMETER(key != nullptr, "string != nil", kSourceFile);
  QB_REQUIRE_PARAMETER(localeCode != nullptr, "localeCode != nil", kSourceFile);
  // While the strings are read, a crash report can name the bundle concerned. Set and clear must
  // stay paired: a return between them would leave the message standing for unrelated code.
  _QBSetCrashMessage(crashMessage_.get());
  kr::Ref<KRStringRef> value = stringsContent_.stringForString(key, localeCode, bundle, defaultPrefLocs_.get());
  _QBClearCrashMessage();
  return value;
}

kr::Ref<KRDictionaryRef> _QBStringLocalizer::localizedStringsWithStrings(KRArrayRef keys, KRArrayRef preferred) const {
  QB_REQUIRE_PARAMETER(keys != nullptr, "strings != nil", kSourceFile);
  // The answer is a dictionary even when there is no bundle. Keys without a value are left out, so
  // callers compare the keys to find what is missing.
  kr::Ref<KRMutableDictionaryRef> out = newMutableDictionary();
  if (bundle_)
    for (KRIndex i = 0, n = KRArrayGetCount(keys); i < n; ++i)
      if (KRStringRef key = asString(KRArrayGetValueAtIndex(keys, i)))
        if (kr::Ref<KRStringRef> value = localizedStringWithString(key, bundle_.get(), preferred))
          KRDictionarySetValue(out.get(), key, value.get());
  return immutableCopy(out.get());
}

kr::Ref<KRDictionaryRef> _QBStringLocalizer::localizedStringDictionaryWithString(KRStringRef key,
                                                                                 KRStringRef defaultValue) const {
  QB_REQUIRE_PARAMETER(key != nullptr, "string != nil", kSourceFile);
  kr::Ref<KRMutableDictionaryRef> out = newMutableDictionary();
  if (bundle_)
    for (KRIndex i = 0, n = KRArrayGetCount(bundleLocalizations_.get()); i < n; ++i) {
      KRStringRef locale = asString(KRArrayGetValueAtIndex(bundleLocalizations_.get(), i));
      if (!locale) continue;
      kr::Ref<KRStringRef> value = localizedStringWithString(key, bundle_.get(), locale);
      if (!value) continue;
      kr::Ref<KRStringRef> canonical = kr::adopt(KRLocaleCreateCanonicalLanguageIdentifierFromString(nullptr, locale));
      // A name without a canonical form is used as it stands. When two localizations share one
      // canonical form, the one later in the list replaces the earlier value.
      KRDictionarySetValue(out.get(), canonical ? canonical.get() : locale, value.get());
    }
  // Stored whether or not there is a bundle, so a localizer of no bundle still answers the default
  // when one is given.
  if (defaultValue) KRDictionarySetValue(out.get(), kQBDefaultLocalizedValueKey, defaultValue);
  return immutableCopy(out.get());
}

// Works in two passes: first it reads each localization's table and sorts the results by key, then
// it calls the block once per key. With null keys, the first table that exists supplies them, and
// a key found only in a later table is not reported.
void _QBStringLocalizer::enumerateLocalizedStringsForKeys(KRSetRef keys, const EnumerationBlock& block) const {
  QB_REQUIRE_PARAMETER(bool(block), "block != nil", kSourceFile);
  if (!bundle_ || KRArrayGetCount(bundleLocalizations_.get()) == 0) return;
  const bool china = __QBDefaultsGetSharedInstance()->isRegionChina();
  // asked is what is fetched from the tables, keySet is what is reported. In China the key Name is
  // fetched as Name and Name#CH, but the block sees only Name.
  kr::Ref<KRSetRef> asked(keys);
  if (keys && china) {
    kr::Ref<KRMutableSetRef> both = kr::adopt(KRSetCreateMutableCopy(nullptr, 0, keys));
    // The walk goes over keys and not over both, because both grows meanwhile.
    for (const void* k : setValues(keys))
      if (KRStringRef key = asString(k)) KRSetAddValue(both.get(), concat(key, chinaSuffix()).get());
    asked = kr::Ref<KRSetRef>(both.get());
  }
  kr::Ref<KRSetRef> keySet(keys);
  _QBSetCrashMessage(crashMessage_.get());
  // Each key's values and missing localizations gather in lists, in the
  // order of the localizations, and become its dictionary and set once, at
  // the end: a bundle with many localizations and keys makes no dictionary
  // grow entry by entry.
  struct PerKey {
    std::vector<const void*> localizations, values, missing;
  };
  // keyList, chinaKeys and perKey share one index. listKeys fills them together, so any change to
  // keySet needs another call to it. keyList only borrows the keys that keySet holds.
  std::vector<const void*> keyList;
  std::vector<kr::Ref<KRStringRef>> chinaKeys;
  std::vector<PerKey> perKey;
  // The tables hold the values the lists name until the dictionaries do.
  std::vector<kr::Ref<KRDictionaryRef>> tables;
  const auto listKeys = [&] {
    keyList = setValues(keySet.get());
    perKey.assign(keyList.size(), PerKey{});
    if (!china) return;
    chinaKeys.resize(keyList.size());
    for (size_t i = 0; i < keyList.size(); ++i)
      if (KRStringRef key = asString(keyList[i])) chinaKeys[i] = concat(key, chinaSuffix());
  };
  if (keySet) listKeys();
  for (KRIndex i = 0, n = KRArrayGetCount(bundleLocalizations_.get()); i < n; ++i) {
    KRStringRef locale = asString(KRArrayGetValueAtIndex(bundleLocalizations_.get(), i));
    if (!locale) continue;
    kr::Ref<KRDictionaryRef> table =
        stringsContent_.uncheckedObjectsForKeys(asked.get(), locale, bundle_.get(), defaultPrefLocs_.get());
    // A localization without a table is passed over entirely. It is not listed as missing for any
    // key; that list names only localizations whose table exists but lacks the key.
    if (!table) continue;
    tables.push_back(table);
    if (!keySet) {
      kr::Ref<KRMutableSetRef> fromTable = newMutableSet();
      for (const void* k : dictionaryKeys(table.get()))
        if (asString(k)) KRSetAddValue(fromTable.get(), k);
      // keySet has to be in place before listKeys reads it. Setting asked as well limits the reads
      // of later tables to these keys.
      keySet = kr::Ref<KRSetRef>(fromTable.get());
      asked = keySet;
      listKeys();
    }
    for (size_t k = 0; k < keyList.size(); ++k) {
      KRStringRef key = asString(keyList[k]);
      if (!key) continue;
      KRTypeRef value = nullptr;
      // The suffixed key is tried first and the plain one only when it is absent, so a
      // localization without a China variant still gives its ordinary value.
      if (china && chinaKeys[k]) value = KRDictionaryGetValue(table.get(), chinaKeys[k].get());
      if (!value) value = KRDictionaryGetValue(table.get(), key);
      if (!value) {
        perKey[k].missing.push_back(locale);
        continue;
      }
      // The fetched values are not checked for type. One that is not a string counts neither as a
      // value nor as missing.
      if (!asString(value)) continue;
      perKey[k].localizations.push_back(locale);
      perKey[k].values.push_back(value);
    }
  }
  // All tables are read by now, so the message is cleared before the block runs code of the
  // caller.
  _QBClearCrashMessage();
  for (size_t k = 0; k < keyList.size(); ++k) {
    KRStringRef key = asString(keyList[k]);
    if (!key) continue;
    const PerKey& found = perKey[k];
    // Pairs localizations[i] with values[i], which were pushed together above. The dictionary
    // retains both.
    kr::Ref<KRDictionaryRef> values = kr::adopt(
        KRDictionaryCreate(nullptr, const_cast<const void**>(found.localizations.data()),
                           const_cast<const void**>(found.values.data()), KRIndex(found.values.size()),
                           &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
    kr::Ref<KRSetRef> missing = kr::adopt(KRSetCreate(nullptr, const_cast<const void**>(found.missing.data()),
                                                      KRIndex(found.missing.size()), &kKRTypeSetCallBacks));
    bool stop = false;
    // Called for a requested key even when both collections are empty, as happens when no table
    // exists. The block must retain the dictionary or set to use them after it returns.
    block(key, values.get(), missing.get(), &stop);
    if (stop) break;
  }
}

std::string _QBStringLocalizer::debugDescription() const {
  std::string name = "(no bundle)";
  if (bundleProvider_)
    if (kr::Ref<KRStringRef> last = kr::adopt(KRURLCopyLastPathComponent(bundleProvider_->bundleURL())))
      name = kr::utf8(last.get());
  // Holds only the fixed text and a pointer, about 44 bytes with a 64-bit address. The bundle name
  // can be of any length and is appended outside the buffer.
  char head[64];
  snprintf(head, sizeof head, "<_QBStringLocalizer %p> { '", static_cast<const void*>(this));
  return std::string(head) + name + "'; " + stringsContent_.debugDescription() + " }";
}

void _QBStringLocalizerPrewarmAllLocalizations(const _QBStringLocalizer* localizer) {
  if (!localizer) return;
  // A localizer of no bundle passes a null bundle and an empty list here.
  localizer->stringsContent().prewarmAllLocalizationsWithBundle(localizer->bundle(), localizer->bundleLocalizations());
}

_QBStringLocalizer::Ref _QBBundleGetLocalizer(_QBDatabase* db, QBBundleID unit, VXStringID delegate,
                                             const FSNodePropertyProviding* node) {
  if (unit && db)
    if (const QBBundleData* data = _QBBundleGet(db, unit)) {
      // Once the unit's data is found, the answer comes from the database alone. An item that is
      // not a container gives none, even if node is a directory.
      if (!(data->_itemFlags & kQBBundleItemIsContainer)) return nullptr;
      // The shared localizer stands for the bundle itself, so a request with a delegate goes the
      // ordinary way.
      if (delegate == 0 && data->_clas == kQBBundleClassPellmark)
        return _QBStringLocalizer::Ref(_QBStringLocalizer::pellmarkLocalizer());
      return _QBStringLocalizer::initWithDatabase(db, unit, delegate);
    }
  // Reached without a unit or database, or when the database has no data for the unit.
  if (node && node->isDirectory()) return _QBStringLocalizer::initWithBundleURL(node->URL(), KRSTR("InfoPlist"));
  return nullptr;
}

// ---- A URL's preferred localizations ----------------------------------------------------

namespace {
KRStringRef preferredLocalizationsKey() { return KRSTR("com.orvane.quaybell.preferredLocalizations"); }
bool keepsURLPreferences() { return __QBDefaultsGetSharedInstance()->isServer() || _QBIsAgent(); }
}  // namespace

kr::Ref<KRArrayRef> qb_preferredLocalizations(KRURLRef url) {
  if (!url || !keepsURLPreferences()) return nullptr;
  KRTypeRef value = nullptr;
  if (!KRURLCopyResourcePropertyForKey(url, preferredLocalizationsKey(), &value, nullptr)) return nullptr;
  // The copied value belongs to this function, and owned releases it on return. list is the same
  // object, so the returned Ref takes its own reference before that happens.
  kr::Ref<KRTypeRef> owned = kr::adopt(value);
  KRArrayRef list = asArray(value);
  // A value of another type is treated like no value.
  return list ? kr::Ref<KRArrayRef>(list) : nullptr;
}

void qb_setPreferredLocalizations(KRURLRef url, KRArrayRef localizations) {
  if (!url || !keepsURLPreferences()) return;
  KRURLSetTemporaryResourcePropertyForKey(url, preferredLocalizationsKey(), localizations);
}

namespace {

// The defaults object asks the localizer for the prescribed localizations.
void installPreferredLocalizationsOverride() {
  // The function is passed as a pointer and reads the environment at each call, so a list set
  // later by the test rig is still seen by localizers made after that.
  Quaybell::defaults::setPreferredLocalizationsOverride(&_QBStringLocalizer::preferredLocalizationsForVettrigs);
  (void)_QBStringLocalizerInstallHooks();
}

}  // namespace

void Quaybell::Installation::installStringLocalizer() {
  ::installPreferredLocalizationsOverride();
}
