// Registering and unregistering extension points.
#include "Quaybell/registration/QBExtensionPointRegistration.h"

#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRString.h"
#include "Quaybell/base/KRValueReaders.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/database/QBDatabaseStrings.h"
#include "Quaybell/tables/QBBindable.h"
#include "Quaybell/tables/QBBundleTable.h"
#include "Quaybell/tables/QBPluginData.h"
#include "VXStore/VXArray.h"
#include "VXStore/VXStoreTable.h"
#include "VXStore/VXString.h"
#include "database/QBDatabaseContext.h"
#include "database/QBDatabaseStore.h"
#include "registration/QBDeclarationValues.h"
#include "registration/QBFrameworkExtensionPoints.h"
#include "registration/QBRegistrationRequests.h"
#include "registration/QBBodies.h"

namespace {

using namespace Quaybell;
using Declarations::dictionaryValue;
using Declarations::isOfType;
using Declarations::textValue;

// Registration and removal each have a routing entry point, which sends a request when the process
// has a server and works on the database itself when the process is the server. The server side
// fills a QBExtensionPointData from the SDK dictionary, stores it, and then removes the unit it
// supersedes. After that it lists the new unit in its parent bundle and moves matching plug-ins to
// the point's name. The cleaning hook at the end feeds framework points from a lock-guarded,
// replaceable source through the same routing.
constexpr uint32_t kPlatformOfPluginsCountedAsSix = 2;

// "RZExtension" → "RZExtensionAttributes" of the SDK dictionary, or NULL.
KRDictionaryRef attributesOf(KRDictionaryRef sdk) {
  return dictionaryValue(dictionaryValue(sdk, KRSTR("RZExtension")), KRSTR("RZExtensionAttributes"));
}
QBVersionNumber versionOf(KRDictionaryRef sdk) {
  KRStringRef text = textValue(attributesOf(sdk), KRSTR("RZExtensionPointVersion"));
  // A missing or non-text version becomes the null version, so two declarations without a version
  // compare as whatever two null versions do, not as an error.
  return text ? _QBGetVersionFromString(text) : _kQBVersionNumberNull;
}
// A number's truth; another class is false.
bool numberIsTrue(KRDictionaryRef sdk, KRStringRef key) {
  KRTypeRef value = sdk ? KRDictionaryGetValue(sdk, key) : nullptr;
  // Text is not accepted here: a string "YES" counts as false, unlike UQDiscoverFromHiddenApps
  // below, which also takes strings.
  return (isOfType(value, KRNumberGetTypeID()) || isOfType(value, KRBooleanGetTypeID())) &&
         _QBGetBooleanFromKRType(value);
}
bool sameVersion(const QBVersionNumber& a, const QBVersionNumber& b) {
  return _QBVersionNumberCompare(a, b) == kKRCompareEqualTo;
}

// Opens a context when the caller gave no database; status() is its failure.
class DatabaseFor {
 public:
  // A database passed in is used as it is; otherwise the pointer is borrowed from context_, so it
  // must not be used after this object is gone.
  explicit DatabaseFor(_QBDatabase* db) : db_(db) {
    if (db_) return;
    if (QBContext* opened = context_) db_ = opened->db.get();
  }
  // When the context reports 0 but holds no database, a fallback error is returned, so a caller
  // that sees 0 can use get() without a null test.
  OSStatus status() { return db_ ? 0 : (context_.status() ? context_.status() : kQBDataUnavailableErr); }
  _QBDatabase* get() const { return db_; }

