// QBSettingsServices.h — what the tables ask of settings, preferences and
// exceptions, whose subsystem (settings) sits above them and installs these
// bodies from its QBBodies.h (Quaybell::Hooks<SettingsServices>::install). Until
// then each entry is absent: no value.
//
// Entries:
//   Capability_getValueForURLPropertyForBundle (URL resource property key,
//     database, bundle data, bundle unit, out error) → the value, for the
//     bundle, of the per-application capability that backs the key
//     (Quaybell::Capability::getForURLProperty, then getValueForBundle,
//     looked up without a file-system node): none, or present and true or
//     false.
#pragma once

#include <optional>

#include "Ostrabase/RZError.h"
#include "Quaybell/tables/QBBundleData.h"
#include "tables/QBHooks.h"

class _QBDatabase;

namespace Quaybell {

struct SettingsServices {
  std::optional<bool> (*Capability_getValueForURLPropertyForBundle)(KRStringRef key, _QBDatabase* db,
                                                                    const QBBundleData* data, QBBundleID unit,
                                                                    kr::Ref<const RZError>* outError) =
      [](KRStringRef, _QBDatabase*, const QBBundleData*, QBBundleID, kr::Ref<const RZError>*) -> std::optional<bool> {
    return std::nullopt;
  };
};

inline const SettingsServices& settingsServices() noexcept { return Hooks<SettingsServices>::get(); }

}  // namespace Quaybell

QB_HOOKS_CONTRACT(Quaybell::SettingsServices, Capability_getValueForURLPropertyForBundle);
