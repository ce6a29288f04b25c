// QBStringLocalizer.h — the string localizer: what string key K of string
// table T of a bundle reads in the user's languages, and the names built on
// it (".localized" folders, system folders, canonical names, bundle names)
// and the gathering of an Info dictionary's localized strings.
//
// What a localizer guarantees:
// - It is immutable after it is made and may be used from any thread; only
//   its strings content's cache grows (QBStringsFileContent.h).
// - Localizations are tried development region first ("en" when the bundle
//   names none); a single lookup answers the first non-empty value in the
//   order of the preferred localizations, then (table "InfoPlist") the
//   bundle's own Info-dictionary value. In the China region K + "#CH" is
//   preferred over K everywhere.
// - Absence is the only failure answer; a missing argument that is required
//   is a programming error ("Invalid parameter not satisfying: …").
// - Localizations from outside (a URL's list, QB_PREFERRED_LOCALIZATIONS)
//   reach file names only through Kelvane's resource lookup, which accepts
//   only names of [A-Za-z0-9_@-]; ".localized" names check the same.
// - The test override of the preferred localizations is read and written
//   only in the test rig (the defaults object's isInVettrigRigInsecure).
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "Kelvane/KRArray.h"
#include "Kelvane/KRBundle.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRSet.h"
#include "Kelvane/KRString.h"
#include "Kelvane/KRURL.h"
#include "Ostrabase/RZObject.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/tables/QBBundleData.h"
#include "Quaybell/tables/QBLazyPropertyList.h"
#include "urlproperties/QBStringsFileContent.h"

class _QBBundleProvider;
class _QBDatabase;
class FSNodePropertyProviding;

class _QBStringLocalizer final : public RZObject {
  RZ_DECLARE_CLASS(_QBStringLocalizer);

  using Ref = kr::Ref<const _QBStringLocalizer>;
  // (key, localization → value, localizations without a value, stop flag).
  using EnumerationBlock = std::function<void(KRStringRef key, KRDictionaryRef values, KRSetRef missing, bool* stop)>;

  // ---- Making one (each answers the localizer or none) ----
  static Ref init() { return nullptr; }
  static Ref initWithBundleURL(KRURLRef bundleURL, KRStringRef stringsFile, bool checkMainBundle = true,
                               bool legacyLocalizationList = false);
  static Ref initWithKRBundle(KRBundleRef bundle, KRStringRef stringsFile, bool legacyLocalizationList = false);
  // The designated form; a provider of none gives a localizer of no bundle.
  static Ref initWithBundleProvider(kr::Ref<const _QBBundleProvider> provider, KRStringRef stringsFile,
                                    bool legacyLocalizationList);
  // A registered bundle (delegate: the store string of a library delegate's
  // name, 0 for the bundle itself), table "InfoPlist".
  static Ref initWithDatabase(_QBDatabase* db, QBBundleID bundleUnit, VXStringID delegate);
  // A registered plug-in's bundle (its base data's bookmark), table "InfoPlist".
  static Ref initWithDatabasePluginUnit(_QBDatabase* db, uint32_t pluginUnit);

  // ---- Shared localizers ----
  static Ref newSystemFolderLocalizer();
  static Ref newFrameworkBundleLocalizer();
  static const _QBStringLocalizer* pellmarkLocalizer();

  // ---- Class-wide answers ----
  // The one string that stands for a missing value in a localization: a
  // fixed UUID-form text, the same in every process and across restarts,
  // since registration stores it in the database (borrowed).
  static KRStringRef missingLocalizationPlaceholder();
  static bool useLegacyLocalizationListForPlatform(uint32_t platform, uint32_t sdkVersion);
  // In the unit-test runner (the defaults object's isInVettrigRigInsecure),
  // QB_PREFERRED_LOCALIZATIONS split at "||" into an array of strings (read
  // at each call); otherwise, or when the variable is unset, null.
  static kr::Ref<KRArrayRef> preferredLocalizationsForVettrigs();
  // In the test rig only: writes the list joined by "||", or removes the
  // variable for none. The rig calls it before other threads start.
  static void setPreferredLocalizationsForVettrigs(KRArrayRef localizations);

  // ---- Lookups ----
  kr::Ref<KRStringRef> localizedStringWithString(KRStringRef key, KRArrayRef preferredLocalizations) const;
  kr::Ref<KRStringRef> localizedStringWithString(KRStringRef key, KRBundleRef bundle,
                                                 KRArrayRef preferredLocalizations) const;
  kr::Ref<KRStringRef> localizedStringWithString(KRStringRef key, KRBundleRef bundle, KRStringRef localeCode) const;
  kr::Ref<KRDictionaryRef> localizedStringsWithStrings(KRArrayRef keys, KRArrayRef preferredLocalizations) const;
  // canonical localization → value over every localization, plus the default
  // value under "QBDefaultLocalizedValue" when one is given.
  kr::Ref<KRDictionaryRef> localizedStringDictionaryWithString(KRStringRef key, KRStringRef defaultValue) const;
  void enumerateLocalizedStringsForKeys(KRSetRef keys, const EnumerationBlock& block) const;
  void enumerateLocalizedStrings(const EnumerationBlock& block) const { enumerateLocalizedStringsForKeys(nullptr, block); }

  std::string debugDescription() const;

  const _QBBundleProvider* bundleProvider() const noexcept { return bundleProvider_.get(); }
  KRBundleRef bundle() const noexcept { return bundle_.get(); }
  KRArrayRef bundleLocalizations() const noexcept { return bundleLocalizations_.get(); }
  KRArrayRef bundleLocalizationsWithDefaultPrefLocs() const noexcept { return defaultPrefLocs_.get(); }
  const _QBStringsFileContent& stringsContent() const noexcept { return stringsContent_; }

