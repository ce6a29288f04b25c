// Installs the localizer's bodies where lower layers and the display-name
// factories reach it: the tables' URL-property services, the factories'
// localizer seam and the database's cleaning (canonical names).
#include "Log/Log.h"
#include "Quaybell/base/QBLogging.h"
#include "database/QBDatabaseStore.h"
#include "filesystem/FSNode.h"
#include "tables/QBURLPropertyServices.h"
#include "urlproperties/QBDisplayNameSources.h"
#include "urlproperties/QBStringLocalizer.h"

namespace {

// The pointer is borrowed and the context keeps ownership. A null context gives a null database,
// which the name hooks below pass on as it is.
_QBDatabase* databaseOf(QBContext* context) { return context ? context->db.get() : nullptr; }

template <class R>
auto leak(R ref) {
  // Gives up the Ref's own reference without releasing it. The hook entries return raw pointers,
  // so whoever calls one owns the result and must adopt or release it; returning get() instead
  // would hand back an object the dying Ref may have freed.
  return ref.leak();
}

}  // namespace

// Installed once, from the localizer's own file so that any program that
// links the localizer gets its bodies.
bool _QBStringLocalizerInstallHooks() {
  // The lambda is the initializer of a function static, so concurrent first callers wait until it
  // has finished and later calls just read true. Nothing it runs may call this function again,
  // since re-entering a static's initialization is undefined.
  static const bool installed = [] {
  // Each of the three sets below is copied from the current one, changed and installed whole.
  // Other files put their own entries into this same set, such as the show-all-extensions setter,
  // and starting from an empty set would drop them.
  Quaybell::URLPropertyServices services = Quaybell::urlPropertyServices();
  services._QBStringLocalizer_missingLocalizationPlaceholder = [] {
    return _QBStringLocalizer::missingLocalizationPlaceholder();
  };
  services._QBStringLocalizer_useLegacyLocalizationListForPlatform = [](uint32_t platform, uint32_t sdk) -> Boolean {
    return _QBStringLocalizer::useLegacyLocalizationListForPlatform(platform, sdk);
  };
  services._QBBundleGetLocalizer_localizedStringDictionaryWithString =
      [](_QBDatabase* db, QBBundleID unit, const FSNode* node, KRStringRef string,
         KRStringRef defaultValue) -> KRDictionaryRef {
    // The localizer may be null, and so may the string. Either case gives a null dictionary, and
    // the lookup is not made.
    _QBStringLocalizer::Ref localizer = _QBBundleGetLocalizer(db, unit, 0, node);
    return localizer && string ? leak(localizer->localizedStringDictionaryWithString(string, defaultValue)) : nullptr;
  };
  services._QBStringLocalizer_gatherLocalizedStringsForKRBundle =
      [](KRBundleRef bundle, KRMutableDictionaryRef info, uint32_t domains, Boolean delegatesMightBeMainBundle,
         Boolean legacy) -> Boolean {
    if (!info) return false;
    // The result tells whether this call supplied the dictionary, so its state is taken before
    // gathering. If it was absent and is D1 afterwards, the answer is true; D1 before and D2 after
    // is also true; D1 both times is false. The objects' identity is compared, not their contents.
    const bool had = KRDictionaryGetValue(info, KRSTR("_QBLocalizedStringsDictionary")) != nullptr;
    KRTypeRef before = KRDictionaryGetValue(info, KRSTR("_QBLocalizedStringsDictionary"));
    _QBStringLocalizer::gatherLocalizedStringsForKRBundle(bundle, info, domains, delegatesMightBeMainBundle, legacy);
    KRTypeRef after = KRDictionaryGetValue(info, KRSTR("_QBLocalizedStringsDictionary"));
    return after && (!had || after != before);
  };
  services._QBBundleGetLocalizedNameWithContext = [](_QBDatabase* db, QBBundleID unit, KRStringRef contextName,
                                                     const FSNode* node, KRArrayRef preferred) -> KRStringRef {
    return leak(_QBBundleGetLocalizedName(db, unit, contextName, node, preferred, false));
  };
  Quaybell::Hooks<Quaybell::URLPropertyServices>::install(services);

  Quaybell::DisplayNameLocalizer names = Quaybell::displayNameLocalizer();
  names.preferredLocalizationsForNode = [](const FSNodePropertyProviding* node) -> KRArrayRef {
    // A null node is answered here, because its URL is needed for the lookup.
    return node ? leak(qb_preferredLocalizations(node->URL())) : nullptr;
  };
  names.bundleLocalizedName = [](QBContext* context, QBBundleID unit, const FSNodePropertyProviding* node,
                                 KRArrayRef preferred) -> KRStringRef {
    // No context name is given on this route, unlike the database-level entry above, which passes
    // its caller's on.
    return leak(_QBBundleGetLocalizedName(databaseOf(context), unit, nullptr, node, preferred, false));
  };
  names.nodeBundleLocalizedString = [](const FSNodePropertyProviding* node, KRStringRef key,
                                       KRArrayRef preferred) -> KRStringRef {
    // The tests run left to right, so the node is known to be non-null before it is asked about
    // IO. A node that may not issue IO gets no localizer and thus a null string. Database and unit
    // are passed empty, which leaves the node as the only thing that identifies the bundle.
    _QBStringLocalizer::Ref localizer = key && node && node->canIssueIO() ? _QBBundleGetLocalizer(nullptr, 0, 0, node)
                                                                         : nullptr;
    return localizer ? leak(localizer->localizedStringWithString(key, preferred)) : nullptr;
  };
  names.nodeBundleLocalizedStringDictionary = [](const FSNodePropertyProviding* node,
                                                 KRStringRef key) -> KRDictionaryRef {
    // Guarded in the same way as the single-string lookup, but it asks for the dictionary of
    // localizations and passes no default value.
    _QBStringLocalizer::Ref localizer = key && node && node->canIssueIO() ? _QBBundleGetLocalizer(nullptr, 0, 0, node)
                                                                         : nullptr;
    return localizer ? leak(localizer->localizedStringDictionaryWithString(key, nullptr)) : nullptr;
  };
  names.dotLocalizedName = [](const FSNodePropertyProviding* node, KRStringRef localization) -> KRStringRef {
    return leak(_QBGetDotLocalizedNameForNode(node, localization));
  };
  names.dotLocalizedNameDictionaries = [](const FSNodePropertyProviding* node) -> KRDictionaryRef {
    return leak(_QBGetDotLocalizedNameDictionaries(node));
  };
  names.localizedSystemFolderName = [](const FSNodePropertyProviding* node, KRArrayRef preferred,
                                       QBContext* context) -> KRStringRef {
    return leak(_QBStringLocalizer::localizedSystemFolderNameForNode(node, preferred, context));
  };
  names.localizedSystemFolderNames = [](const FSNodePropertyProviding* node, QBContext* context) -> KRDictionaryRef {
    return leak(_QBStringLocalizer::localizedSystemFolderNamesForNode(node, context));
  };
  names.canonicalStringLocalized = [](QBContext* context, KRStringRef canonical,
                                      KRArrayRef preferred) -> KRStringRef {
    // The argument order changes here: the hook takes the context first, the localizer takes it
    // last.
    return leak(_QBStringLocalizer::localizedStringForCanonicalString(canonical, preferred, context));
  };
  names.canonicalStringLocalizations = [](QBContext* context, KRStringRef canonical) -> KRDictionaryRef {
    return leak(_QBStringLocalizer::localizedStringsForCanonicalString(canonical, context));
  };
  Quaybell::Hooks<Quaybell::DisplayNameLocalizer>::install(names);

  Quaybell::Database::CleaningHooks cleaning = Quaybell::Database::cleaningHooks();
  // This body runs when the database's cleaning calls it, not during installation. Each temporary
  // localizer lives until the end of its own statement, which covers the registration that uses
  // its raw pointer. Both results are discarded, so a failure with system folders does not keep
  // the framework strings from being registered.
  cleaning.registerCanonicalNames = [](_QBDatabase* db) {
    QB_LOG_DEFAULT(_QBDefaultLog(), "Registering system folder names");
    (void)_QBStringLocalizer::registerCanonicalNames(db, _QBStringLocalizer::newSystemFolderLocalizer().get());
    QB_LOG_DEFAULT(_QBDefaultLog(), "Registering framework bundle localized strings");
    (void)_QBStringLocalizer::registerCanonicalNames(db, _QBStringLocalizer::newFrameworkBundleLocalizer().get());
  };
  Quaybell::Database::setCleaningHooks(std::move(cleaning));
  return true;
  }();
  return installed;
}
