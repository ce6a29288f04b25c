// The defaults object: roles, places, names, constants and switches.
#include "base/QBDefaults.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "Dispatch/Once.h"
#include "Kelvane/KRArray.h"
#include "Kelvane/KRData.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRPlaces.h"
#include "Kelvane/KRSet.h"
#include "Kelvane/KRString.h"
#include "Kelvane/KRURL.h"
#include "Ostrabase/RZClass.h"
#include "Ostrabase/RZPOSIXError.h"
#include "Quaybell/base/QBDispatchUtils.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/base/QBPrivateSymbolReport.h"
#include "Quaybell/base/QBUtils.h"
#include "Security/WyrRandom.h"
#include "VXStore/VXNamedData.h"
#include "base/QBErrors.h"
#include "base/QBPlatformQueries.h"

RZ_REGISTER_CLASS(_QBDefaults, RZObject);

namespace Quaybell::defaults {

namespace {

constexpr const char* kConnectionTypeNames[kQBConnectionTypeCount] = {
    "mapdb",
    "modifydb",
    "openurl",
    "open",
    "plugin",
    "dwq",
    "installation",
    "advertisingidentifiers",
    "trustedsignatures",
    "diagnostics",
    "icons",
    "dissemination",
    "encryption",
    "rebuild",
    "appprotection",
};

std::atomic<PreferredLocalizationsOverride> gPreferredLocalizationsOverride{nullptr};

constexpr uint32_t kSchemaVersion = 0x600004;
constexpr const char* kDataVaultName = "com.orvane.Quaybell.dv";
constexpr const char* kRegionNamedData = "com.orvane.Quaybell.chinaRegion";

}  // namespace

const char* connectionTypeName(uint32_t type) noexcept {
  return type < kQBConnectionTypeCount ? kConnectionTypeNames[type] : nullptr;
}

bool hasServerFromEnvironment(const char* noServer, const char* dontUseServer) noexcept {
  if (noServer) return false;
  if (dontUseServer && strtol(dontUseServer, nullptr, 10) != 0) return false;
  return true;
}

bool allowClientSideCreationFromEnvironment(const char* buildOK, const char* noBuild) noexcept {
  if (buildOK) return true;
  return !noBuild;
}

bool hasPersistentPreferencesFor(uint32_t effectiveUID, const char* noPersistentPrefs) noexcept {
  return effectiveUID >= 100 && effectiveUID <= 4294967293u && !noPersistentPrefs;
}

uint8_t regionCode(const RegionSources& sources) {
  uint8_t code = 0;
  if (std::optional<uint8_t> stored = sources.readStoredCode()) {
    code = *stored;
    QB_LOG_DEBUG(_QBDefaultLog(), "Got region info from named data: %u", static_cast<unsigned>(code));
    if (code != 0) return code;
  }
  std::optional<std::string> country = sources.countryCode();
  kr::Ref<KRStringRef> countryText = country ? kr::makeString(*country) : nullptr;
  QB_LOG_DEBUG(_QBDefaultLog(), "Got region info from RZLocale: %{private}@", countryText);
  if (country) code = strcasecmp(country->c_str(), "cn") == 0 ? 1 : 2;
  sources.storeCode(code);
  return code;
}

PreferredLocalizationsOverride setPreferredLocalizationsOverride(PreferredLocalizationsOverride hook) noexcept {
  return gPreferredLocalizationsOverride.exchange(hook, std::memory_order_acq_rel);
}

}  // namespace Quaybell::defaults

namespace {

using kr::Ref;

Ref<KRURLRef> directoryURL(const std::string& path) {
  return kr::adopt(KRURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const uint8_t*>(path.data()),
                                                           static_cast<KRIndex>(path.size()), TRUE));
}

Ref<KRURLRef> appending(KRURLRef base, const std::string& component, bool isDirectory) {
  if (!base) return nullptr;
  Ref<KRStringRef> name = kr::makeString(component);
  if (!name) return nullptr;
  return kr::adopt(KRURLCreateCopyAppendingPathComponent(nullptr, base, name, isDirectory));
}