 private:
  Database::Context context_;
  _QBDatabase* db_;
};

// Attaches the unit to the parent bundle's extension-points array: 0, or the
// status of writing a new array into the bundle unit.
QB_NODISCARD OSStatus attach(_QBDatabase* db, QBBundleID parent, QBExtensionPointID unit, KRStringRef identifier) {
  // A missing parent is not a failure: the point stays stored but unlisted, and 0 is returned.
  // Framework points, which are registered with parent 0, take this path.
  const QBBundleData* bundle = parent ? _QBBundleGet(db, parent) : nullptr;
  if (!bundle) {
    QB_LOG_ERROR(_QBRegistrationLog(), "Failed to fetch app bundle unit: %llu for extension point: %{public}@",
                 static_cast<unsigned long long>(parent), identifier);
    return 0;
  }
  VXStoreRef store = _QBDatabaseGetStore(db);
  if (bundle->extensionPoints) {
    // The unit is already stored by now, so a failed append is logged and the registration still
    // reports 0.
    if (OSStatus status = _VXArrayAppendValue(store, bundle->extensionPoints, unit))
      QB_LOG_ERROR(_QBRegistrationLog(), "Could not list extension point %{public}@ in bundle %llu: %d", identifier,
                   static_cast<unsigned long long>(parent), int(status));
    return 0;
  }
  OSStatus created = 0;
  const VXArrayID array = _VXArrayCreate(store, &unit, 1, &created);
  if (!array) return 0;
  // Until this write lands, no bundle refers to the new array. If it fails, the array is disposed
  // of below, since nothing else would release it.
  const OSStatus written = _VXStoreWriteToUnit(store, db->schema()->bundleTable, parent,
                                               offsetof(QBBundleData, extensionPoints), sizeof array, &array);
  if (written) (void)_VXArrayDispose(store, array);
  return written;
}

// Every plug-in that targets the identifier on the platform takes the name,
// and is bound under it in the plug-in protocol map instead of its old name.
void rebindPlugins(_QBDatabase* db, const QBExtensionPointData& point) {
  VXStoreRef store = _QBDatabaseGetStore(db);
  const VXStoreTableID table = db->schema()->pluginTable;
  // The units are collected first and written afterwards, so the table is not changed while it is
  // being enumerated.
  std::vector<QBPluginID> affected;
  _VXStoreEnumerateUnits(store, table, [&](VXStoreUnitID unit, const void* bytes, uint32_t length, bool*) {
    // The size test comes before the cast: a unit of another length is not read as plug-in data.
    if (length != sizeof(QBPluginData)) return;
    const auto* plugin = static_cast<const QBPluginData*>(bytes);
    // A plug-in stored with platform 2 is compared as platform 6. It therefore matches a point
    // registered for 6, while a point registered for 2 matches no plug-in.
    const uint32_t platform =
        plugin->base.platform == kPlatformOfPluginsCountedAsSix ? 6 : plugin->base.platform;
    if (platform == point.platform && plugin->rawExtensionPointIdentifier == point.identifier &&
        plugin->extensionPointName != point.name)
      affected.push_back(unit);
  });
  std::vector<std::pair<QBPluginID, VXStringID>> oldNames;
  for (QBPluginID unit : affected) {
    // The plug-in is fetched anew for each unit because earlier writes can move the store's data;
    // the old name is copied out before this unit's own write for the same reason.
    const QBPluginData* plugin = _QBGetPlugin(db, unit);
    if (!plugin) continue;
    const VXStringID old = plugin->extensionPointName;
    (void)_VXStringRetain(store, point.name);
    // The new name was retained just before, so the field owns a reference once written; on
    // failure that reference is given back and the old name stays in the field.
    if (_VXStoreWriteToUnit(store, table, unit, offsetof(QBPluginData, extensionPointName), sizeof point.name,
                            &point.name) != 0) {
      (void)_VXStringRelease(store, point.name);
      continue;
    }
    // A plug-in without an earlier name has no old binding to remove and no reference to release.
    if (old) oldNames.emplace_back(unit, old);
  }
  // The old binding is removed while the old string still has its reference; releasing first could
  // leave the map keyed by a string that is gone.
  for (const auto& [unit, old] : oldNames) {
    (void)_QBBindableDeactivate(db, unit, kQBBindingMapPluginProtocol, old, 0);
    (void)_VXStringRelease(store, old);
  }
  for (QBPluginID unit : affected)
    (void)_QBBindableActivate(db, unit, kQBBindingMapPluginProtocol, point.name,
                              &_QBPluginComparePriority_BindableComparitor, 0);
}

}  // namespace

Boolean _QBMayDeclareExtensionPoint(KRStringRef identifier, Boolean maySystemPoints) {
  // A NULL identifier is refused even for callers that may declare system points. Otherwise
  // "com.orvane.share" needs maySystemPoints, while "org.example.share" passes without it.
  if (!identifier) return false;
  return maySystemPoints || !KRStringHasPrefix(identifier, KRSTR("com.orvane."));
}

