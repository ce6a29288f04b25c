// Gathering an Info dictionary's localized strings at registration, into
// "_QBLocalizedStringsDictionary" (key → localization → string).
#include <string>
#include <vector>

#include "Kelvane/KRSafePath.h"
#include "Quaybell/base/KRValueReaders.h"
#include "bundlereading/QBBundleProvider.h"
#include "urlproperties/QBLocalizerSupport.h"
#include "urlproperties/QBStringLocalizer.h"

using namespace Quaybell::localizer;

namespace {

// Works out which strings of an Info dictionary need localizing, fetches their localizations and
// stores them back into that same dictionary under one key. The two entry points at the end differ
// in the kind of bundle they start from, and both hand a localizer and the bundle's URL to gather.
// Keys are grouped by domain: an entry that names a delegate bundle has its string looked up
// there, the others in the bundle itself. The results of all domains are merged, with the bundle's
// own strings taking precedence.
KRStringRef ownDomain() { return KRSTR(""); }

// The delegate bundle's folder: bundle / library path / domain, which must
// stay inside the bundle; both names come from the bundle's own Info
// dictionary.
kr::Ref<KRURLRef> delegateURL(KRURLRef bundleURL, KRStringRef libraryPath, KRStringRef domain) {
  kr::Ref<KRStringRef> base = bundleURL ? kr::adopt(KRURLCopyFileSystemPath(bundleURL, kKRURLPOSIXPathStyle)) : nullptr;
  if (!base || !libraryPath || !domain || KRStringGetLength(domain) == 0) return nullptr;
  const std::string relative = std::string(kr::utf8(libraryPath)) + "/" + std::string(kr::utf8(domain));
  std::string resolved;
  // The check is made on the joined path, because either part may hold ".." steps. A library path
  // "Library" with domain "A.bundle" resolves to Library/A.bundle in the bundle, while one that
  // leads out gives none.
  if (kr::paths::resolveInside(kr::utf8(base.get()), relative, resolved) != 0) return nullptr;
  kr::Ref<KRStringRef> path = kr::makeString(resolved);
  return kr::adopt(KRURLCreateWithFileSystemPath(nullptr, path.get(), kKRURLPOSIXPathStyle, true));
}

void gather(_QBStringLocalizer::Ref own, KRURLRef bundleURL, KRMutableDictionaryRef info, uint32_t domains,
            bool delegatesMightBeMainBundle, bool legacy) {
  if (!own || !info) return;
  kr::Ref<KRMutableDictionaryRef> results = newMutableDictionary();
  kr::Ref<KRMutableDictionaryRef> keysByDomain = newMutableDictionary();
  _QBStringLocalizerPrewarmAllLocalizations(own.get());

  kr::Ref<KRMutableSetRef> ownKeys = newMutableSet();
  if (domains & 1)
    for (KRStringRef key : {KRSTR("KRBundleDisplayName"), KRSTR("KRBundleName"), KRSTR("RZMicrophoneUsageDescription")})
      KRSetAddValue(ownKeys.get(), key);
  KRDictionarySetValue(keysByDomain.get(), ownDomain(), ownKeys.get());
  if (domains & 4)
    _QBStringLocalizer::findKeysToLocalizeInInfoDictionary(info, KRSTR("KRBundleDocumentTypes"),
                                                           KRSTR("KRBundleTypeName"), keysByDomain.get());
  if (domains & 2) {
    _QBStringLocalizer::findKeysToLocalizeInInfoDictionary(info, KRSTR("JWExportedTypeDeclarations"),
                                                           KRSTR("JWTypeDescription"), keysByDomain.get());
    _QBStringLocalizer::findKeysToLocalizeInInfoDictionary(info, KRSTR("JWImportedTypeDeclarations"),
                                                           KRSTR("JWTypeDescription"), keysByDomain.get());
  }

  KRStringRef libraryPath = asString(KRDictionaryGetValue(info, KRSTR("_QBBundleLibraryPath")));
  KRStringRef placeholder = _QBStringLocalizer::missingLocalizationPlaceholder();
  std::vector<const void*> keySets;
  std::vector<const void*> domainNames = dictionaryKeys(keysByDomain.get(), &keySets);
  for (size_t d = 0; d < domainNames.size(); ++d) {
    KRStringRef domain = static_cast<KRStringRef>(domainNames[d]);
    const bool isOwn = KREqual(domain, ownDomain());
    _QBStringLocalizer::Ref localizer = own;
    if (!isOwn) {
      kr::Ref<KRURLRef> url = libraryPath ? delegateURL(bundleURL, libraryPath, domain) : nullptr;
      localizer = url ? _QBStringLocalizer::initWithBundleURL(url.get(), KRSTR("InfoPlist"), delegatesMightBeMainBundle,
                                                              legacy)
                      : nullptr;
      if (!localizer) continue;
      _QBStringLocalizerPrewarmAllLocalizations(localizer.get());
    }
    localizer->enumerateLocalizedStringsForKeys(
        static_cast<KRSetRef>(keySets[d]), [&](KRStringRef key, KRDictionaryRef values, KRSetRef missing, bool*) {
          if (!isOwn && KRDictionaryGetValue(results.get(), key)) return;
          if (KRSetGetCount(missing) == 0) {
            KRDictionarySetValue(results.get(), key, values);
            return;
          }
          // The values and a placeholder for each missing localization, made
          // in one go (no localization is both).
          std::vector<const void*> texts;
          std::vector<const void*> localizations = dictionaryKeys(values, &texts);
          for (const void* localization : setValues(missing)) {
            localizations.push_back(localization);
            texts.push_back(placeholder);
          }
          kr::Ref<KRDictionaryRef> filled =
              kr::adopt(KRDictionaryCreate(nullptr, localizations.data(), texts.data(), KRIndex(texts.size()),
                                           &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
          KRDictionarySetValue(results.get(), key, filled.get());
        });
  }
  if (KRDictionaryGetCount(results.get()) == 0) return;
  // A display name that no localization gives (only placeholders) counts
  // as none, so that a bundle marked as having one shows its name.
  KRDictionaryRef display = asDictionary(KRDictionaryGetValue(results.get(), KRSTR("KRBundleDisplayName")));
  bool hasDisplayName = false;
  std::vector<const void*> displayValues;
  (void)dictionaryKeys(display, &displayValues);
  for (const void* value : displayValues) hasDisplayName |= !KREqual(value, placeholder);
  if (!hasDisplayName &&
      _QBGetBooleanFromDict(info, KRSTR("QBHasLocalizedDisplayName"))) {
    if (KRTypeRef name = KRDictionaryGetValue(results.get(), KRSTR("KRBundleName")))
      KRDictionarySetValue(results.get(), KRSTR("KRBundleDisplayName"), name);
    else
      KRDictionaryRemoveValue(results.get(), KRSTR("KRBundleDisplayName"));
  }
  KRDictionarySetValue(info, KRSTR("_QBLocalizedStringsDictionary"), immutableCopy(results.get()).get());
}

}  // namespace

// The entry's text is itself the key to look up later, so what is collected is the value under
// stringKey. Entries of another kind are skipped, and equal texts in one domain merge in the set.
void _QBStringLocalizer::findKeysToLocalizeInInfoDictionary(KRDictionaryRef info, KRStringRef arrayKey,
                                                            KRStringRef stringKey, KRMutableDictionaryRef localizedKeys) {
  KRArrayRef entries = info ? asArray(KRDictionaryGetValue(info, arrayKey)) : nullptr;
  if (!entries) return;
  for (KRIndex i = 0, n = KRArrayGetCount(entries); i < n; ++i) {
    KRDictionaryRef entry = asDictionary(KRArrayGetValueAtIndex(entries, i));
    if (!entry) continue;
    KRStringRef domain = asString(KRDictionaryGetValue(entry, KRSTR("_QBBundleLibraryDelegate")));
    if (!domain) domain = ownDomain();
    // The cast requires that the values of localizedKeys are mutable sets, which a caller that
    // fills the dictionary beforehand has to respect.
    auto set = (KRMutableSetRef)KRDictionaryGetValue(localizedKeys, domain);
    if (!set) {
      kr::Ref<KRMutableSetRef> made = newMutableSet();
      KRDictionarySetValue(localizedKeys, domain, made.get());
      set = made.get();
    }
    if (KRStringRef value = asString(KRDictionaryGetValue(entry, stringKey))) KRSetAddValue(set, value);
  }
}

// The URL is borrowed from the provider, which the by-value reference keeps alive until gather
// returns.
void _QBStringLocalizer::gatherLocalizedStringsForQBBundleProvider(kr::Ref<const _QBBundleProvider> provider,
                                                                   KRMutableDictionaryRef info, uint32_t domains,
                                                                   bool delegatesMightBeMainBundle, bool legacy) {
  if (!provider) return;
  KRURLRef url = provider->bundleURL();
  gather(initWithBundleProvider(provider, KRSTR("InfoPlist"), legacy), url, info, domains, delegatesMightBeMainBundle,
         legacy);
}

void _QBStringLocalizer::gatherLocalizedStringsForKRBundle(KRBundleRef bundle, KRMutableDictionaryRef info,
                                                           uint32_t domains, bool delegatesMightBeMainBundle,
                                                           bool legacy) {
  if (!bundle) return;
  // Here the URL is an owned copy, held in a local so that it outlasts the gather call.
  kr::Ref<KRURLRef> url = kr::adopt(KRBundleCopyBundleURL(bundle));
  gather(initWithKRBundle(bundle, KRSTR("InfoPlist"), legacy), url.get(), info, domains, delegatesMightBeMainBundle,
         legacy);
}
