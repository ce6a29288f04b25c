// QBDefaults.h — the engine's side of the defaults object: the rules that
// decide its role switches and its region, with their inputs as arguments,
// and the override hook of its preferred localizations.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "Quaybell/base/QBDefaults.h"

namespace Quaybell::defaults {

// _hasServer: NO when QB_NO_SERVER is set (any value), or HVDontUseServer is
// set with a leading integer other than 0.
bool hasServerFromEnvironment(const char* noServer, const char* dontUseServer) noexcept;
// Client-side creation: YES with QB_IN_PROCESS_DATABASE_BUILD_OK, else NO with
// QB_NO_IN_PROCESS_DATABASE_BUILD, else YES.
bool allowClientSideCreationFromEnvironment(const char* buildOK, const char* noBuild) noexcept;
// Persistent preferences: effective user 100 to 4294967293 without QB_NO_PERSISTENT_PREFS.
bool hasPersistentPreferencesFor(uint32_t effectiveUID, const char* noPersistentPrefs) noexcept;

// The region code: the stored one-byte code when it is not 0; otherwise
// 1 ("cn", any case) or 2 for the locale's country, 0 without one, which is
// then stored. Each input is asked only when the rule needs it.
struct RegionSources {
  std::function<std::optional<uint8_t>()> readStoredCode;
  std::function<std::optional<std::string>()> countryCode;
  std::function<void(uint8_t)> storeCode;
};
uint8_t regionCode(const RegionSources& sources);

// The localizations that the unit-test runner prescribes, when it prescribes
// some (null otherwise). The string localizer of the URL-properties
// subsystem installs it with that subsystem's bodies; until then, and
// whenever it answers null, preferredLocalizations gives the object's own
// answer. Asked only in the unit-test runner (isInVettrigRigInsecure).
using PreferredLocalizationsOverride = kr::Ref<KRArrayRef> (*)();
// Installs the hook (null: none) and answers the one it replaces. May be
// called on any thread.
PreferredLocalizationsOverride setPreferredLocalizationsOverride(PreferredLocalizationsOverride hook) noexcept;

}  // namespace Quaybell::defaults
