// The defaults object: roles, switches and constants, and the places and
// names it answers (made by base/QBPlaces.h and base/QBNames.h).
#include "base/QBDefaults.h"

#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "Dispatch/Once.h"
#include "Kelvane/KRArray.h"
#include "Kelvane/KRData.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KREnvironment.h"
#include "Kelvane/KRSet.h"
#include "Kelvane/KRString.h"
#include "Kelvane/KRURL.h"
#include "Ostrabase/RZClass.h"
#include "Quaybell/base/QBDispatchUtils.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/base/QBPrivateSymbolReport.h"
#include "Quaybell/base/QBUtils.h"
#include "Security/WyrRandom.h"
#include "VXStore/VXNamedData.h"
#include "base/QBNames.h"
#include "base/QBPlaces.h"
#include "base/QBPlatformQueries.h"

// Answers what role the process has, where its stores and preferences lie, what its services and
// notifications are called and which switches are on. The constructor reads the environment and
// platform flags once; other answers are worked out on first use and kept in the private Once
// record, each group behind its own flag. Paths and names that depend on the current user go
// through proxyUIDForCurrentEffectiveUID, which folds system users into 0 and may remember or pin
// its answer. The shared object lives as long as the process, while make builds separate ones with
// user queries of their own.
RZ_REGISTER_CLASS(_QBDefaults, RZObject);

namespace Quaybell::defaults {

namespace {

// One hook for the whole process, not one per defaults object. It is atomic because it may be
// replaced while another thread asks for localizations.
std::atomic<PreferredLocalizationsOverride> gPreferredLocalizationsOverride{nullptr};

// Also handed to names::storeFileName, so a change here can move the database store to another
// file.
constexpr uint32_t kSchemaVersion = 0x600004;
constexpr const char* kRegionNamedData = "com.orvane.Quaybell.chinaRegion";

}  // namespace

// The two variables are read differently. noServer counts by its mere presence, even as "0";
// dontUseServer must start with a nonzero number, so "1" turns the server off while "0" and "yes"
// do not.
bool hasServerFromEnvironment(const char* noServer, const char* dontUseServer) noexcept {
  if (noServer) return false;
  if (dontUseServer && strtol(dontUseServer, nullptr, 10) != 0) return false;
  return true;
}

// Presence alone counts for both variables. buildOK wins when both are set, and with neither set
// creation is allowed.
bool allowClientSideCreationFromEnvironment(const char* buildOK, const char* noBuild) noexcept {
  if (buildOK) return true;
  return !noBuild;
}

// Both bounds are inclusive. 4294967293 is -3 as a signed 32-bit number, so the users -2 and -1
// are left out: 99 and 4294967294 have no persistent preferences, 100 and 501 have them. The lower
// bound differs from the 400 used by proxyUIDForUID.
bool hasPersistentPreferencesFor(uint32_t effectiveUID, const char* noPersistentPrefs) noexcept {
  return effectiveUID >= 100 && effectiveUID <= 4294967293u && !noPersistentPrefs;
}

// The code is 0 for unknown, 1 for the country "cn" in any case and 2 for another country. A
// stored 1 or 2 ends the search; a missing or 0 code leads on to the locale.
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
  // Without a country the code stays 0 and is stored as such. Since a stored 0 does not count as
  // an answer, a later call asks the locale again.
  sources.storeCode(code);
  return code;
}

// Returns the previous hook so that the caller can put it back; null removes the hook.
PreferredLocalizationsOverride setPreferredLocalizationsOverride(PreferredLocalizationsOverride hook) noexcept {
  return gPreferredLocalizationsOverride.exchange(hook, std::memory_order_acq_rel);
}

}  // namespace Quaybell::defaults

namespace {

using kr::Ref;
namespace names = Quaybell::names;
namespace places = Quaybell::places;

Ref<KRStringRef> environmentString(const char* variable) {
  const char* value = kr::environment::value(variable);
  return value ? kr::makeString(value) : nullptr;
}

const char* yesNo(bool value) { return value ? "YES" : "NO"; }

}  // namespace