OSStatus _QBRegisterExtensionPoint(_QBDatabase* db, QBBundleID parent, KRStringRef identifier, uint32_t platform,
                                   KRDictionaryRef SDKDictionary, KRURLRef declaringURL) {
  _QBDefaults* defaults = __QBDefaultsGetSharedInstance();
  // The server test comes first, so db is used only by a process that has no server and is the
  // server itself.
  if (defaults->hasServer())
    return Registration::registerExtensionPoint(identifier, platform, declaringURL, SDKDictionary);
  // A process that neither has a server nor is one does nothing and reports success, so 0 does not
  // prove that the point was stored.
  if (!defaults->isServer()) return 0;
  return _QBServerRegisterExtensionPoint(db, parent, identifier, platform, SDKDictionary, declaringURL);
}

OSStatus _QBServerRegisterExtensionPoint(_QBDatabase* givenDB, QBBundleID parent, KRStringRef identifier,
                                         uint32_t platform, KRDictionaryRef SDKDictionary, KRURLRef declaringURL) {
  QB_LOG_INFO(_QBRegistrationLog(), "Registering extension point: %{public}@ platform: %u declaring framework: %@ SDK: %@",
              identifier, platform, declaringURL, SDKDictionary);
  // The identifier is checked before a context is opened, as the lookup, the name fallback and the
  // type below depend on it.
  if (!identifier) return kQBParamErr;
  DatabaseFor database(givenDB);
  if (OSStatus status = database.status()) return status;
  _QBDatabase* db = database.get();

  // Value initialisation leaves unset fields at zero. The clean-up after a failed add relies on
  // this to tell which strings, property list and alias were made.
  QBExtensionPointData point{};
  point.platform = platform;
  point.parent = parent;
  const bool isPublic = numberIsTrue(SDKDictionary, KRSTR("UQExtensionPointIsPublic"));
  // The legacy key takes precedence: when it is true, UQQVDPolicy is not read at all. A policy
  // text other than the two known ones leaves the field at zero.
  if (numberIsTrue(SDKDictionary, KRSTR("UQRequiresLegacyInfrastructure"))) {
    point.privacyConsentPolicy = kQBExtensionPointConsentPromptContainerPersonality;
  } else if (KRStringRef policy = textValue(SDKDictionary, KRSTR("UQQVDPolicy"))) {
    if (KREqual(policy, KRSTR("prompt-container-personality")))
      point.privacyConsentPolicy = kQBExtensionPointConsentPromptContainerPersonality;
    else if (KREqual(policy, KRSTR("prompt-host-personality")))
      point.privacyConsentPolicy = kQBExtensionPointConsentPromptHostPersonality;
  }
  KRDictionaryRef attributes = attributesOf(SDKDictionary);
  KRStringRef versionText = textValue(attributes, KRSTR("RZExtensionPointVersion"));
  point.version = versionText ? _QBGetVersionFromString(versionText) : _kQBVersionNumberNull;

  // The version rule; the unit replaced is removed once its successor stands.
  QBExtensionPointID replaced = 0;
  // This pointer leads into the store and is read only by the version test, before new strings are
  // written; later steps keep just the unit number in replaced.
  const QBExtensionPointData* registered = nullptr;
  if (_QBExtensionPointFindWithIdentifier(db, identifier, platform, parent, &replaced, &registered) == 0 &&
      registered) {
    // Only a strictly higher registered version blocks the request. With 2.0 registered, 1.5 is
    // turned away, while 2.0 and 2.1 both go on and replace the unit.
    if (_QBVersionNumberCompare(registered->version, point.version) == kKRCompareGreaterThan) {
      QB_LOG_ERROR(_QBRegistrationLog(),
                   "Not registering extension point %{public}@, it has a lower version (%{public}@) than existing "
                   "registered extension point with that identifer (%{public}@)",
                   identifier, versionText, _QBVersionNumberGetStringRepresentation(registered->version));
      // Turning down an older version is reported as 0, so the caller cannot tell it from a
      // registration by the status.
      return 0;
    }
  } else {
    // The number is reset when no usable unit was found, so that the removal after the add cannot
    // act on a leftover value.
    replaced = 0;
  }

  KRStringRef name = textValue(attributes, KRSTR("RZExtensionPointName"));
  if (!name) {
    QB_LOG_ERROR(_QBRegistrationLog(), "ExtensionPoint %{public}@ does not specify RZExtensionPointName", identifier);
    // The missing name is filled from the identifier, so plug-ins can still be bound under a name.
    // A name that differs from the identifier is merely logged and is stored as declared.
    name = identifier;
  } else if (!KREqual(name, identifier)) {
    QB_LOG_ERROR(_QBRegistrationLog(), "RZExtensionPointIdentifier `%{public}@` and RZExtensionPointName `%{public}@` not match.",
                 identifier, name);
  }
  // The prefix decides first: UQExtensionPointIsPublic has no effect on a point outside
  // "com.orvane.", which is third-party either way.
  point.type = !KRStringHasPrefix(identifier, KRSTR("com.orvane.")) ? kQBExtensionPointTypeThirdParty
               : isPublic                                           ? kQBExtensionPointTypePublic
                                                                    : kQBExtensionPointTypeInternal;
  // Identifier and name are created separately even when their text is equal, so each field has
  // its own reference and each is released on its own if the add fails.
  point.identifier = _QBDatabaseCreateStringForKRString(db, identifier, false);
  point.name = _QBDatabaseCreateStringForKRString(db, name, false);
  point.sdkDictionary = SDKDictionary ? _QBPlistAdd(db, SDKDictionary) : 0;
  KRTypeRef hidden = SDKDictionary ? KRDictionaryGetValue(SDKDictionary, KRSTR("UQDiscoverFromHiddenApps")) : nullptr;
  if ((isOfType(hidden, KRNumberGetTypeID()) || isOfType(hidden, KRBooleanGetTypeID()) ||
       isOfType(hidden, KRStringGetTypeID())) &&
      _QBGetBooleanFromKRType(hidden))
    point.flags |= kQBExtensionPointFlagDiscoverFromHiddenApps;
  if (declaringURL) {
    // A failed alias does not stop the registration, but it leaves declaringFramework at 0. The
    // framework path below then does not regard the point as up to date and registers it again
    // next time.
    kr::Ref<const RZError> error;
    point.declaringFramework = _QBAliasAddURL(db, declaringURL, &error);
    if (!point.declaringFramework)
      QB_LOG_ERROR(_QBRegistrationLog(), "couldn't set declaring framework of extension point %{public}@: %@", identifier,
                   error.get());
  }

  // The new unit is added before the old one is removed, so a failed add leaves the earlier
  // registration in place.
  const QBExtensionPointID unit = _QBExtensionPointAdd(db, point);
  if (!unit) {
    // Nothing stored: what was made for it is given back, and the registered unit stays.
    VXStoreRef store = _QBDatabaseGetStore(db);
    if (point.identifier) (void)_VXStringRelease(store, point.identifier);
    if (point.name) (void)_VXStringRelease(store, point.name);
    if (point.sdkDictionary) _QBPlistRemove(db, point.sdkDictionary);
    if (point.declaringFramework) (void)_QBAliasRemove(db, point.declaringFramework);
    return kQBUnitNotStoredErr;
  }
  // Reached only once the successor has a unit; replaced is 0 when there was nothing to supersede.
  if (replaced) _QBExtensionPointRemove(db, replaced);

  // The status is kept rather than returned at once, because plug-ins must be rebound even when
  // listing the point in its parent failed. A non-zero result here therefore does not mean that
  // the point is missing.
  const OSStatus status = attach(db, parent, unit, identifier);
  if (const QBExtensionPointData* stored = _QBGetExtensionPointData(db, unit)) {
    const QBExtensionPointData copy = *stored;  // the store moves as plug-ins are rebound
    rebindPlugins(db, copy);
  }
  return status;
}

