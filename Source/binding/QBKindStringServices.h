// QBKindStringServices.h — what kind strings ask of URL resource properties
// and localization, whose subsystem (urlproperties) sits above binding and
// installs these bodies from its QBBodies.h
// (Quaybell::Hooks<KindStringServices>::install). Until then each entry is
// absent and answers none, so a kind string keeps its unformatted word and
// an architecture word stays unlocalized. Tests install fakes for a scope
// with qbtest::ScopedHooks.
//
// Entries (results owned by the caller):
//   _QBDisplayNameConstructor_unlocalizedNameForBundle (context, bundle
//     unit, bundle class, node of the bundle, preferred localizations or
//     none) → the unlocalized name of the bundle's display-name constructor
//     for those localizations, or none.
//   _QBDisplayNameConstructor_unlocalizedNamesForBundle (context, bundle
//     unit, bundle class, node) → localization code → unlocalized name, the
//     default constructor's under "QBDefaultLocalizedValue"
//     (kQBDefaultLocalizedValueKey, Quaybell/tables/QBLocalizedString.h), or
//     none.
//   _QBStringLocalizer_localizedStringForCanonicalString (canonical text,
//     preferred localizations or none, context) → the localized text, or
//     none.
//   qb_preferredLocalizationsForURL (URL of an item) → the localizations
//     preferred for the item at the URL, or none.
#pragma once

#include "Kelvane/KRArray.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRString.h"
#include "Kelvane/KRURL.h"
#include "Quaybell/tables/QBBundleData.h"
#include "Quaybell/tables/QBLocalizedString.h"
#include "tables/QBHooks.h"

class FSNode;
struct QBContext;

namespace Quaybell {

struct KindStringServices {
  KRStringRef (*_QBDisplayNameConstructor_unlocalizedNameForBundle)(QBContext* context, QBBundleID bundle,
                                                                    QBBundleClass bundleClass, const FSNode* node,
                                                                    KRArrayRef preferredLocalizations) =
      [](QBContext*, QBBundleID, QBBundleClass, const FSNode*, KRArrayRef) -> KRStringRef { return nullptr; };
  KRDictionaryRef (*_QBDisplayNameConstructor_unlocalizedNamesForBundle)(QBContext* context, QBBundleID bundle,
                                                                         QBBundleClass bundleClass,
                                                                         const FSNode* node) =
      [](QBContext*, QBBundleID, QBBundleClass, const FSNode*) -> KRDictionaryRef { return nullptr; };
  KRStringRef (*_QBStringLocalizer_localizedStringForCanonicalString)(KRStringRef canonical,
                                                                      KRArrayRef preferredLocalizations,
                                                                      QBContext* context) =
      [](KRStringRef, KRArrayRef, QBContext*) -> KRStringRef { return nullptr; };
  KRArrayRef (*qb_preferredLocalizationsForURL)(KRURLRef url) = [](KRURLRef) -> KRArrayRef { return nullptr; };
};

inline const KindStringServices& kindStringServices() noexcept { return Hooks<KindStringServices>::get(); }

}  // namespace Quaybell

QB_HOOKS_CONTRACT(Quaybell::KindStringServices, _QBDisplayNameConstructor_unlocalizedNameForBundle,
    _QBDisplayNameConstructor_unlocalizedNamesForBundle, _QBStringLocalizer_localizedStringForCanonicalString,
    qb_preferredLocalizationsForURL);
