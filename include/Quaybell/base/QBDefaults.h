// QBDefaults.h — _QBDefaults, the process-wide object that answers every
// question of place and role: whether this process is the database daemon
// (and which instance) or uses one, where the database store and the other
// files live, the names of the daemon's IPC services and of the change
// notifications, the schema version, the save timing and a few switches.
//
// - One instance per process (__QBDefaultsGetSharedInstance), made on first
//   use and never released. Every method may be called on any thread.
// - What it reads once (the switches of the environment and the platform,
//   the preferences folder, the simulator values) is fixed at first use; the
//   role changes only through setServer, setLightweightSystemServer and
//   setHasServer, which start-up calls before other threads use the object.
//   QB_NAME_PREFIX and QBD_SERVICE_BASE are read at each call. Every
//   variable is read through Kelvane's environment reader, so a privileged
//   program's caller sets none of them.
// - Places come from the platform's folders under the platform root
//   (Kelvane/KRPlaces.h): the data vault is the per-user data folder's
//   "com.orvane.Quaybell.dv", made on demand (mode 0700; 0744 for root).
// - The daemon's HMAC secret is 32 random bytes made on first request and
//   kept in memory only; it is never written anywhere or logged.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "Dispatch/Locks.h"
#include "Dispatch/Queue.h"
#include "Ostrabase/RZClass.h"
#include "Ostrabase/RZObject.h"
#include "Quaybell/base/QBBase.h"
#include "Quaybell/base/QBSessionKey.h"

// The daemon's connection types; each names one IPC service
// ("com.orvane.qbd." and the type's name).
enum : uint32_t {
  kQBConnectionTypeMapDB = 0,                   // "mapdb": the read service
  kQBConnectionTypeModifyDB = 1,                // "modifydb": the modify service
  kQBConnectionTypeOpenURL = 2,                 // "openurl"
  kQBConnectionTypeOpen = 3,                    // "open": the open service
  kQBConnectionTypePlugin = 4,                  // "plugin"
  kQBConnectionTypeDWQ = 5,                     // "dwq"
  kQBConnectionTypeInstallation = 6,            // "installation"
  kQBConnectionTypeAdvertisingIdentifiers = 7,  // "advertisingidentifiers"
  kQBConnectionTypeTrustedSignatures = 8,       // "trustedsignatures"
  kQBConnectionTypeDiagnostics = 9,             // "diagnostics"
  kQBConnectionTypeIcons = 10,                  // "icons"
  kQBConnectionTypeDissemination = 11,          // "dissemination"
  kQBConnectionTypeEncryption = 12,             // "encryption"
  kQBConnectionTypeRebuild = 13,                // "rebuild"
  kQBConnectionTypeAppProtection = 14,          // "appprotection"
  kQBConnectionTypeCount = 15,
};

class QB_EXPORT _QBDefaults final : public RZObject {
  RZ_DECLARE_CLASS(_QBDefaults);

  // What the object reads of its process, replaceable for tests.
  struct Process {
    std::function<uint32_t()> effectiveUID;  // at each call
    std::function<uint32_t()> realUID;
  };
  static Process currentProcess();

  // The shared instance for other programs (the same one Quaybell uses); a
  // sandboxed caller leaves a report (Quaybell/base/QBPrivateSymbolReport.h).
  static _QBDefaults* sharedInstance();
  // A new, independent instance (tests).
  static kr::Ref<_QBDefaults> make(Process process);