std::string pathOf(KRURLRef url) {
  char path[4096];
  return url && KRURLGetFileSystemRepresentation(url, TRUE, reinterpret_cast<uint8_t*>(path), sizeof path)
             ? std::string(path)
             : std::string();
}

// Makes the directory and, when missing, the folders above it (mode 0700).
int makeDirectories(const std::string& path, mode_t mode, bool withParents) {
  if (mkdir(path.c_str(), mode) == 0 || errno == EEXIST) return 0;
  if (errno != ENOENT || !withParents) return errno;
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return ENOENT;
  if (int e = makeDirectories(path.substr(0, slash), 0700, true)) return e;
  return mkdir(path.c_str(), mode) == 0 || errno == EEXIST ? 0 : errno;
}

Ref<KRStringRef> environmentString(const char* variable) {
  const char* value = getenv(variable);
  return value ? kr::makeString(value) : nullptr;
}

const char* yesNo(bool value) { return value ? "YES" : "NO"; }

}  // namespace

struct _QBDefaults::Once {
  dispatch::OnceFlag proxyOnce;
  std::optional<uint32_t> rememberedEffectiveUID;
  dispatch::OnceFlag preferencesFolderOnce;
  Ref<KRURLRef> preferencesFolder;
  dispatch::OnceFlag simulatorOnce;
  Ref<KRURLRef> simulatorRoot;
  Ref<KRStringRef> simulatorVersion;
  Ref<KRStringRef> simulatorBuildVersion;
  dispatch::OnceFlag schemaLogOnce;
  dispatch::OnceFlag mixedLocalizationsOnce;
  bool allowMixedLocalizations = false;
  dispatch::OnceFlag bundleLocalizationsOnce;
  Ref<KRArrayRef> bundleLocalizations;
  dispatch::OnceFlag preferenceSwitchesOnce;
  bool alwaysUseDebugOpenWithMenus = false;
  bool markLocalizationsStoredInDatabase = false;
  dispatch::OnceFlag regionOnce;
  bool regionChina = false;
};

_QBDefaults::Process _QBDefaults::currentProcess() {
  return Process{[] { return static_cast<uint32_t>(geteuid()); }, [] { return static_cast<uint32_t>(getuid()); }};
}

_QBDefaults::_QBDefaults(Process process)
    : process_(std::move(process)),
      ivarQueue_(dispatch::Queue::concurrent("com.orvane.quaybell.defaults")),
      kestovarNotificationNames_(kr::adopt(KRDictionaryCreateMutable(nullptr, 0, &kKRCopyStringDictionaryKeyCallBacks,
                                                                     &kKRTypeDictionaryValueCallBacks))),
      kestovarNotificationNamesUID_(process_.effectiveUID()),
      orvaneInternal_(Quaybell::platform::internalDiagnosticsEnabled("com.orvane.quaybell")),
      inVettrigRigInsecure_(orvaneInternal_ && strcasecmp(Quaybell::platform::processName().c_str(), "vettrig") == 0),
      hasServer_(Quaybell::defaults::hasServerFromEnvironment(getenv("QB_NO_SERVER"), getenv("HVDontUseServer"))),
      allowClientSideDatabaseCreation_(Quaybell::defaults::allowClientSideCreationFromEnvironment(
          getenv("QB_IN_PROCESS_DATABASE_BUILD_OK"), getenv("QB_NO_IN_PROCESS_DATABASE_BUILD"))),
      hasPersistentPreferences_(
          Quaybell::defaults::hasPersistentPreferencesFor(process_.effectiveUID(), getenv("QB_NO_PERSISTENT_PREFS"))),
      usingEphemeralStorage_(Quaybell::platform::usingEphemeralStorage("com.orvane.quaybell")),
      once_(std::make_unique<Once>()) {}

_QBDefaults::~_QBDefaults() = default;

kr::Ref<_QBDefaults> _QBDefaults::make(Process process) {
  return kr::Ref<_QBDefaults>::adopt(new _QBDefaults(std::move(process)));
}