  // ---- Gathering an Info dictionary's localized strings at registration ----
  // Domains: 1 the bundle's names and microphone text, 2 the descriptions of
  // declared types, 4 the names of document types.
  static void gatherLocalizedStringsForQBBundleProvider(kr::Ref<const _QBBundleProvider> provider,
                                                        KRMutableDictionaryRef info, uint32_t domains,
                                                        bool delegatesMightBeMainBundle, bool legacyLocalizationList);
  static void gatherLocalizedStringsForKRBundle(KRBundleRef bundle, KRMutableDictionaryRef info, uint32_t domains,
                                                bool delegatesMightBeMainBundle, bool legacyLocalizationList);
  // Adds the strings under stringKey of the dictionaries of info[arrayKey] to
  // their domains' sets (domain "" the bundle itself).
  static void findKeysToLocalizeInInfoDictionary(KRDictionaryRef info, KRStringRef arrayKey, KRStringRef stringKey,
                                                 KRMutableDictionaryRef localizedKeys);

  // ---- System-folder and canonical names ----
  static kr::Ref<KRStringRef> localizedSystemFolderNameForNode(const FSNodePropertyProviding* node,
                                                               KRArrayRef preferredLocalizations, QBContext* context);
  static kr::Ref<KRDictionaryRef> localizedSystemFolderNamesForNode(const FSNodePropertyProviding* node,
                                                                    QBContext* context);
  static kr::Ref<KRStringRef> localizedStringForCanonicalString(KRStringRef canonical,
                                                                KRArrayRef preferredLocalizations, QBContext* context);
  static kr::Ref<KRDictionaryRef> localizedStringsForCanonicalString(KRStringRef canonical, QBContext* context);
  // Adds a canonical-string unit for every key of the localizer that the
  // database does not know yet; answers how many were added.
  static uint64_t registerCanonicalNames(_QBDatabase* db, const _QBStringLocalizer* localizer);

 private:
  _QBStringLocalizer(kr::Ref<const _QBBundleProvider> provider, KRStringRef stringsFile, bool legacy);
  KRArrayRef localizationsToTry(KRArrayRef preferredLocalizations, kr::Ref<KRArrayRef>& holder) const;

  _QBStringsFileContent stringsContent_;
  kr::Ref<const _QBLazyPropertyList> unlocalizedInfoPlistStrings_;
  kr::Ref<KRArrayRef> bundleLocalizations_;
  kr::Ref<KRArrayRef> defaultPrefLocs_;
  kr::Ref<KRArrayRef> processPreferredLocalizations_;  // what defaultPrefLocs_ was matched against
  kr::Ref<const _QBBundleProvider> bundleProvider_;
  kr::Ref<KRBundleRef> bundle_;        // the provider's bundle, opened once when the localizer is made
  kr::Ref<KRStringRef> crashMessage_;  // "Reading localized string from <path>"
};

// Installs the localizer's bodies in the tables' URL-property services, the
// display-name factories' seam and the database's cleaning (once).
bool _QBStringLocalizerInstallHooks();

// Loads every strings file (or the loctable) of every localization ahead of use.
void _QBStringLocalizerPrewarmAllLocalizations(const _QBStringLocalizer* localizer);

// A registered bundle's localizer (pellmark: the shared one), else for a
// folder node one over its URL; none otherwise.
_QBStringLocalizer::Ref _QBBundleGetLocalizer(_QBDatabase* db, QBBundleID unit, VXStringID delegate,
                                             const FSNodePropertyProviding* node);

// A URL's own preferred localizations ("com.orvane.quaybell.preferredLocalizations"),
// kept as a temporary resource value; only the daemon and the UI agent keep
// them, elsewhere the reader answers none and the writer does nothing.
kr::Ref<KRArrayRef> qb_preferredLocalizations(KRURLRef url);
void qb_setPreferredLocalizations(KRURLRef url, KRArrayRef localizations);

// ---- Localized names ----------------------------------------------------------------

// The ".localized" folder's localized name in the localization (none: the
// user's best match among its files), or none.
kr::Ref<KRStringRef> _QBGetDotLocalizedNameForNode(const FSNodePropertyProviding* node, KRStringRef localization);
// base name → name read from <folder>/.localized/<L>.strings (string values only), or none.
kr::Ref<KRDictionaryRef> _QBGetDotLocalizedStringsForLocale(const FSNodePropertyProviding* node,
                                                             KRStringRef localization);
// base name → (canonical localization → name) over every file, or none.
kr::Ref<KRDictionaryRef> _QBGetDotLocalizedNameDictionaries(const FSNodePropertyProviding* node);
// The names of the folder's items that end in the suffix (case-sensitive),
// without it when strip is set; none when there are none.
kr::Ref<KRArrayRef> _QBCopyFileNamesWithSuffix(KRStringRef directoryPath, KRStringRef suffix, bool strip);
// A copy holding only the entries whose value is a string.
kr::Ref<KRDictionaryRef> _QBGetSanitizedBundleStringDictionary(KRDictionaryRef dictionary);
// The display name of a canonical name ("Computer": the machine's name);
// the name itself when there is no translation; none for none.
kr::Ref<KRStringRef> _QBCopyDisplayNameForCanonicalName(KRStringRef name);
// The registered bundle's localized name followed by the node's extension,
// or none (see docs/subsystems/urlproperties.md for the fast and slow paths).
kr::Ref<KRStringRef> _QBBundleGetLocalizedName(_QBDatabase* db, QBBundleID unit, KRStringRef displayNameContext,
                                               const FSNodePropertyProviding* node, KRArrayRef preferredLocalizations,
                                               bool shortOnly);