OSStatus _QBRegisterFrameworkExtensionPointIfNecessary(_QBDatabase* db, QBBundleID parent, KRStringRef identifier,
                                                       uint32_t platform, KRDictionaryRef SDKDictionary,
                                                       KRURLRef declaringURL) {
  // A framework's point belongs to no bundle and must name the framework that declares it; a
  // request breaking either rule is refused before the lookup.
  if (!declaringURL || parent != 0) {
    QB_LOG_ERROR(_QBRegistrationLog(),
                 "No declaringFrameworkURL or parentBundleUnit != nullID, so returning kQBApplicationNotFoundErr");
    return kQBApplicationNotFoundErr;
  }
  const QBExtensionPointData* registered = nullptr;
  // The registration is skipped only for an equal version with a known framework. A lower one goes
  // on: with 3.0 registered and 2.0 declared, the versions differ here, and the server's version
  // rule then turns the request away.
  if (_QBExtensionPointFindWithIdentifier(db, identifier, platform, 0, nullptr, &registered) == 0 && registered &&
      registered->declaringFramework && sameVersion(versionOf(SDKDictionary), registered->version))
    return 0;
  return _QBRegisterExtensionPoint(db, 0, identifier, platform, SDKDictionary, declaringURL);
}

OSStatus _QBUnregisterExtensionPoint(_QBDatabase* givenDB, KRStringRef identifier, uint32_t platform,
                                     QBBundleID parent, KRStringRef version) {
  _QBDefaults* defaults = __QBDefaultsGetSharedInstance();
  if (defaults->hasServer()) return Registration::unregisterExtensionPoint(identifier, platform, version, parent);
  if (!defaults->isServer()) return 0;
  return _QBServerUnregisterExtensionPoint(givenDB, identifier, platform, parent, version);
}