// Other programs' way in: a sandboxed caller leaves a report. Quaybell's own
// code calls __QBDefaultsGetSharedInstance.
_QBDefaults* _QBDefaults::sharedInstance() {
  __QUAYBELL_IS_GENERATING_A_SANDBOX_EXCEPTION_BECAUSE_THIS_PROCESS_IS_USING_PRIVATE_SYMBOLS__();
  return __QBDefaultsGetSharedInstance();
}

_QBDefaults* __QBDefaultsGetSharedInstance(void) {
  static _QBDefaults* const shared = _QBDefaults::make(_QBDefaults::currentProcess()).leak();
  return shared;
}

// ---- Role -------------------------------------------------------------------------

void _QBDefaults::setHasServer(bool hasServer) noexcept {
  hasServer_.store(hasServer, std::memory_order_relaxed);
  if (!hasServer) allowClientSideDatabaseCreation_.store(true, std::memory_order_relaxed);
}

bool _QBDefaults::isSystemServer() const { return isServer() && proxyUIDForCurrentEffectiveUID() == 0; }
bool _QBDefaults::isUserServer() const { return isServer() && proxyUIDForCurrentEffectiveUID() != 0; }

uint32_t _QBDefaults::proxyUIDForUID(uint32_t uid) noexcept {
  const int32_t signedUID = static_cast<int32_t>(uid);
  return signedUID >= -2 && signedUID <= 400 ? 0 : uid;
}

uint32_t _QBDefaults::proxyUIDForCurrentEffectiveUID() const {
  dispatch::once(once_->proxyOnce, [this] {
    if (process_.realUID() != 0 || inVettrigRigInsecure_) once_->rememberedEffectiveUID = process_.effectiveUID();
  });
  return proxyUIDForUID(once_->rememberedEffectiveUID ? *once_->rememberedEffectiveUID : process_.effectiveUID());
}

// ---- Places -----------------------------------------------------------------------

uint16_t _QBDefaults::databaseStoreFileMode() const { return process_.effectiveUID() != 0 ? 0600 : 0644; }

kr::Ref<KRURLRef> _QBDefaults::dataVaultURLWithUID(uint32_t uid) const {
  std::optional<std::string> local = kr::places::userDataDirectory(uid);
  if (!local || local->size() >= 1024) {
    const int32_t number = local ? kRZPOSIXErrorENAMETOOLONG : kRZPOSIXErrorENOENT;
    QB_LOG_ERROR(_QBDefaultLog(), "Failed to get path to user %lu storage: %i %s", static_cast<unsigned long>(uid),
                 number, RZPOSIXErrorGetMessage(number));
    return nullptr;
  }
  const std::string vault = *local + "/" + Quaybell::defaults::kDataVaultName;
  // The per-user folder is the platform's to provide; for the calling user it
  // is made when missing, never for another user.
  const bool ownFolder = uid == process_.effectiveUID();
  if (int e = makeDirectories(vault, databaseStoreFileMode() | 0100, ownFolder)) {
    const int32_t number = RZPOSIXErrorFromLinuxErrno(e);
    QB_LOG_ERROR(_QBDefaultLog(), "Failed to create data vault URL for user %lu: %i %s",
                 static_cast<unsigned long>(uid), number, RZPOSIXErrorGetMessage(number));
    return nullptr;
  }
  return directoryURL(vault);
}

kr::Ref<KRURLRef> _QBDefaults::databaseStoreFileURLWithUID(uint32_t uid) const {
  Ref<KRURLRef> vault = dataVaultURLWithUID(uid);
  if (!vault) return nullptr;
  const char* prefix = getenv("QB_NAME_PREFIX");
  char name[1024];
  snprintf(name, sizeof name, "%s-%03llu-v2.vxstore", prefix ? prefix : "com.orvane.Quaybell",
           static_cast<unsigned long long>(currentSchemaVersion()));
  return appending(vault, name, false);
}