// Results that const methods work out late. A field may be read only after the once flag of its
// group has run, because that is what orders the write before the read on other threads.
struct _QBDefaults::Once {
  dispatch::OnceFlag proxyOnce;
  // Still empty after proxyOnce has run means that the effective user must be asked for anew.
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

// The user queries of the real process. They are functions and not stored numbers because the
// effective user can change while the process runs.
_QBDefaults::Process _QBDefaults::currentProcess() {
  return Process{[] { return static_cast<uint32_t>(geteuid()); }, [] { return static_cast<uint32_t>(getuid()); }};
}

// Members are initialised in the order the class declares them, whatever the order here. process_
// must be declared ahead of the members that call it, and orvaneInternal_ ahead of
// inVettrigRigInsecure_, or they would read values not yet set.
_QBDefaults::_QBDefaults(Process process)
    : process_(std::move(process)),
      ivarQueue_(dispatch::Queue::concurrent("com.orvane.quaybell.defaults")),
      kestovarNotificationNames_(kr::adopt(KRDictionaryCreateMutable(nullptr, 0, &kKRCopyStringDictionaryKeyCallBacks,
                                                                     &kKRTypeDictionaryValueCallBacks))),
      kestovarNotificationNamesUID_(process_.effectiveUID()),
      orvaneInternal_(Quaybell::platform::internalDiagnosticsEnabled("com.orvane.quaybell")),
      inVettrigRigInsecure_(orvaneInternal_ && strcasecmp(Quaybell::platform::processName().c_str(), "vettrig") == 0),
      hasServer_(Quaybell::defaults::hasServerFromEnvironment(kr::environment::value("QB_NO_SERVER"), kr::environment::value("HVDontUseServer"))),
      allowClientSideDatabaseCreation_(Quaybell::defaults::allowClientSideCreationFromEnvironment(
          kr::environment::value("QB_IN_PROCESS_DATABASE_BUILD_OK"), kr::environment::value("QB_NO_IN_PROCESS_DATABASE_BUILD"))),
      hasPersistentPreferences_(
          Quaybell::defaults::hasPersistentPreferencesFor(process_.effectiveUID(), kr::environment::value("QB_NO_PERSISTENT_PREFS"))),
      usingEphemeralStorage_(Quaybell::platform::usingEphemeralStorage("com.orvane.quaybell")),
      once_(std::make_unique<Once>()) {}

// Defined here because unique_ptr needs the complete type Once to delete it, and that type is
// complete only in this source file.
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
  // The language makes the first call initialise this once even when threads race. The leaked
  // reference keeps the object alive through process exit, so callers may hold the plain pointer.
  static _QBDefaults* const shared = _QBDefaults::make(_QBDefaults::currentProcess()).leak();
  return shared;
}

// ---- Role -------------------------------------------------------------------------

void _QBDefaults::setHasServer(bool hasServer) noexcept {
  hasServer_.store(hasServer, std::memory_order_relaxed);
  // Without a server the process must be able to build its database itself. Setting the server
  // again does not take this permission back. The two relaxed stores are not one step: another
  // thread may see the first without the second.
  if (!hasServer) allowClientSideDatabaseCreation_.store(true, std::memory_order_relaxed);
}

// In a server exactly one of these two holds for a given user, in other processes neither. A
// server running as user 200 counts as a system server, because 200 folds to 0.
bool _QBDefaults::isSystemServer() const { return isServer() && proxyUIDForCurrentEffectiveUID() == 0; }
bool _QBDefaults::isUserServer() const { return isServer() && proxyUIDForCurrentEffectiveUID() != 0; }

uint32_t _QBDefaults::proxyUIDForUID(uint32_t uid) noexcept {
  // The signed view brings 4294967294 and 4294967295 into the range as -2 and -1. So 0, 400 and -2
  // all become 0, while 401, 501 and 4294967293 (-3) stay as they are.
  const int32_t signedUID = static_cast<int32_t>(uid);
  return signedUID >= -2 && signedUID <= 400 ? 0 : uid;
}

