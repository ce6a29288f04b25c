// QBAppLinkServices.h — what app links ask of the rest of the open code that
// is not in this process yet, as bodies that code (or a test) installs
// (Quaybell::Hooks<AppLinkServices>::install).
//
// Entries:
//   plugInClasses () → the plug-in classes, in lookup order. Absent: the
//     web-credentials plug-in, which finds no link on this platform.
//   openURLs (URLs, application URL, options dictionary, handler): opens the
//     URLs with the application asynchronously and calls the handler once
//     with (serial number or null, launched, error). Absent: the handler
//     gets an error of status -4.
//   referrerURL (open configuration) → its referrer URL (borrowed) or null.
//     Absent: null.
#pragma once

#include <vector>

#include "Quaybell/open/QBAppLink.h"
#include "tables/QBHooks.h"

namespace Quaybell {

std::vector<_QBAppLinkPlugIn::PlugInClass> webCredentialsPlugInClasses();

struct AppLinkServices {
  std::vector<_QBAppLinkPlugIn::PlugInClass> (*plugInClasses)() = &webCredentialsPlugInClasses;
  void (*openURLs)(KRArrayRef urls, KRURLRef applicationURL, KRDictionaryRef options,
                   QBAppLink::InternalOpenHandler handler) = [](KRArrayRef, KRURLRef, KRDictionaryRef,
                                                                QBAppLink::InternalOpenHandler handler) {
    kr::Ref<const RZError> error;
    setHookAbsentError(&error, "_QBOpenURLsWithCompletionHandler");
    handler(nullptr, false, error);
  };
  KRURLRef (*referrerURL)(const RZObject* configuration) = [](const RZObject*) -> KRURLRef { return nullptr; };
};

// The open-option keys of an app link's open.
KRStringRef requiresUniversalLinksOptionKey();  // "_kQBOpenOptionRequiresUniversalLinksKey"
KRStringRef referrerURLOptionKey();             // "_kQBOpenOptionReferrerURLKey"

}  // namespace Quaybell