kr::Ref<KRURLRef> _QBDefaults::systemContentDatabaseStoreFileURLWithUID(uint32_t uid) const {
  Ref<KRURLRef> store = databaseStoreFileURLWithUID(uid);
  if (!store) return nullptr;
  Ref<KRStringRef> name = kr::adopt(KRURLCopyLastPathComponent(store));
  Ref<KRURLRef> folder = kr::adopt(KRURLCreateCopyDeletingLastPathComponent(nullptr, store));
  return appending(folder, "SystemDataOnly-" + std::string(kr::utf8(name)), false);
}

kr::Ref<KRURLRef> _QBDefaults::databaseContainerDirectoryURL() const {
  return dataVaultURLWithUID(proxyUIDForCurrentEffectiveUID());
}
kr::Ref<KRURLRef> _QBDefaults::databaseStoreFileURL() const {
  return databaseStoreFileURLWithUID(proxyUIDForCurrentEffectiveUID());
}
kr::Ref<KRURLRef> _QBDefaults::systemContentDatabaseStoreFileURL() const {
  return systemContentDatabaseStoreFileURLWithUID(proxyUIDForCurrentEffectiveUID());
}

kr::Ref<KRURLRef> _QBDefaults::unremappableDatabaseStoreFileURL() const {
  Ref<KRURLRef> store = databaseStoreFileURL();
  return store ? kr::adopt(KRURLCreateCopyAppendingPathExtension(nullptr, store, KRSTR("unremappable"))) : nullptr;
}

kr::Ref<KRURLRef> _QBDefaults::defaultAppQueryStateURL() const {
  return appending(databaseContainerDirectoryURL(), "DefaultAppQueryState.plist", false);
}

kr::Ref<KRURLRef> _QBDefaults::trustedSignatureDatabaseURL() const {
  const uint32_t uid = proxyUIDForCurrentEffectiveUID();
  char name[96];
  snprintf(name, sizeof name, "com.orvane.Quaybell.trustedsignatures-%llu.db", static_cast<unsigned long long>(uid));
  return appending(dataVaultURLWithUID(uid), name, false);
}

kr::Ref<KRURLRef> _QBDefaults::userPreferencesURL() const {
  const std::vector<std::string> libraries =
      kr::places::searchPaths(kKRLibraryDirectory, kKRCurrentUserHomeDomainMask, true);
  if (libraries.empty()) return nullptr;
  return appending(directoryURL(libraries.front()), "Preferences", true);
}

kr::Ref<KRURLRef> _QBDefaults::_quaybellPreferencesFolderURL() const {
  dispatch::once(once_->preferencesFolderOnce, [this] {
    Ref<KRURLRef> folder = appending(userPreferencesURL(), "com.orvane.Quaybell", true);
    if (folder && isServer()) {
      const std::string path = pathOf(folder);
      if (int e = makeDirectories(path, 0777, true)) {
        Ref<const RZError> error = _QBMakeRZError(RZPOSIXErrorDomain, RZPOSIXErrorFromLinuxErrno(e), nullptr);
        Ref<KRStringRef> pathText = kr::makeString(path);
        QB_LOG_ERROR(_QBDefaultLog(), "Failed to create QB prefs directory %@: %@", pathText, error);
      }
    }
    once_->preferencesFolder = folder;
  });
  return once_->preferencesFolder;
}

kr::Ref<KRURLRef> _QBDefaults::preferencesFileURL() const {
  return appending(_quaybellPreferencesFolderURL(), "com.orvane.Quaybell.plist", false);
}
kr::Ref<KRURLRef> _QBDefaults::securePreferencesFileURL() const {
  return appending(_quaybellPreferencesFolderURL(), "com.orvane.quaybell.secure.plist", false);
}
kr::Ref<KRURLRef> _QBDefaults::settingsStoreFileURL() const {
  return appending(_quaybellPreferencesFolderURL(), "com.orvane.Quaybell.SettingsStore.sql", false);
}

