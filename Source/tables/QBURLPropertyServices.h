// QBURLPropertyServices.h — what the tables ask of URL resource properties
// and localization, whose subsystem (urlproperties) sits above them and
// installs these bodies from its QBBodies.h
// (Quaybell::Hooks<URLPropertyServices>::install). Until then each entry is
// absent: no placeholder (so no stored value is taken for one), no
// localizer.
//
// Entries:
//   _QBStringLocalizer_missingLocalizationPlaceholder () → the string that
//     stands for a missing value in localization dictionaries (borrowed; it
//     lives for the process and equals no real value).
//   _QBBundleGetLocalizer_localizedStringDictionaryWithString (database,
//     bundle unit, node, string, default value) → the registered bundle's
//     string localizer (_QBBundleGetLocalizer(database, unit, none, node))
//     asked for localizedStringDictionaryWithString:defaultValue: (owned:
//     localization → string), or none without a localizer.
//   _QBDisplayNameConstructor_setShowAllExtensions (show): the process-wide
//     switch that shows every filename extension in display names.
//   _QBStringLocalizer_gatherLocalizedStringsForKRBundle (bundle, mutable
//     Info dictionary, domain mask, delegates-might-be-main-bundle, legacy
//     localization list) → whether localized strings were added: the
//     bundle's localized strings for registration under
//     "_QBLocalizedStringsDictionary". Least form: each localization's
//     InfoPlist.strings (QBInfoPlistStrings.h).
//   _QBStringLocalizer_useLegacyLocalizationListForPlatform (platform,
//     packed SDK version) → whether the bundle's localizations are listed
//     the old way. Least form: never.
//   _QBBundleGetLocalizedNameWithContext (database, bundle unit, display-name
//     context name, node, preferred localizations or none) → the bundle's
//     display name in that context (owned), or none. Absent: none (this
//     platform names no display-name contexts).
//   _QBGetJWTypeClass () → the platform's type-identifier class, as its
//     typeWithIdentifier: (identifier → the type object, or none for an
//     identifier that names no type). Absent: none (the class is not
//     available; callers report POSIX 78).
#pragma once

#include "Kelvane/KRBundle.h"
#include "Quaybell/base/QBBase.h"
#include "Quaybell/tables/QBBundleData.h"
#include "tables/QBHooks.h"
#include "tables/QBInfoPlistStrings.h"

class FSNode;
class _QBDatabase;

namespace Quaybell {

struct URLPropertyServices {
  using TypeWithIdentifier = kr::Ref<const kr::Object> (*)(KRStringRef identifier);
  TypeWithIdentifier (*_QBGetJWTypeClass)() = []() -> TypeWithIdentifier { return nullptr; };
  KRStringRef (*_QBBundleGetLocalizedNameWithContext)(_QBDatabase* db, QBBundleID unit, KRStringRef contextName,
                                                      const FSNode* node, KRArrayRef preferredLocalizations) =
      [](_QBDatabase*, QBBundleID, KRStringRef, const FSNode*, KRArrayRef) -> KRStringRef { return nullptr; };
  KRStringRef (*_QBStringLocalizer_missingLocalizationPlaceholder)() = []() -> KRStringRef { return nullptr; };
  KRDictionaryRef (*_QBBundleGetLocalizer_localizedStringDictionaryWithString)(
      _QBDatabase* db, QBBundleID unit, const FSNode* node, KRStringRef string, KRStringRef defaultValue) =
      [](_QBDatabase*, QBBundleID, const FSNode*, KRStringRef, KRStringRef) -> KRDictionaryRef { return nullptr; };
  void (*_QBDisplayNameConstructor_setShowAllExtensions)(Boolean show) = [](Boolean) {};
  Boolean (*_QBStringLocalizer_gatherLocalizedStringsForKRBundle)(KRBundleRef bundle, KRMutableDictionaryRef info,
                                                                  uint32_t domains, Boolean delegatesMightBeMainBundle,
                                                                  Boolean legacyLocalizationList) =
      [](KRBundleRef bundle, KRMutableDictionaryRef info, uint32_t, Boolean, Boolean) -> Boolean {
    return QBGatherInfoPlistStrings(bundle, info);
  };
  Boolean (*_QBStringLocalizer_useLegacyLocalizationListForPlatform)(uint32_t platform, uint32_t sdkVersion) =
      [](uint32_t, uint32_t) -> Boolean { return false; };
};

inline const URLPropertyServices& urlPropertyServices() noexcept { return Hooks<URLPropertyServices>::get(); }

}  // namespace Quaybell

QB_HOOKS_CONTRACT(Quaybell::URLPropertyServices, _QBGetJWTypeClass, _QBBundleGetLocalizedNameWithContext,
    _QBStringLocalizer_missingLocalizationPlaceholder, _QBBundleGetLocalizer_localizedStringDictionaryWithString,
    _QBDisplayNameConstructor_setShowAllExtensions, _QBStringLocalizer_gatherLocalizedStringsForKRBundle,
    _QBStringLocalizer_useLegacyLocalizationListForPlatform);
