// QBDisplayNameSources.h — where the display-name factories find localized
// names: the special sources of this subsystem (cloud containers,
// placeholders, data containers, unregistered bundle types, the names of
// applications from their paths) and the localizer's answers, which reach
// the factories through DisplayNameLocalizer so that the factories stand on
// their own until the localizer installs its bodies.
//
// What it guarantees:
// - Every source answers none rather than failing; only the
//   unregistered-type source also passes an error out (the failing step's,
//   else -10813).
// - The cloud-documents and desktop-services functions are looked up by name
//   once per process; absent (as on this platform), there is no cloud name
//   and no folder is busy, and the look-up is not repeated.
// - The test suffix is read from QB_SUFFIX_FOR_REMOTE_VETTRIGS only in the
//   test rig (the defaults object's isInVettrigRigInsecure), and set there
//   only; the rig sets it before other threads start.
#pragma once

#include "Quaybell/base/QBBase.h"
#include "Kelvane/KRArray.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRString.h"
#include "Ostrabase/RZError.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/tables/QBBundleData.h"
#include "database/QBDatabaseContext.h"
#include "tables/QBHooks.h"

class FSNodePropertyProviding;

namespace Quaybell {

// The localizer's answers that the factories use; each absent body answers
// none. Results are owned by the caller.
struct DisplayNameLocalizer {
  // The localizations preferred for the item at the node's URL
  // (qb_preferredLocalizations), or none.
  KRArrayRef (*preferredLocalizationsForNode)(const FSNodePropertyProviding* node) =
      [](const FSNodePropertyProviding*) -> KRArrayRef { return nullptr; };
  // A registered bundle's localized name for the localizations.
  KRStringRef (*bundleLocalizedName)(QBContext* context, QBBundleID unit, const FSNodePropertyProviding* node,
                                     KRArrayRef preferredLocalizations) =
      [](QBContext*, QBBundleID, const FSNodePropertyProviding*, KRArrayRef) -> KRStringRef { return nullptr; };
  // The node's bundle localizer (no unit, no class): one key's string for
  // the localizations, or all its localizations (localization → string).
  KRStringRef (*nodeBundleLocalizedString)(const FSNodePropertyProviding* node, KRStringRef key,
                                           KRArrayRef preferredLocalizations) =
      [](const FSNodePropertyProviding*, KRStringRef, KRArrayRef) -> KRStringRef { return nullptr; };
  KRDictionaryRef (*nodeBundleLocalizedStringDictionary)(const FSNodePropertyProviding* node, KRStringRef key) =
      [](const FSNodePropertyProviding*, KRStringRef) -> KRDictionaryRef { return nullptr; };
  // The ".localized" folder's name in the localization (none: the folder's
  // unlocalized entry), and all its names (base name → localization → name).
  KRStringRef (*dotLocalizedName)(const FSNodePropertyProviding* node, KRStringRef localization) =
      [](const FSNodePropertyProviding*, KRStringRef) -> KRStringRef { return nullptr; };
  KRDictionaryRef (*dotLocalizedNameDictionaries)(const FSNodePropertyProviding* node) =
      [](const FSNodePropertyProviding*) -> KRDictionaryRef { return nullptr; };
  // A system folder's localized name, and all of them (localization → name).
  KRStringRef (*localizedSystemFolderName)(const FSNodePropertyProviding* node, KRArrayRef preferredLocalizations,
                                           QBContext* context) =
      [](const FSNodePropertyProviding*, KRArrayRef, QBContext*) -> KRStringRef { return nullptr; };
  KRDictionaryRef (*localizedSystemFolderNames)(const FSNodePropertyProviding* node, QBContext* context) =
      [](const FSNodePropertyProviding*, QBContext*) -> KRDictionaryRef { return nullptr; };
  // A database canonical string localized, and all its localizations.
  KRStringRef (*canonicalStringLocalized)(QBContext* context, KRStringRef canonical,
                                          KRArrayRef preferredLocalizations) =
      [](QBContext*, KRStringRef, KRArrayRef) -> KRStringRef { return nullptr; };
  KRDictionaryRef (*canonicalStringLocalizations)(QBContext* context, KRStringRef canonical) =
      [](QBContext*, KRStringRef) -> KRDictionaryRef { return nullptr; };
};

inline const DisplayNameLocalizer& displayNameLocalizer() noexcept { return Hooks<DisplayNameLocalizer>::get(); }

}  // namespace Quaybell

// ---- Special display names ---------------------------------------------------------

// A cloud container's name (directories whose name holds "~" or is "Desktop"
// or "Documents", ignoring case), tried per localization, then with none.
kr::Ref<KRStringRef> _QBGetKQDisplayNameForContainerNode(const FSNodePropertyProviding* node,
                                                         KRArrayRef preferredLocalizations);
// The represented file name of a placeholder (side fault) node.
kr::Ref<KRStringRef> _QBGetKQDisplayNameForSideFaultFileNode(const FSNodePropertyProviding* node);
// A data container's "name" dictionary (localization → name), or none.
kr::Ref<KRDictionaryRef> _QBDNCGetDisplayNameForDataContainerNodeCommon(QBContext* context,
                                                                       const FSNodePropertyProviding* node);
// An unregistered bundle type's localized display name with the extension.
kr::Ref<KRStringRef> _QBBundleGetDisplayNameForNodeWithUnregisteredBundleType(QBContext* context,
                                                                              const FSNodePropertyProviding* node,
                                                                              KRStringRef extension,
                                                                              kr::Ref<const RZError>* outError);
// The node's bundle class through a database context of the default service
// domain; false with the context's error when it cannot be opened.
QB_NODISCARD bool _QBDNCGetBundleClass(Quaybell::Database::Context& context, const FSNodePropertyProviding* node,
                          QBBundleClass* outClass, kr::Ref<const RZError>* outError);

// The name without its path extension and the dot before it (the name
// itself when it has none).
kr::Ref<KRStringRef> _QBDNCDeletingPathExtension(KRStringRef name);

// The last path component (trailing "/" ignored) without the suffix, which
// is cut, ignoring case, only from a longer component; none for no path or
// an empty component.
kr::Ref<KRStringRef> copyLastPathComponentRemovingSuffix(KRStringRef path, KRStringRef suffix);

QB_HOOKS_CONTRACT(Quaybell::DisplayNameLocalizer, preferredLocalizationsForNode, bundleLocalizedName,
    nodeBundleLocalizedString, nodeBundleLocalizedStringDictionary, dotLocalizedName, dotLocalizedNameDictionaries,
    localizedSystemFolderName, localizedSystemFolderNames, canonicalStringLocalized, canonicalStringLocalizations);
