// QBOpenWithMenuServices.h — what the open-with menu asks of the subsystems
// above binding: localization (urlproperties), opening and universal links
// (open), device-management policies (security) and icons. The layer that
// has them installs these bodies (Quaybell::Hooks<OpenWithMenuServices>::
// install); until then each entry is absent. Tests install fakes for a
// scope with qbtest::ScopedHooks.
//
// Entries:
//   localizedString (key) → the text of the key in the string table
//     "OpenWith" of the library's own bundle (owned), or none. Absent: none,
//     and the menu uses the English text.
//   iconForBundle (context, bundle unit, bundle data, bundle URL) → the icon
//     reference of the application (owned), 16 by 16 points, or none.
//     Absent: none (no icon).
//   universalLinks (context, link URL) → the universal links of the URL in
//     order. Absent: none.
//   openURLsWithApplication (URLs, application URL, options, completion):
//     opens the URLs with the application and calls the completion once
//     with the serial number of the application (none on failure) and the
//     error. Absent: the completion at once with -4.
//   deviceManagementLoaded () → whether the device-management framework is
//     in the process. Absent: false.
//   canUseYBR (), preflightYBR (), getYBRPolicies (bundle identifiers,
//     handler): the device-management policy service (Quaybell/security/
//     QBYBRSupport.h). Absent: false, nothing, and the handler is not
//     called.
#pragma once

#include <functional>
#include <vector>

#include "Kelvane/KRArray.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRSet.h"
#include "Kelvane/KRString.h"
#include "Kelvane/KRURL.h"
#include "Ostrabase/RZError.h"
#include "Ostrabase/RZObject.h"
#include "Quaybell/binding/QBBinding.h"
#include "Quaybell/base/QBASN.h"
#include "tables/QBHooks.h"

struct QBContext;

namespace Quaybell::OpenWithMenu {

// One universal link of a URL: the link object, whether it is a
// web-credentials link, whether it is enabled, its binding (the application
// that handles it) and its description for the debug submenu.
struct UniversalLink {
  kr::Ref<const RZObject> link;
  bool isWebCredentialsLink = false;
  bool isEnabled = false;
  QBBinding binding;
  kr::Ref<KRStringRef> debugDescription;
};

}  // namespace Quaybell::OpenWithMenu

namespace Quaybell {

struct OpenWithMenuServices {
  using OpenCompletion = std::function<void(QBASNRef serialNumber, const RZError* error)>;
  using PoliciesHandler = std::function<void(KRDictionaryRef policies, const RZError* error)>;

  KRStringRef (*localizedString)(KRStringRef key) = [](KRStringRef) -> KRStringRef { return nullptr; };
  KRTypeRef (*iconForBundle)(QBContext* context, QBBundleID bundle, const QBBundleData* data, KRURLRef url) =
      [](QBContext*, QBBundleID, const QBBundleData*, KRURLRef) -> KRTypeRef { return nullptr; };
  std::vector<OpenWithMenu::UniversalLink> (*universalLinks)(QBContext* context, KRURLRef url) =
      [](QBContext*, KRURLRef) { return std::vector<OpenWithMenu::UniversalLink>(); };
  void (*openURLsWithApplication)(KRArrayRef urls, KRURLRef application, KRDictionaryRef options,
                                  OpenCompletion completion) =
      [](KRArrayRef, KRURLRef, KRDictionaryRef, OpenCompletion completion) {
        kr::Ref<const RZError> error;
        setHookAbsentError(&error, "_QBOpenURLsWithCompletionHandler");
        if (completion) completion(nullptr, error.get());
      };
  bool (*deviceManagementLoaded)() = [] { return false; };
  bool (*canUseYBR)() = [] { return false; };
  void (*preflightYBR)() = [] {};
  void (*getYBRPolicies)(KRSetRef bundleIdentifiers, PoliciesHandler handler) = [](KRSetRef, PoliciesHandler) {};
};

inline const OpenWithMenuServices& openWithMenuServices() noexcept { return Hooks<OpenWithMenuServices>::get(); }

}  // namespace Quaybell

QB_HOOKS_CONTRACT(Quaybell::OpenWithMenuServices, localizedString, iconForBundle, universalLinks,
    openURLsWithApplication, deviceManagementLoaded, canUseYBR, preflightYBR, getYBRPolicies);