kr::Ref<KRURLRef> _QBDefaults::simulatorRootURL() const {
  dispatch::once(once_->simulatorOnce, [this] {
    if (const char* root = getenv("SIMULATOR_ROOT"); root && *root) once_->simulatorRoot = directoryURL(root);
    once_->simulatorVersion = environmentString("SIMULATOR_RUNTIME_VERSION");
    once_->simulatorBuildVersion = environmentString("SIMULATOR_RUNTIME_BUILD_VERSION");
  });
  return once_->simulatorRoot;
}
kr::Ref<KRStringRef> _QBDefaults::simulatorRuntimeVersion() const {
  simulatorRootURL();
  return once_->simulatorVersion;
}
kr::Ref<KRStringRef> _QBDefaults::simulatorRuntimeBuildVersion() const {
  simulatorRootURL();
  return once_->simulatorBuildVersion;
}

// ---- Names ------------------------------------------------------------------------

kr::Ref<KRStringRef> _QBDefaults::serviceNameForConnectionType(uint32_t type, bool lightweightSystemService) const {
  const char* name = Quaybell::defaults::connectionTypeName(type);
  if (!name) return nullptr;
  std::string text;
  if (const char* base = getenv("QBD_SERVICE_BASE"); base && *base) {
    text = base;
    if (lightweightSystemService) text += ".system";
    text += ".";
  } else {
    text = lightweightSystemService ? "com.orvane.qbd.system." : "com.orvane.qbd.";
  }
  return kr::makeString(text + name);
}

kr::Ref<KRStringRef> _QBDefaults::notificationNameForUser(KRStringRef baseName, uint32_t uid) const {
  if (uid == 0) return Ref<KRStringRef>(baseName);
  char prefix[40];
  snprintf(prefix, sizeof prefix, "user.uid.%llu.", static_cast<unsigned long long>(uid));
  return kr::makeString(std::string(prefix) + std::string(kr::utf8(baseName)));
}

kr::Ref<KRStringRef> _QBDefaults::kestovarNotificationNameForBaseNameOptionalSessionKey(KRStringRef baseName,
                                                                                        const QBSessionKey* key) const {
  if (!baseName) return nullptr;
  if (key && key->systemSession) return Ref<KRStringRef>(baseName);
  const uint32_t uid = key ? key->uid : proxyUIDForCurrentEffectiveUID();
  if (uid == 0) return Ref<KRStringRef>(baseName);
  std::unique_lock<dispatch::UnfairLock> guard(kestovarNotificationNamesLock_, std::try_to_lock);
  if (!guard.owns_lock()) return notificationNameForUser(baseName, uid);  // never wait
  if (uid != kestovarNotificationNamesUID_) {
    KRDictionaryRemoveAllValues(kestovarNotificationNames_);
    kestovarNotificationNamesUID_ = uid;
  }
  if (const void* cached = KRDictionaryGetValue(kestovarNotificationNames_, baseName))
    return Ref<KRStringRef>(static_cast<KRStringRef>(cached));
  Ref<KRStringRef> name = notificationNameForUser(baseName, uid);
  if (name) KRDictionarySetValue(kestovarNotificationNames_, baseName, name.get());
  return name;
}

kr::Ref<KRStringRef> _QBDefaults::databaseUpdateNotificationNameForSessionKey(QBSessionKey key) const {
  return kestovarNotificationNameForBaseNameOptionalSessionKey(KRSTR("com.orvane.Quaybell.database"), &key);
}
kr::Ref<KRStringRef> _QBDefaults::settingsUpdateNotificationNameForUserID(uint32_t uid) const {
  const QBSessionKey key = {uid, false};
  return kestovarNotificationNameForBaseNameOptionalSessionKey(KRSTR("com.orvane.Quaybell.settings"), &key);
}
kr::Ref<KRStringRef> _QBDefaults::preferencesUpdateNotificationName() const {
  return kestovarNotificationNameForBaseNameOptionalSessionKey(KRSTR("com.orvane.Quaybell.prefs"), nullptr);
}
kr::Ref<KRStringRef> _QBDefaults::preferencesFileChangeNotificationName() const {
  return kestovarNotificationNameForBaseNameOptionalSessionKey(KRSTR("com.orvane.Quaybell.prefsFile"), nullptr);
}

