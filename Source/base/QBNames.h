// QBNames.h — the names the library gives: the daemon's IPC services, the
// files of the data vault and of the preferences folder, and the change
// notifications of each user.
//
// - QBD_SERVICE_BASE and QB_NAME_PREFIX are read at each call, through
//   Kelvane's environment reader (a privileged program sees neither);
//   everything else is constant. Every function may be called on any thread.
// - Names are only made here; the folders they lie in are the places'
//   (base/QBPlaces.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "Kelvane/KRBase.h"

namespace Quaybell::names {

// The data vault's folder in the per-user data folder, and the preferences
// folder in the user's preferences.
inline constexpr const char* kDataVaultFolder = "com.orvane.Quaybell.dv";
inline constexpr const char* kPreferencesFolder = "com.orvane.Quaybell";
// Files of the data vault.
inline constexpr const char* kDefaultAppQueryStateFile = "DefaultAppQueryState.plist";
// Files of the preferences folder.
inline constexpr const char* kPreferencesFile = "com.orvane.Quaybell.plist";
inline constexpr const char* kSecurePreferencesFile = "com.orvane.quaybell.secure.plist";
inline constexpr const char* kSettingsStoreFile = "com.orvane.Quaybell.SettingsStore.sql";

// The path extension of the store file that is never remapped
// ("unremappable").
KRStringRef unremappableStoreExtension() noexcept;

// The base names of the change notifications: "com.orvane.Quaybell.database",
// ".settings", ".prefs" and ".prefsFile".
KRStringRef databaseNotification() noexcept;
KRStringRef settingsNotification() noexcept;
KRStringRef preferencesNotification() noexcept;
KRStringRef preferencesFileNotification() noexcept;

// The name of a connection type ("mapdb" …), or null for 15 or more.
const char* connectionTypeName(uint32_t type) noexcept;

// The service of a connection type: "com.orvane.qbd." (the lightweight
// system daemon's: "com.orvane.qbd.system.") and the type's name; with
// QBD_SERVICE_BASE set, that base, ".system" for the lightweight system
// daemon, "." and the name. Null for a type of 15 or more.
kr::Ref<KRStringRef> serviceName(uint32_t type, bool lightweightSystemService);

// "<QB_NAME_PREFIX, else com.orvane.Quaybell>-<schema version>-v2.vxstore".
// A prefix that holds a "/" or is ".." would name a file outside the data
// vault: it is refused (the reason is logged) for the default.
std::string storeFileName(uint32_t schemaVersion);
// The system-content copy's name beside a store file of that name.
std::string systemContentStoreFileName(std::string_view storeFileName);
// "com.orvane.Quaybell.trustedsignatures-<uid>.db".
std::string trustedSignatureDatabaseName(uint32_t uid);

// A notification's name for a user: the base name for user 0, else
// "user.uid.<uid>.<base>".
kr::Ref<KRStringRef> notificationNameForUser(KRStringRef baseName, uint32_t uid);

}  // namespace Quaybell::names