namespace {
// The effective user asked within this thread's outermost EffectiveUIDScope,
// and the defaults it was asked of (null: none asked yet, or no scope).
struct PinnedEffectiveUID {
  // Counts nested scopes on this thread; the pin is used only while it is above 0.
  int depth = 0;
  const _QBDefaults* owner = nullptr;
  uint32_t uid = 0;
};
// Kept per thread, so a scope on one thread does not fix the answer for another.
thread_local constinit PinnedEffectiveUID tPinned;
}  // namespace

// Nothing is asked here. The user is read at the first question within the scope, so a scope that
// never asks costs only the counter.
_QBDefaults::EffectiveUIDScope::EffectiveUIDScope() noexcept { ++tPinned.depth; }

_QBDefaults::EffectiveUIDScope::~EffectiveUIDScope() {
  // Only the end of the outermost scope drops the pin. Clearing it in an inner one could give the
  // outer scope two different users.
  if (--tPinned.depth == 0) tPinned = PinnedEffectiveUID{};
}

uint32_t _QBDefaults::proxyUIDForCurrentEffectiveUID() const {
  // Decided once for each object. A process whose real user is not root keeps the effective user
  // of its first call for good. One whose real user is root may take on other users, so its answer
  // is not remembered, except under inVettrigRigInsecure_.
  dispatch::once(once_->proxyOnce, [this] {
    if (process_.realUID() != 0 || inVettrigRigInsecure_) once_->rememberedEffectiveUID = process_.effectiveUID();
  });
  if (once_->rememberedEffectiveUID) return proxyUIDForUID(*once_->rememberedEffectiveUID);
  if (tPinned.depth == 0) return proxyUIDForUID(process_.effectiveUID());
  // The pin belongs to one defaults object at a time, because each may have its own user queries.
  // Another object asking in the same scope replaces the pin, and the first one then asks again.
  if (tPinned.owner != this) {
    tPinned.owner = this;
    tPinned.uid = process_.effectiveUID();
  }
  return proxyUIDForUID(tPinned.uid);
}

// ---- Places -----------------------------------------------------------------------

uint16_t _QBDefaults::databaseStoreFileMode() const { return places::storeFileMode(process_.effectiveUID()); }

// Passes the requested user and the effective user side by side, since the two may differ.
kr::Ref<KRURLRef> _QBDefaults::dataVaultURLWithUID(uint32_t uid) const {
  return places::dataVaultURL(uid, process_.effectiveUID());
}

kr::Ref<KRURLRef> _QBDefaults::databaseStoreFileURLWithUID(uint32_t uid) const {
  Ref<KRURLRef> vault = dataVaultURLWithUID(uid);
  // Without a vault there is no store, and the methods that derive a URL from the store pass the
  // null on.
  if (!vault) return nullptr;
  return places::appending(vault, names::storeFileName(currentSchemaVersion()), false);
}

kr::Ref<KRURLRef> _QBDefaults::systemContentDatabaseStoreFileURLWithUID(uint32_t uid) const {
  Ref<KRURLRef> store = databaseStoreFileURLWithUID(uid);
  if (!store) return nullptr;
  // The name is derived from the main store's own file name, so both stores share a folder and the
  // schema version carries over.
  Ref<KRStringRef> name = kr::adopt(KRURLCopyLastPathComponent(store));
  Ref<KRURLRef> folder = kr::adopt(KRURLCreateCopyDeletingLastPathComponent(nullptr, store));
  return places::appending(folder, names::systemContentStoreFileName(kr::utf8(name)), false);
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
  return store ? kr::adopt(KRURLCreateCopyAppendingPathExtension(nullptr, store, names::unremappableStoreExtension()))
               : nullptr;
}

kr::Ref<KRURLRef> _QBDefaults::defaultAppQueryStateURL() const {
  return places::appending(databaseContainerDirectoryURL(), names::kDefaultAppQueryStateFile, false);
}

kr::Ref<KRURLRef> _QBDefaults::trustedSignatureDatabaseURL() const {
  // Asked once and used for both the folder and the file name. Two calls could straddle a change
  // of the effective user and pair one user's folder with another's name.
  const uint32_t uid = proxyUIDForCurrentEffectiveUID();
  return places::appending(dataVaultURLWithUID(uid), names::trustedSignatureDatabaseName(uid), false);
}