// ---- Constants and switches -------------------------------------------------------------

uint32_t _QBDefaults::currentSchemaVersion() const {
  dispatch::once(once_->schemaLogOnce, [] {
    QB_LOG_INFO(_QBDatabaseGetLog(), "Quaybell database schema version: %{public}ld",
                static_cast<long>(Quaybell::defaults::kSchemaVersion));
  });
  return Quaybell::defaults::kSchemaVersion;
}

kr::Ref<KRArrayRef> _QBDefaults::preferredLocalizations() const {
  dispatch::once(once_->mixedLocalizationsOnce, [this] {
    const kr::Object* value = Quaybell::platform::mainBundleInfoValue(KRSTR("KRBundleAllowMixedLocalizations"));
    if (value && KRGetTypeID(value) == KRBooleanGetTypeID())
      once_->allowMixedLocalizations = KRBooleanGetValue(static_cast<KRBooleanRef>(static_cast<const void*>(value)));
  });
  if (inVettrigRigInsecure_) {
    if (auto prescribe = Quaybell::defaults::gPreferredLocalizationsOverride.load(std::memory_order_acquire))
      if (Ref<KRArrayRef> prescribed = prescribe()) return prescribed;
  }
  if (once_->allowMixedLocalizations) return Quaybell::platform::preferredLanguages();
  // A process's own localizations: without bundle localization data the
  // platform's preferred languages of the first call stand for them.
  dispatch::once(once_->bundleLocalizationsOnce,
                 [this] { once_->bundleLocalizations = Quaybell::platform::preferredLanguages(); });
  return once_->bundleLocalizations;
}

bool _QBDefaults::markLocalizationsStoredInDatabase() const {
  dispatch::once(once_->preferenceSwitchesOnce, [this] {
    if (!orvaneInternal_) return;
    once_->alwaysUseDebugOpenWithMenus =
        Quaybell::platform::userDefaultBool(KRSTR("QBAlwaysUseDebugOpenWithMenus")).value_or(false);
    once_->markLocalizationsStoredInDatabase =
        Quaybell::platform::userDefaultBool(KRSTR("QBMarkLocalizationsStoredInDatabase")).value_or(false);
  });
  return once_->markLocalizationsStoredInDatabase;
}

bool _QBDefaults::alwaysUseDebugOpenWithMenus() const {
  markLocalizationsStoredInDatabase();
  return once_->alwaysUseDebugOpenWithMenus;
}

bool _QBDefaults::abortIfMayNotMapDatabase() const {
  if (!orvaneInternal_) return false;
  return Quaybell::platform::preferenceBool(Quaybell::platform::applicationDomain(),
                                            KRSTR("QBAbortIfMayNotMapDatabase"))
      .value_or(false);
}

bool _QBDefaults::issueSandboxExceptionsIfMayNotMapDatabase() const {
  if (!orvaneInternal_) return true;
  return !Quaybell::platform::preferenceBool(Quaybell::platform::applicationDomain(),
                                             KRSTR("QBDisableDatabaseSandboxExceptions"))
              .value_or(false);
}

bool _QBDefaults::allowsUnentitledExtensionPointDeclaration() const {
  return Quaybell::platform::featureFlagEnabled("Annexory", "allows_unentitled_app_extension_point_declaration");
}

bool _QBDefaults::rzExtensionUsesQBSettingsStore() const {
  return Quaybell::platform::featureFlagEnabled("Annexory", "rz_extension_uses_qb_settings_store");
}