OSStatus _QBServerUnregisterExtensionPoint(_QBDatabase* givenDB, KRStringRef identifier, uint32_t platform,
                                           QBBundleID parent, KRStringRef version) {
  DatabaseFor database(givenDB);
  if (OSStatus status = database.status()) return status;
  _QBDatabase* db = database.get();
  QBExtensionPointID unit = 0;
  const QBExtensionPointData* registered = nullptr;
  // An unknown point returns the lookup's status, so unregistering twice is not silently accepted.
  if (OSStatus status = _QBExtensionPointFindWithIdentifier(db, identifier, platform, parent, &unit, &registered))
    return status;
  // Without a version, whichever unit was found is removed. With one, only an equal version is:
  // asking for 1.0 while 2.0 is registered removes nothing and still returns 0.
  if (!version || (registered && sameVersion(_QBGetVersionFromString(version), registered->version)))
    _QBExtensionPointRemove(db, unit);
  return 0;
}

// ---- The system frameworks' extension points at cleaning ------------------------

namespace Quaybell::Registration {

namespace {

std::mutex& sourceLock() {
  // A function-local static is built on first use, under the language's own guard, so it works
  // whatever order other static objects start in.
  static std::mutex lock;  // guards sourceSlot(); nothing nests inside
  return lock;
}
FrameworkExtensionPointSource& sourceSlot() {
  // The default stands until a source is set. Use the slot with sourceLock() held.
  static FrameworkExtensionPointSource source = &UQEnumerator::extensionPointDefinitionEnumerator;
  return source;
}

}  // namespace

void setFrameworkExtensionPointSource(FrameworkExtensionPointSource source) {
  std::lock_guard<std::mutex> held(sourceLock());
  sourceSlot() = std::move(source);
}

FrameworkExtensionPointSource frameworkExtensionPointSource() {
  // The result is a copy made under the lock, so the caller runs the source after the lock is
  // released and the source may itself call setFrameworkExtensionPointSource.
  std::lock_guard<std::mutex> held(sourceLock());
  return sourceSlot();
}

}  // namespace Quaybell::Registration

namespace {

void registerFrameworkExtensionPoints(_QBDatabase* db) {
  const Registration::FrameworkExtensionPointSource source = Registration::frameworkExtensionPointSource();
  // Setting an empty source turns the step off.
  if (!source) return;
  for (const Registration::FrameworkExtensionPoint& point : source()) {
    // A failure concerns one point and is logged; the loop continues with the next. A point
    // without a URL is refused by the callee and ends up in this log too.
    if (OSStatus status = _QBRegisterFrameworkExtensionPointIfNecessary(
            db, 0, point.identifier.get(), point.platform, point.SDKDictionary.get(), point.url.get()))
      QB_LOG_ERROR(_QBRegistrationLog(), "Failed to register extension point %{public}@ of framework %@: %d",
                   point.identifier.get(), point.url.get(), int(status));
  }
}

void installCleaningHook() {
  // The present hooks are read, one is replaced and the whole set is stored back, so hooks set by
  // other installers survive. Installers must run one after another, since reading and storing are
  // separate steps.
  Database::CleaningHooks hooks = Database::cleaningHooks();
  hooks.registerFrameworkExtensionPoints = &registerFrameworkExtensionPoints;
  Database::setCleaningHooks(std::move(hooks));
}

}  // namespace

void Quaybell::Installation::installExtensionPointRegistration() {
  ::installCleaningHook();
}