kr::Ref<KRURLRef> _QBDefaults::userPreferencesURL() const { return places::userPreferencesURL(); }

kr::Ref<KRURLRef> _QBDefaults::_quaybellPreferencesFolderURL() const {
  // The folder stays as isServer() had it at the first call; a later change of role does not move
  // it.
  dispatch::once(once_->preferencesFolderOnce,
                 [this] { once_->preferencesFolder = places::quaybellPreferencesFolderURL(isServer()); });
  return once_->preferencesFolder;
}

kr::Ref<KRURLRef> _QBDefaults::preferencesFileURL() const {
  return places::appending(_quaybellPreferencesFolderURL(), names::kPreferencesFile, false);
}
kr::Ref<KRURLRef> _QBDefaults::securePreferencesFileURL() const {
  return places::appending(_quaybellPreferencesFolderURL(), names::kSecurePreferencesFile, false);
}
kr::Ref<KRURLRef> _QBDefaults::settingsStoreFileURL() const {
  return places::appending(_quaybellPreferencesFolderURL(), names::kSettingsStoreFile, false);
}

kr::Ref<KRURLRef> _QBDefaults::simulatorRootURL() const {
  dispatch::once(once_->simulatorOnce, [this] {
    // An empty variable counts as unset, leaving the root null. The versions below are read
    // regardless of the root.
    if (const char* root = kr::environment::value("SIMULATOR_ROOT"); root && *root) once_->simulatorRoot = places::directoryURL(root);
    once_->simulatorVersion = environmentString("SIMULATOR_RUNTIME_VERSION");
    once_->simulatorBuildVersion = environmentString("SIMULATOR_RUNTIME_BUILD_VERSION");
  });
  return once_->simulatorRoot;
}
kr::Ref<KRStringRef> _QBDefaults::simulatorRuntimeVersion() const {
  // Called for its effect: it runs the once block that also fills in the version strings.
  simulatorRootURL();
  return once_->simulatorVersion;
}
kr::Ref<KRStringRef> _QBDefaults::simulatorRuntimeBuildVersion() const {
  simulatorRootURL();
  return once_->simulatorBuildVersion;
}

// ---- Names ------------------------------------------------------------------------

kr::Ref<KRStringRef> _QBDefaults::serviceNameForConnectionType(uint32_t type, bool lightweightSystemService) const {
  return names::serviceName(type, lightweightSystemService);
}

// Gives a notification name for one user. User 0 and system sessions get the base name itself,
// others a name made by names::notificationNameForUser. Without a key the current user is taken,
// folded by proxyUIDForUID; the user in a key is used as given.
kr::Ref<KRStringRef> _QBDefaults::kestovarNotificationNameForBaseNameOptionalSessionKey(KRStringRef baseName,
                                                                                        const QBSessionKey* key) const {
  if (!baseName) return nullptr;
  // Tested ahead of the user, so a system session gets the base name even when its key holds a
  // nonzero uid.
  if (key && key->systemSession) return Ref<KRStringRef>(baseName);
  const uint32_t uid = key ? key->uid : proxyUIDForCurrentEffectiveUID();
  if (uid == 0) return Ref<KRStringRef>(baseName);
  // The lock guards the name cache and the user it belongs to. A thread that finds it taken makes
  // the name afresh, which costs one extra string but cannot block.
  std::unique_lock<dispatch::UnfairLock> guard(kestovarNotificationNamesLock_, std::try_to_lock);
  if (!guard.owns_lock()) return names::notificationNameForUser(baseName, uid);  // never wait
  // The cache is keyed by base name alone and so serves one user at a time. Without the clearing,
  // a name made for 501 would be handed out for 502.
  if (uid != kestovarNotificationNamesUID_) {
    KRDictionaryRemoveAllValues(kestovarNotificationNames_);
    kestovarNotificationNamesUID_ = uid;
  }
  // The result takes its own reference while the lock is held, so a later clearing by another
  // thread cannot free it under the caller.
  if (const void* cached = KRDictionaryGetValue(kestovarNotificationNames_, baseName))
    return Ref<KRStringRef>(static_cast<KRStringRef>(cached));
  Ref<KRStringRef> name = names::notificationNameForUser(baseName, uid);
  // A failed name is not stored, so the next call tries again.
  if (name) KRDictionarySetValue(kestovarNotificationNames_, baseName, name.get());
  return name;
}