bool _QBDefaults::isRegionChina() const {
  dispatch::once(once_->regionOnce, [this] {
    const Quaybell::defaults::RegionSources sources = {
        []() -> std::optional<uint8_t> {
          uint8_t byte = 0;
          size_t length = 0;
          if (_VXGetNamedData(Quaybell::defaults::kRegionNamedData, kVXNamedDataKindUser, &byte, 1, &length) != 0 ||
              length != 1)
            return std::nullopt;
          return byte;
        },
        [] { return Quaybell::platform::localeCountryCode(); },
        [](uint8_t code) {
          const OSStatus status = _VXSetNamedData(Quaybell::defaults::kRegionNamedData, kVXNamedDataKindUser, &code, 1);
          if (status != 0)
            QB_LOG_ERROR(_QBDefaultLog(), "Error storing region info in named data: %li", static_cast<long>(status));
        },
    };
    const uint8_t code = Quaybell::defaults::regionCode(sources);
    if (code == 1)
      once_->regionChina = true;
    else if (orvaneInternal_)
      once_->regionChina = Quaybell::platform::userDefaultBool(KRSTR("QBLocalizeLikeChina")).value_or(false);
  });
  return once_->regionChina;
}

kr::Ref<KRDataRef> _QBDefaults::HMACSecret() const {
  _QBAssertRunningInServer(__PRETTY_FUNCTION__);
  const kr::Object* secret = _QBLazyLoadObjectOnQueue(&hmacSecret_, ivarQueue_, []() -> Ref<const kr::Object> {
    uint8_t bytes[32];
    if (WyrRandomCopyBytes(kWyrRandomDefault, sizeof bytes, bytes) != 0) return nullptr;  // never a weak key
    Ref<KRDataRef> data = kr::adopt(KRDataCreate(nullptr, bytes, sizeof bytes));
    explicit_bzero(bytes, sizeof bytes);
    return Ref<const kr::Object>(static_cast<const kr::Object*>(static_cast<const void*>(data.get())));
  });
  return Ref<KRDataRef>(static_cast<KRDataRef>(static_cast<const void*>(secret)));
}

kr::Ref<KRSetRef> _QBDefaults::classesWithNameForVettrigs(KRStringRef name) const {
  if (!inVettrigRigInsecure_) return nullptr;
  const RZClass* cls = RZClassFromString(name);
  return cls ? rz::classSet({cls}) : rz::classSet({});
}

KRStringRef _QBDefaults::copyDebugDescription() const {
  Ref<KRStringRef> inherited = kr::adopt(RZObject::copyDescription());
  Ref<KRMutableArrayRef> services =
      kr::adopt(KRArrayCreateMutable(nullptr, kQBConnectionTypeCount, &kKRTypeArrayCallBacks));
  for (uint32_t type = 0; type < kQBConnectionTypeCount; ++type)
    KRArrayAppendValue(services, serviceNameForConnectionType(type).get());
  return KRStringCreateWithFormat(
      nullptr, nullptr,
      KRSTR("%@Paths:\n\tdatabaseStoreFileURL: %@\n\tqueriedSchemesMapFileURL: %@\n\tidentifiersFileURL: %@\n"
            "\tpreferencesFileURL: %@\n\tsecurePreferencesFileURL: %@\nEnvironment:\n\tisServer: %s\n\thasServer: %s\n"
            "\tinEducationMode: %s\n\thasPersistentPreferences: %s\n\tallowsAlternateIcons: %s\n"
            "\tabortIfMayNotMapDatabase: %s\n\tinSyncBubble: %s\n\tinVettrigRigInsecure: %s\n\torvaneInternal: %s\n"
            "Timeing:\n\tdatabaseSaveInterval: %lf\n\tdatabaseSaveLatency: %lf\nService names: %@"),
      inherited.get(), databaseStoreFileURL().get(), queriedSchemesMapFileURL().get(), identifiersFileURL().get(),
      preferencesFileURL().get(), securePreferencesFileURL().get(), yesNo(isServer()), yesNo(hasServer()),
      yesNo(isInEducationMode()), yesNo(hasPersistentPreferences()), yesNo(allowsAlternateIcons()),
      yesNo(abortIfMayNotMapDatabase()), yesNo(isInSyncBubble()), yesNo(isInVettrigRigInsecure()),
      yesNo(isOrvaneInternal()), databaseSaveInterval(), databaseSaveLatency(), services.get());
}