  // ---- Role ------------------------------------------------------------------
  bool isServer() const noexcept { return isServer_.load(std::memory_order_relaxed); }
  void setServer(bool server) noexcept { isServer_.store(server, std::memory_order_relaxed); }
  bool isLightweightSystemServer() const noexcept { return isLightweightSystemServer_.load(std::memory_order_relaxed); }
  void setLightweightSystemServer(bool flag) noexcept {
    isLightweightSystemServer_.store(flag, std::memory_order_relaxed);
  }
  // A daemon is used: never by the daemon itself.
  bool hasServer() const noexcept { return hasServer_.load(std::memory_order_relaxed) && !isServer(); }
  // NO also allows client-side database creation.
  void setHasServer(bool hasServer) noexcept;
  bool isSystemServer() const;  // the daemon of proxy user 0
  bool isUserServer() const;
  bool allowClientSideDatabaseCreation() const noexcept {
    return allowClientSideDatabaseCreation_.load(std::memory_order_relaxed);
  }
  // For a program that answers only from the daemon's database (qbtool):
  // with a daemon, the process never builds a database of its own; a
  // context waits for the daemon within a bound, then fails. Without a
  // daemon (QB_NO_SERVER) it changes nothing.
  void disallowClientSideDatabaseCreation() noexcept {
    if (hasServer()) allowClientSideDatabaseCreation_.store(false, std::memory_order_relaxed);
  }
  bool hasPersistentPreferences() const noexcept { return hasPersistentPreferences_; }
  bool isInSyncBubble() const noexcept { return false; }
  bool isInEducationMode() const noexcept { return false; }
  bool isUsingEphemeralStorage() const noexcept { return usingEphemeralStorage_; }
  bool isOrvaneInternal() const noexcept { return orvaneInternal_; }
  bool isInVettrigRigInsecure() const noexcept { return inVettrigRigInsecure_; }

  // 0 for the system accounts (uid -2 to 400 read as signed), else uid.
  static uint32_t proxyUIDForUID(uint32_t uid) noexcept;
  uint32_t proxyUIDForCurrentEffectiveUID() const;

  // While one lives on a thread, the effective user of a process started as
  // root (which is not remembered, because root may switch it) is asked at
  // most once on that thread: one request resolves its session, its
  // connection and its checks with the same user and one system call. Scopes
  // nest (the outermost one asks); they are not shared between threads.
  class EffectiveUIDScope {
   public:
    EffectiveUIDScope() noexcept;
    ~EffectiveUIDScope();
    EffectiveUIDScope(const EffectiveUIDScope&) = delete;
    EffectiveUIDScope& operator=(const EffectiveUIDScope&) = delete;
  };

  // ---- Places (file URLs; null where a place cannot be made) -----------------
  kr::Ref<KRURLRef> dataVaultURLWithUID(uint32_t uid) const;
  kr::Ref<KRURLRef> databaseContainerURLWithUID(uint32_t uid) const { return dataVaultURLWithUID(uid); }
  kr::Ref<KRURLRef> databaseStoreFileURLWithUID(uint32_t uid) const;
  kr::Ref<KRURLRef> systemContentDatabaseStoreFileURLWithUID(uint32_t uid) const;
  kr::Ref<KRURLRef> databaseContainerDirectoryURL() const;
  kr::Ref<KRURLRef> databaseStoreFileURL() const;
  kr::Ref<KRURLRef> systemContentDatabaseStoreFileURL() const;
  kr::Ref<KRURLRef> unremappableDatabaseStoreFileURL() const;
  kr::Ref<KRURLRef> defaultAppQueryStateURL() const;
  kr::Ref<KRURLRef> trustedSignatureDatabaseURL() const;
  // 0600, or 0644 for root.
  uint16_t databaseStoreFileMode() const;

  kr::Ref<KRURLRef> userPreferencesURL() const;
  // Computed once; the daemon also creates it.
  kr::Ref<KRURLRef> _quaybellPreferencesFolderURL() const;
  kr::Ref<KRURLRef> preferencesFileURL() const;
  kr::Ref<KRURLRef> securePreferencesFileURL() const;
  kr::Ref<KRURLRef> settingsStoreFileURL() const;

  // None on this platform.
  kr::Ref<KRURLRef> queriedSchemesMapFileURL() const { return nullptr; }
  kr::Ref<KRURLRef> identifiersFileURL() const { return nullptr; }
  kr::Ref<KRURLRef> systemContainerBaseURL() const { return nullptr; }
  kr::Ref<KRURLRef> systemContainerURL() const { return nullptr; }
  kr::Ref<KRURLRef> systemGroupContainerURL() const { return nullptr; }