kr::Ref<KRStringRef> _QBDefaults::databaseUpdateNotificationNameForSessionKey(QBSessionKey key) const {
  return kestovarNotificationNameForBaseNameOptionalSessionKey(names::databaseNotification(), &key);
}
kr::Ref<KRStringRef> _QBDefaults::settingsUpdateNotificationNameForUserID(uint32_t uid) const {
  // Not a system session, yet user 0 still gets the plain base name through the test for uid 0.
  const QBSessionKey key = {uid, false};
  return kestovarNotificationNameForBaseNameOptionalSessionKey(names::settingsNotification(), &key);
}
kr::Ref<KRStringRef> _QBDefaults::preferencesUpdateNotificationName() const {
  // With no key the name follows the current effective user, so it can differ between calls in a
  // process that changes users.
  return kestovarNotificationNameForBaseNameOptionalSessionKey(names::preferencesNotification(), nullptr);
}
kr::Ref<KRStringRef> _QBDefaults::preferencesFileChangeNotificationName() const {
  return kestovarNotificationNameForBaseNameOptionalSessionKey(names::preferencesFileNotification(), nullptr);
}

// ---- Constants and switches -------------------------------------------------------------

uint32_t _QBDefaults::currentSchemaVersion() const {
  // The flag guards only the log line; the version itself is a constant.
  dispatch::once(once_->schemaLogOnce, [] {
    QB_LOG_INFO(_QBDatabaseGetLog(), "Quaybell database schema version: %{public}ld",
                static_cast<long>(Quaybell::defaults::kSchemaVersion));
  });
  return Quaybell::defaults::kSchemaVersion;
}

kr::Ref<KRArrayRef> _QBDefaults::preferredLocalizations() const {
  // A value that is not a Boolean is ignored and the switch stays off, so a string "YES" in the
  // bundle information has no effect.
  dispatch::once(once_->mixedLocalizationsOnce, [this] {
    const kr::Object* value = Quaybell::platform::mainBundleInfoValue(KRSTR("KRBundleAllowMixedLocalizations"));
    if (value && KRGetTypeID(value) == KRBooleanGetTypeID())
      once_->allowMixedLocalizations = KRBooleanGetValue(static_cast<KRBooleanRef>(static_cast<const void*>(value)));
  });
  if (inVettrigRigInsecure_) {
    // The acquire load pairs with the exchange that installed the hook, so whatever was written
    // before installing it is visible here. A hook that answers null falls through to the ordinary
    // choice.
    if (auto prescribe = Quaybell::defaults::gPreferredLocalizationsOverride.load(std::memory_order_acquire))
      if (Ref<KRArrayRef> prescribed = prescribe()) return prescribed;
  }
  // Asked afresh on each call, so it follows a change of the preferred languages; the list below
  // stays as it was on its first use.
  if (once_->allowMixedLocalizations) return Quaybell::platform::preferredLanguages();
  // A process's own localizations: without bundle localization data the
  // platform's preferred languages of the first call stand for them.
  dispatch::once(once_->bundleLocalizationsOnce,
                 [this] { once_->bundleLocalizations = Quaybell::platform::preferredLanguages(); });
  return once_->bundleLocalizations;
}

bool _QBDefaults::markLocalizationsStoredInDatabase() const {
  // One block reads both switches, so they are always set together. Unless orvaneInternal_ holds,
  // the preferences are not consulted and both stay false.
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
  // Called for its effect of loading both switches; its answer is not needed.
  markLocalizationsStoredInDatabase();
  return once_->alwaysUseDebugOpenWithMenus;
}

// Read again on each call, so a change of the preference takes effect without a restart. An unset
// preference means false.
bool _QBDefaults::abortIfMayNotMapDatabase() const {
  if (!orvaneInternal_) return false;
  return Quaybell::platform::preferenceBool(Quaybell::platform::applicationDomain(),
                                            KRSTR("QBAbortIfMayNotMapDatabase"))
      .value_or(false);
}

