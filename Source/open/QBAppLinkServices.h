// QBAppLinkServices.h — what app links ask of the rest of the open code: the
// open subsystem installs the bodies from its QBBodies.h, and tests swap in
// fakes (Quaybell::Hooks<AppLinkServices>::install).
//
// Entries:
//   plugInClasses () → the plug-in classes, in lookup order: the
//     web-credentials plug-in (QBTethercredAppLink.h). Absent: none.
//   openURLs (URLs, application URL, options dictionary, handler): opens the
//     URLs with the application asynchronously and calls the handler once
//     with (serial number or null, launched, error). Absent: the handler
//     gets an error of status -4.
//   referrerURL (open configuration) → its referrer URL (borrowed) or null.
//     Absent: null.
//   removeAllSettings (error out), settingsSwitchState (application
//     identifier), setSettingsSwitchState (state, application identifier,
//     error out): the web-credentials link class's settings (without the
//     framework false with -4, state None). Absent: false with -4, state
//     None.
#pragma once

#include <vector>

#include "Quaybell/base/QBBase.h"
#include "Dispatch/Queue.h"

#include "Quaybell/open/QBAppLink.h"
#include "tables/QBHooks.h"

namespace Quaybell {

std::vector<_QBAppLinkPlugIn::PlugInClass> webCredentialsPlugInClasses();
// The serial queue "com.orvane.quaybell.applinks" of the asynchronous calls.
const dispatch::Queue& appLinksQueue();
namespace Tethercred {
QB_NODISCARD bool removeAllSettings(kr::Ref<const RZError>* error);
int64_t settingsSwitchState(KRStringRef applicationIdentifier);
QB_NODISCARD bool setSettingsSwitchState(int64_t state, KRStringRef applicationIdentifier, kr::Ref<const RZError>* error);
}  // namespace Tethercred

struct AppLinkServices {
  std::vector<_QBAppLinkPlugIn::PlugInClass> (*plugInClasses)() = [] {
    return std::vector<_QBAppLinkPlugIn::PlugInClass>();
  };
  void (*openURLs)(KRArrayRef urls, KRURLRef applicationURL, KRDictionaryRef options,
                   QBAppLink::InternalOpenHandler handler) = [](KRArrayRef, KRURLRef, KRDictionaryRef,
                                                                QBAppLink::InternalOpenHandler handler) {
    kr::Ref<const RZError> error;
    setHookAbsentError(&error, "_QBOpenURLsWithCompletionHandler");
    handler(nullptr, false, error);
  };
  KRURLRef (*referrerURL)(const RZObject* configuration) = [](const RZObject*) -> KRURLRef { return nullptr; };
  bool (*removeAllSettings)(kr::Ref<const RZError>* error) = [](kr::Ref<const RZError>* error) {
    setHookAbsentError(error, "removeAllSettings");
    return false;
  };
  int64_t (*settingsSwitchState)(KRStringRef applicationIdentifier) = [](KRStringRef) -> int64_t { return -1; };  // None
  bool (*setSettingsSwitchState)(int64_t state, KRStringRef applicationIdentifier, kr::Ref<const RZError>* error) =
      [](int64_t, KRStringRef, kr::Ref<const RZError>* error) {
        setHookAbsentError(error, "setSettingsSwitchState");
        return false;
      };
};

// The open-option keys of an app link's open.
KRStringRef requiresUniversalLinksOptionKey();  // "_kQBOpenOptionRequiresUniversalLinksKey"
KRStringRef referrerURLOptionKey();             // "_kQBOpenOptionReferrerURLKey"

}  // namespace Quaybell

QB_HOOKS_CONTRACT(Quaybell::AppLinkServices, plugInClasses, openURLs, referrerURL, removeAllSettings,
    settingsSwitchState, setSettingsSwitchState);