  // SIMULATOR_ROOT (a directory URL), SIMULATOR_RUNTIME_VERSION and
  // SIMULATOR_RUNTIME_BUILD_VERSION, each read once; null when unset.
  kr::Ref<KRURLRef> simulatorRootURL() const;
  kr::Ref<KRStringRef> simulatorRuntimeVersion() const;
  kr::Ref<KRStringRef> simulatorRuntimeBuildVersion() const;

  // ---- Names --------------------------------------------------------------------
  // Null for a type of 15 or more.
  kr::Ref<KRStringRef> serviceNameForConnectionType(uint32_t type) const {
    return serviceNameForConnectionType(type, false);
  }
  kr::Ref<KRStringRef> serviceNameForConnectionType(uint32_t type, bool lightweightSystemService) const;
  // The base name for the system session and for user 0, else
  // "user.uid.<uid>.<base>"; without a key the user is the current proxy user.
  // Never waits: names are cached under a try-lock.
  kr::Ref<KRStringRef> kestovarNotificationNameForBaseNameOptionalSessionKey(KRStringRef baseName,
                                                                             const QBSessionKey* key) const;
  kr::Ref<KRStringRef> databaseUpdateNotificationNameForSessionKey(QBSessionKey key) const;
  kr::Ref<KRStringRef> settingsUpdateNotificationNameForUserID(uint32_t uid) const;
  kr::Ref<KRStringRef> preferencesUpdateNotificationName() const;
  kr::Ref<KRStringRef> preferencesFileChangeNotificationName() const;

  // ---- Constants and switches ---------------------------------------------------------
  uint32_t currentSchemaVersion() const;  // 0x600004
  double databaseSaveInterval() const noexcept { return 10.0; }
  double databaseSaveLatency() const noexcept { return 0.5; }
  int64_t concurrentInstallOperations() const noexcept { return 3; }

  kr::Ref<KRArrayRef> preferredLocalizations() const;
  bool markLocalizationsStoredInDatabase() const;
  bool alwaysUseDebugOpenWithMenus() const;
  bool isRegionChina() const;
  bool allowsAlternateIcons() const noexcept { return false; }
  bool abortIfMayNotMapDatabase() const;
  bool issueSandboxExceptionsIfMayNotMapDatabase() const;
  bool allowsUnentitledExtensionPointDeclaration() const;
  bool rzExtensionUsesQBSettingsStore() const;

  // The daemon's HMAC key; outside the daemon an assertion failure. Null only
  // when the random source fails (asked again at the next call).
  kr::Ref<KRDataRef> HMACSecret() const;

  // Outside the unit-test runner null; inside, the set of the class of that
  // name (empty when there is none).
  kr::Ref<KRSetRef> classesWithNameForVettrigs(KRStringRef name) const;

  KRStringRef copyDebugDescription() const override;

 private:
  explicit _QBDefaults(Process process);
  ~_QBDefaults() override;

  Process process_;
  dispatch::Queue ivarQueue_;  // concurrent "com.orvane.quaybell.defaults"; guards hmacSecret_
  mutable kr::Ref<const kr::Object> hmacSecret_;
  mutable kr::Ref<KRMutableDictionaryRef> kestovarNotificationNames_;  // guarded by the lock below
  mutable uint32_t kestovarNotificationNamesUID_;
  mutable dispatch::UnfairLock kestovarNotificationNamesLock_;  // nothing nests inside
  bool orvaneInternal_;
  bool inVettrigRigInsecure_;
  std::atomic<bool> isServer_{false};
  std::atomic<bool> hasServer_;
  std::atomic<bool> allowClientSideDatabaseCreation_;
  bool hasPersistentPreferences_;
  bool usingEphemeralStorage_;
  std::atomic<bool> isLightweightSystemServer_{false};
  struct Once;
  std::unique_ptr<Once> once_;  // the values computed once per object
};

QB_EXTERN_C_BEGIN

// The shared instance (made on first call; never released).
QB_EXPORT _QBDefaults* __QBDefaultsGetSharedInstance(void);

QB_EXTERN_C_END