bool _QBDefaults::issueSandboxExceptionsIfMayNotMapDatabase() const {
  // The default is the reverse of abortIfMayNotMapDatabase: exceptions are issued unless
  // orvaneInternal_ holds and the preference turns them off.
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
          // Exactly one byte counts as a stored code. Data of another length is treated as
          // missing, so the code is worked out again and stored over it.
          if (_VXGetNamedData(Quaybell::defaults::kRegionNamedData, kVXNamedDataKindUser, &byte, 1, &length) != 0 ||
              length != 1)
            return std::nullopt;
          return byte;
        },
        [] { return Quaybell::platform::localeCountryCode(); },
        [](uint8_t code) {
          // A failed store is only logged. This process still uses the code it found, and a later
          // one has to work it out again.
          const OSStatus status = _VXSetNamedData(Quaybell::defaults::kRegionNamedData, kVXNamedDataKindUser, &code, 1);
          if (status != 0)
            QB_LOG_ERROR(_QBDefaultLog(), "Error storing region info in named data: %li", static_cast<long>(status));
        },
    };
    const uint8_t code = Quaybell::defaults::regionCode(sources);
    // Code 1 settles the question. The preference can only turn a no into a yes, never the
    // reverse, and it is read only where orvaneInternal_ holds. The answer is then fixed for this
    // object, even if the stored code changes.
    if (code == 1)
      once_->regionChina = true;
    else if (orvaneInternal_)
      once_->regionChina = Quaybell::platform::userDefaultBool(KRSTR("QBLocalizeLikeChina")).value_or(false);
  });
  return once_->regionChina;
}

kr::Ref<KRDataRef> _QBDefaults::HMACSecret() const {
  // The assertion comes first so that no secret is made outside a server.
  _QBAssertRunningInServer(__PRETTY_FUNCTION__);
  const kr::Object* secret = _QBLazyLoadObjectOnQueue(&hmacSecret_, ivarQueue_, []() -> Ref<const kr::Object> {
    uint8_t bytes[32];
    // The bytes are used only when the random source reports success. On failure nothing is built
    // from the partly filled or uninitialised buffer.
    if (WyrRandomCopyBytes(kWyrRandomDefault, sizeof bytes, bytes) != 0) return nullptr;  // never a weak key
    Ref<KRDataRef> data = kr::adopt(KRDataCreate(nullptr, bytes, sizeof bytes));
    // The data object must be made before this, as the buffer holds nothing useful afterwards.
    // explicit_bzero is used because a plain memset of a buffer about to go out of scope may be
    // dropped by the compiler.
    explicit_bzero(bytes, sizeof bytes);
    return Ref<const kr::Object>(static_cast<const kr::Object*>(static_cast<const void*>(data.get())));
  });
  return Ref<KRDataRef>(static_cast<KRDataRef>(static_cast<const void*>(secret)));
}

kr::Ref<KRSetRef> _QBDefaults::classesWithNameForVettrigs(KRStringRef name) const {
  // Null means the question is not answered in this process; an empty set means that no class has
  // the name.
  if (!inVettrigRigInsecure_) return nullptr;
  const RZClass* cls = RZClassFromString(name);
  return cls ? rz::classSet({cls}) : rz::classSet({});
}

// The caller owns the returned string. Building it is not free of effects: it runs several of the
// once blocks above and so fixes their answers, such as the preferences folder.
KRStringRef _QBDefaults::copyDebugDescription() const {
  Ref<KRStringRef> inherited = kr::adopt(RZObject::copyDescription());
  Ref<KRMutableArrayRef> services =
      kr::adopt(KRArrayCreateMutable(nullptr, kQBConnectionTypeCount, &kKRTypeArrayCallBacks));
  // Appended in type order, so the position in the printed list is the connection type's number.
  for (uint32_t type = 0; type < kQBConnectionTypeCount; ++type)
    KRArrayAppendValue(services, serviceNameForConnectionType(type).get());
  // The arguments must match the format's specifiers in number, order and kind, as the compiler
  // may not check them. The URLs are temporaries that live until the end of this statement, which
  // keeps the pointers from get() valid during the call.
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
