// QBDefaultAppServerServices.h — what the modify service's handler requests
// and the daemon's start-up ask of default-application support, which sets
// and removes a category's default in the daemon, converts existing handler
// preferences into category preferences, and installs its bodies from its
// QBBodies.h (Quaybell::Hooks<DefaultAppServerServices>::install). With the feature
// flag "newDefaultApps2024" on, a change of a category's type identifier, of
// a content type or a scheme that a category claims goes there instead of to
// the plain setters. Until it is installed each entry answers
// kHookAbsentStatus (-4) and logs that it is absent, changing nothing. Tests
// install fakes for a scope with qbtest::ScopedHooks.
#pragma once

#include "Kelvane/KRString.h"
#include "Quaybell/base/QBBase.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/base/QBVersionNumber.h"
#include "binding/QBDefaultAppCategory.h"
#include "tables/QBHooks.h"

struct QBContext;

namespace Quaybell {

struct DefaultAppServerServices {
  // (category, handler bundle identifier, version) → status.
  OSStatus (*_QBServer_QBSetDefaultAppByTypeIdentifier)(QBDefaultAppCategory category, KRStringRef bundleIdentifier,
                                                        QBVersionNumber version) =
      [](QBDefaultAppCategory, KRStringRef, QBVersionNumber) -> OSStatus {
    QB_LOG_ERROR(*_QBDefaultLog(), "%{public}s is not available in this process",
                 "_QBServer_QBSetDefaultAppByTypeIdentifier");
    return kHookAbsentStatus;
  };
  // (category) → status.
  OSStatus (*_QBServer_QBRemoveDefaultApp)(QBDefaultAppCategory category) = [](QBDefaultAppCategory) -> OSStatus {
    QB_LOG_ERROR(*_QBDefaultLog(), "%{public}s is not available in this process", "_QBServer_QBRemoveDefaultApp");
    return kHookAbsentStatus;
  };
  // Converts the scheme and type handler preferences of the context's
  // database into default-application category preferences (called inside
  // a write). Absent: nothing is converted.
  void (*_QBServer_QBMigratePreferencesForDefaultApps)(QBContext* context) = [](QBContext*) {
    QB_LOG_ERROR(*_QBDefaultLog(), "%{public}s is not available in this process",
                 "_QBServer_QBMigratePreferencesForDefaultApps");
  };
};

inline const DefaultAppServerServices& defaultAppServerServices() noexcept {
  return Hooks<DefaultAppServerServices>::get();
}

}  // namespace Quaybell

QB_HOOKS_CONTRACT(Quaybell::DefaultAppServerServices, _QBServer_QBSetDefaultAppByTypeIdentifier,
    _QBServer_QBRemoveDefaultApp, _QBServer_QBMigratePreferencesForDefaultApps);
