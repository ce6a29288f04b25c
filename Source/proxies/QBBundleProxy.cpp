// Bundle proxies: the initialiser from a bundle unit, the factories (by
// identifier, URL, audit token, and the current process's proxy cached for
// five seconds), property-list lookups, names, paths, equality and coding.
#include "Quaybell/proxies/QBBundleProxy.h"

#include <filesystem>
#include <mutex>

#include "Dispatch/Queue.h"
#include "Dispatch/Time.h"
#include "Kelvane/KRNumber.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/base/QBVersionNumber.h"
#include "Quaybell/database/QBDBHeader.h"
#include "Quaybell/database/QBDatabaseStrings.h"
#include "Quaybell/database/QBSession.h"
#include "Quaybell/proxies/QBApplicationProxy.h"
#include "Quaybell/records/QBBundleRecord.h"
#include "Quaybell/tables/QBAlias.h"
#include "Quaybell/tables/QBBundleData.h"
#include "Quaybell/tables/QBBundleLookup.h"
#include "Quaybell/tables/QBBundleTable.h"
#include "Quaybell/tables/QBPluginData.h"
#include "VXStore/VXString.h"
#include "base/QBSecureCoding.h"
#include "database/QBDatabase.h"
#include "filesystem/FSNode.h"
#include "filesystem/FSNodeSandbox.h"
#include "proxies/QBPluginProxyFactories.h"
#include "proxies/QBProxySupport.h"
#include "urlproperties/QBStringLocalizer.h"

// Builds an in-memory description of a registered bundle and answers questions from it. A factory
// opens a database context or a bundle record, finds the matching unit or plugin, and hands on to
// code that creates the proxy; initWithBundleUnit then copies out what it needs, so most getters
// read stored fields instead of the database. The fields are written even from const methods, and
// the cached short name is guarded by nameLock(). The current process's proxy is shared under a
// separate lock and dropped by a timer. Encoding and decoding must agree on keys and types,
// because a proxy is rebuilt from them.
RZ_REGISTER_CLASS(QBBundleProxy, QBResourceProxy);

using Quaybell::Proxies::raiseInvalidParameter;

namespace {

kr::Ref<KRURLRef> urlOfNode(const FSNode* node) { return node ? kr::Ref<KRURLRef>(node->URL()) : nullptr; }

// The executable slices' UUIDs: the valid ones, or null when none is.
kr::Ref<KRArrayRef> uuidsFromStrings(KRArrayRef strings) {
  // A null list gives null, the same answer as a list with no usable entry, so callers have one
  // "no UUIDs" case to test.
  if (!strings) return nullptr;
  kr::Ref<KRMutableArrayRef> uuids;
  for (KRIndex i = 0, n = KRArrayGetCount(strings); i < n; ++i) {
    const void* value = KRArrayGetValueAtIndex(strings, i);
    // Entries that are not strings are skipped silently, while strings that do not parse are
    // logged and skipped. A list holding a valid UUID string, "abc" and a number therefore yields
    // an array of one UUID.
    if (!value || KRGetTypeID(value) != KRStringGetTypeID()) continue;
    kr::Ref<KRUUIDRef> uuid = kr::adopt(KRUUIDCreateFromString(nullptr, static_cast<KRStringRef>(value)));
    if (!uuid) {
      QB_LOG_DEFAULT(_QBDefaultLog(), "Quaybell: Failed to create a UUID from invalid string %@",
                     static_cast<KRStringRef>(value));
      continue;
    }
    // Created only at the first valid UUID, so a null here after the loop means that nothing
    // parsed and the function returns null instead of an empty array.
    if (!uuids) uuids = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
    KRArrayAppendValue(uuids.get(), uuid.get());
  }
  return uuids ? kr::adopt(KRArrayCreateCopy(nullptr, uuids.get())) : nullptr;
}

// The current process's proxy and its lock.
std::mutex& currentLock() {
  // Allocated once and never deleted, so no destructor runs at process exit. The delayed clearing
  // block may still need the lock and the cached proxy while the process is shutting down.
  static std::mutex* lock = new std::mutex;
  return *lock;
}
// Hands out a reference to the shared slot itself, so callers must hold currentLock() for as long
// as they read or replace it.
kr::Ref<const QBBundleProxy>& currentProxy() {
  static auto* proxy = new kr::Ref<const QBBundleProxy>;
  return *proxy;
}

}  // namespace

QBBundleProxy::~QBBundleProxy() = default;

// ---- The initialiser ----------------------------------------------------------------------------

void QBBundleProxy::initWithBundleUnit(VXStoreUnitID unit, QBContext* context, QBProxyBundleType bundleType,
                                       KRStringRef bundleID, KRStringRef localizedName, KRURLRef bundleContainerURL,
                                       KRURLRef resourcesDirectoryURL, KRStringRef version) const {
  kr::Ref<KRURLRef> url, containerURL;
  kr::Ref<KRStringRef> executable, sdk;
  kr::Ref<KRUUIDRef> guid;
  uint64_t sequence = 0;
  bool found = false, containerized = false;
  kr::Ref<KRArrayRef> uuids;
  kr::Ref<const _QBLazyPropertyList> info, entitlements;

  if (unit != 0) {
    found = true;
    if (!context || !context->db) {
      QB_LOG_ERROR(_QBDefaultLog(), "Quaybell: requested bundle proxy with unit ID %llx but no context",
                   static_cast<unsigned long long>(unit));
    } else {
      _QBDatabase* db = context->db.get();
      guid = kr::adopt(_QBDatabaseCopyCacheGUID(db));
      const uint64_t databaseSequence = _QBDatabaseGetSequenceNumber(db);
      const QBBundleData* data = _QBBundleGet(db, unit);
      if (!data) {
        QB_LOG_ERROR(_QBDefaultLog(), "Quaybell: _QBBundleGet() failed, can't create QBBundleProxy for %@ {%@ %llu}",
                     bundleID, guid.get(), static_cast<unsigned long long>(databaseSequence));
        sequence = databaseSequence;
      } else {
        if (data->base.bookmark != 0) {
          kr::Ref<FSNode> node;
          if (_QBBundleCopyNode(db, unit, 0, true, &node) == 0) url = urlOfNode(node.get());
        }
        if (bundleContainerURL) {
          containerURL = kr::Ref<KRURLRef>(bundleContainerURL);
        } else if (data->appContainerAlias != 0) {
          kr::Ref<FSNode> node = kr::adopt(_QBAliasCopyResolvedNode(db, data->appContainerAlias, nullptr, nullptr, nullptr));
          containerURL = urlOfNode(node.get());
        }
        sequence = data->sequenceNumber;
        executable = kr::adopt(_VXStringCopyKRString(db->store(), data->base.execPath));
        sdk = kr::Ref<KRStringRef>(_QBVersionNumberGetStringRepresentation(data->base.execSDKVersion));
        containerized = data->_bundleFlags & kQBBundleFlagContainerized;
        info = _QBLazyPropertyList::lazyPropertyListWithContext(context, data->base.infoDictionary);
        entitlements = _QBLazyPropertyList::lazyPropertyListWithContext(context, data->base.entitlements);
        database_ = kr::Ref<_QBDatabase>(db);
        if (data->base.hxoUUIDs) uuids = uuidsFromStrings(kr::adopt(_QBDatabaseGetStringArray(db, data->base.hxoUUIDs)).get());
      }
    }
  } else {
    if (context && context->db) {
      // The caller's open context is the database the proxy describes: its
      // knowledge UUID and sequence number, without opening another context.
      guid = kr::adopt(_QBDatabaseCopyCacheGUID(context->db.get()));
      sequence = _QBDatabaseGetSequenceNumber(context->db.get());
    } else {
      kr::Ref<KRNumberRef> number;
      Quaybell::Proxies::getKnowledgeUUIDAndSequenceNumber(&guid, &number);
      if (number) (void)_KRNumberGetUInt64Value(number.get(), &sequence);
    }
    if (bundleType == QBBundleTypeHookwellPlugin) {
      url = kr::Ref<KRURLRef>(resourcesDirectoryURL);
      containerized = found = true;
    } else {
      QB_LOG_DEBUG(_QBDefaultLog(), "Quaybell: failed to find bundle record for %@ {%@ %llu}", bundleID, guid.get(),
                   static_cast<unsigned long long>(sequence));
    }
  }

  if (localizedName) _setLocalizedName(localizedName);
  bundleIdentifier_ = kr::Ref<KRStringRef>(bundleID);
  bundleURL_ = url;
  bundleExecutable_ = executable;
  bundleContainerURL_ = containerURL;
  foundBackingBundle_ = found;
  bundleVersion_ = kr::Ref<KRStringRef>(version);
  cacheGUID_ = guid;
  sequenceNumber_ = sequence;
  containerized_ = containerized;
  localizedShortName_ = nullptr;
  infoDictionary_ = info;
  hxoUUIDs_ = uuids;
  sdkVersion_ = sdk;
  entitlements_ = entitlements;
}

// Creates the object and fills it before anyone else can see it. The unnamed parameters, namely
// the second URL, the dictionary and the array, are accepted but have no effect on the result.
kr::Ref<const QBBundleProxy> QBBundleProxy::_initWithBundleUnit(VXStoreUnitID unit, QBContext* context,
                                                                QBProxyBundleType bundleType, KRStringRef bundleID,
                                                                KRStringRef localizedName, KRURLRef bundleContainerURL,
                                                                KRURLRef, KRURLRef resourcesDirectoryURL,
                                                                KRDictionaryRef, KRArrayRef, KRStringRef version) {
  kr::Ref<QBBundleProxy> proxy = kr::Ref<QBBundleProxy>::adopt(new QBBundleProxy());
  proxy->initWithBundleUnit(unit, context, bundleType, bundleID, localizedName, bundleContainerURL,
                            resourcesDirectoryURL, version);
  return proxy;
}

// ---- Factories ------------------------------------------------------------------------------------

kr::Ref<const QBBundleProxy> QBBundleProxy::bundleProxyForIdentifier(KRStringRef identifier) {
  // Looks for the identifier in a fixed order, and the first match wins: application, placeholder
  // application, VPN plugin, then plugin. An installed application therefore hides a placeholder
  // or plugin with the same identifier.
  QBContext context;
  // Nonzero means the context could not be opened. This return comes before there is anything to
  // destroy; later paths must all reach _QBContextDestroy.
  if (_QBContextInit(&context) != 0) return nullptr;
  kr::Ref<const QBBundleProxy> proxy;
  QBBundleID unit = _QBFindBundleWithInfo_NoIOFiltered(&context, QBBundleTypeApplication, identifier, false, nullptr,
                                                       0, nullptr, {}, nullptr);
  if (!unit)
    unit = _QBFindBundleWithInfo_NoIOFiltered(&context, QBBundleTypePlaceholderApplication, identifier, false,
                                              nullptr, 0, nullptr, {}, nullptr);
  if (unit) {
    proxy = QBApplicationProxy::applicationProxyWithBundleUnitID(unit, &context);
  } else if (_QBFindBundleWithInfo_NoIOFiltered(&context, QBBundleTypeVPNPlugin, identifier, false, nullptr, 0,
                                                nullptr, {}, nullptr)) {
    proxy = Quaybell::PluginProxies::vpnPluginProxyForIdentifier(identifier, &context);
  } else {
    QBPluginID plugin = 0;
    if (_QBPluginFindWithInfo(context.db.get(), nullptr, identifier, 3, nullptr, &plugin, nullptr))
      proxy = Quaybell::PluginProxies::hookwellProxyForPlugin(plugin, &context);
  }
  // Runs after the proxy has been built, because the factories above read through this context. An
  // early return added between the two would skip the cleanup.
  _QBContextDestroy(&context);
  return proxy;
}

kr::Ref<const QBBundleProxy> QBBundleProxy::bundleProxyForURL(KRURLRef url, kr::Ref<const RZError>* error) {
  QBContext context;
  if (!_QBContextInitReturningError(&context, error)) return nullptr;
  kr::Ref<const QBBundleProxy> proxy;
  // Here the URL is the search key and the identifier is null. One search covers any application
  // type, so there is no separate placeholder pass as there is for identifiers.
  QBBundleID unit = _QBFindBundleWithInfo_NoIOFiltered(&context, QBBundleTypeAnyApplication, nullptr, false, url, 0,
                                                       nullptr, {}, error);
  if (unit) {
    proxy = QBApplicationProxy::applicationProxyWithBundleUnitID(unit, &context);
  } else if (kr::Ref<FSNode> node = FSNode::nodeWithURL(url, 0, error)) {
    // Plugins are matched by file system node instead of by URL, so the URL must first become a
    // node. If that fails, the result is null without the "no registered bundle" message, which is
    // kept for a node that matches no plugin.
    QBPluginID plugin = 0;
    if (_QBPluginFindWithInfo(context.db.get(), nullptr, nullptr, 0, node.get(), &plugin, error))
      proxy = Quaybell::PluginProxies::hookwellProxyForPlugin(plugin, &context);
    else
      QB_LOG_DEFAULT(_QBDefaultLog(), "no registered bundle with URL %@", url);
  }
  _QBContextDestroy(&context);
  return proxy;
}

kr::Ref<const QBBundleProxy> QBBundleProxy::bundleProxyForCurrentProcess() {
  // Held for the whole method, including the record lookup, so concurrent callers wait for one
  // proxy instead of each building their own. The mutex is not recursive: nothing called from here
  // may re-enter this method or the clearing method on the same thread.
  std::lock_guard<std::mutex> guard(currentLock());
  kr::Ref<const QBBundleProxy>& cached = currentProxy();
  if (cached) {
    kr::Ref<KRStringRef> current = Quaybell::Proxies::mainBundleIdentifier();
    KRStringRef old = cached->bundleIdentifier();
    // A missing identifier on either side counts as a change, so the cached proxy is kept only
    // when both exist and are equal.
    if (!(old && current && KREqual(old, current.get()))) {
      QB_LOG_DEFAULT(_QBDefaultLog(), "Current bundle's identifier changed from %@ to %@", old, current.get());
      cached = nullptr;
    } else {
      return cached;
    }
  }
  // Checked only when there is no usable cached proxy; a cache hit returns before reaching this
  // test.
  if (!_QBCurrentProcessMayMapDatabase()) return nullptr;
  kr::Ref<QBBundleRecord> record = QBBundleRecord::bundleRecordForCurrentProcess();
  kr::Ref<const kr::Object> object = record ? record->compatibilityObject() : nullptr;
  // A missing record, or a compatibility object of another class, leaves the cache null. Failures
  // are thus not remembered, and the next call looks again.
  cached = kr::Ref<const QBBundleProxy>(rz::cast<QBBundleProxy>(object.get()));
  // The clearing is scheduled only when a proxy was stored. The delay is in nanoseconds:
  // 5,000,000,000 is five seconds, counted from creation and not extended by later calls.
  if (cached)
    dispatch::globalQueue(0L).after(dispatch::time(dispatch::now(), 5'000'000'000LL),
                                    [] { clearBundleProxyForCurrentProcess(); });
  return cached;
}

void QBBundleProxy::clearBundleProxyForCurrentProcess() {
  // Declared before the guard on purpose. Locals are destroyed in reverse order, so the mutex is
  // unlocked first and the proxy's destructor, if this was the last reference, runs outside the
  // lock.
  kr::Ref<const QBBundleProxy> dropped;
  std::lock_guard<std::mutex> guard(currentLock());
  dropped = std::move(currentProxy());  // released after the lock, below
  currentProxy() = nullptr;
}

kr::Ref<const QBBundleProxy> QBBundleProxy::bundleProxyWithAuditToken(const audit_token_t& token,
                                                                      kr::Ref<const RZError>* error) {
  kr::Ref<QBBundleRecord> record = QBBundleRecord::bundleRecordForAuditToken(token, error);
  if (!record) return nullptr;
  kr::Ref<const kr::Object> object = record->compatibilityObject();
  // The record may describe something whose compatibility object is not a bundle proxy. The cast
  // then gives null, so a null result does not always come with an error.
  return kr::Ref<const QBBundleProxy>(rz::cast<QBBundleProxy>(object.get()));
}

// ---- Setters and property lists ---------------------------------------------------------------

void QBBundleProxy::setSDKVersion(KRStringRef version) const { sdkVersion_ = kr::Ref<KRStringRef>(version); }
// This setter and its neighbours are const yet replace fields, and they take no lock. A caller
// must not use them while another thread reads the same field.
void QBBundleProxy::setHXOUUIDs(KRArrayRef uuids) const { hxoUUIDs_ = kr::Ref<KRArrayRef>(uuids); }
void QBBundleProxy::_setInfoDictionary(const _QBLazyPropertyList* list) const {
  infoDictionary_ = kr::Ref<const _QBLazyPropertyList>(list);
}
void QBBundleProxy::_setEntitlements(const _QBLazyPropertyList* list) const {
  entitlements_ = kr::Ref<const _QBLazyPropertyList>(list);
}
void QBBundleProxy::_setEnvironmentVariables(const _QBLazyPropertyList* list) const {
  environmentVariables_ = kr::Ref<const _QBLazyPropertyList>(list);
}

kr::Ref<KRDictionaryRef> QBBundleProxy::entitlements() const {
  return entitlements_ ? entitlements_->propertyList() : nullptr;
}

namespace {
// A null list still produces a values object, built from the requested keys and a null dictionary,
// so callers get an object to query and not a null.
kr::Ref<const QBBundleInfoCachedValues> cachedValues(const _QBLazyPropertyList* list, KRSetRef keys) {
  kr::Ref<KRDictionaryRef> values = list ? list->uncheckedObjectsForKeys(keys) : nullptr;
  return QBBundleInfoCachedValues::_initWithKeys(keys, values.get());
}
// Unlike cachedValues, a missing list gives null here. The list does the class checks: cls applies
// to the value itself, valuesOfClass to the values inside it.
kr::Ref<const kr::Object> filteredValue(const _QBLazyPropertyList* list, KRStringRef key, const RZClass* cls,
                                        const RZClass* valuesOfClass) {
  return list ? list->objectForKeyCheckingKeyClassCheckingValueClass(key, cls, valuesOfClass) : nullptr;
}
}  // namespace

kr::Ref<const QBBundleInfoCachedValues> QBBundleProxy::entitlementValuesForKeys(KRSetRef keys) const {
  // A null key set is a caller's mistake and raises an exception, whereas a proxy without
  // entitlements is an ordinary case handled by cachedValues.
  if (!keys) raiseInvalidParameter(__PRETTY_FUNCTION__, "QBBundleProxy", "keys != nil");
  return cachedValues(entitlements_.get(), keys);
}
kr::Ref<const kr::Object> QBBundleProxy::entitlementValueForKey(KRStringRef key, const RZClass* cls,
                                                                const RZClass* valuesOfClass) const {
  if (!key) raiseInvalidParameter(__PRETTY_FUNCTION__, "QBBundleProxy", "key != nil");
  return filteredValue(entitlements_.get(), key, cls, valuesOfClass);
}
kr::Ref<const QBBundleInfoCachedValues> QBBundleProxy::objectsForInfoDictionaryKeys(KRSetRef keys) const {
  if (!keys) raiseInvalidParameter(__PRETTY_FUNCTION__, "QBBundleProxy", "keys != nil");
  return cachedValues(infoDictionary_.get(), keys);
}
kr::Ref<const kr::Object> QBBundleProxy::objectForInfoDictionaryKey(KRStringRef key, const RZClass* cls,
                                                                    const RZClass* valuesOfClass) const {
  if (!key) raiseInvalidParameter(__PRETTY_FUNCTION__, "QBBundleProxy", "key != nil");
  return filteredValue(infoDictionary_.get(), key, cls, valuesOfClass);
}

// Returns a new empty dictionary, so callers can count or iterate without a null check.
// environmentVariables() relies on this being empty.
kr::Ref<KRDictionaryRef> QBBundleProxy::groupContainerURLs() const {
  return kr::adopt(
      KRDictionaryCreate(nullptr, nullptr, nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
}
kr::Ref<KRDictionaryRef> QBBundleProxy::environmentVariables() const { return groupContainerURLs(); }
kr::Ref<KRArrayRef> QBBundleProxy::_managedPersonas() const {
  return kr::adopt(KRArrayCreate(nullptr, nullptr, 0, &kKRTypeArrayCallBacks));
}
// Derived from _managedPersonas() and not from a flag, so the two cannot disagree. With the empty
// array above, the answer is false.
bool QBBundleProxy::_hasAssociatedPersonas() const {
  kr::Ref<KRArrayRef> personas = _managedPersonas();
  return personas && KRArrayGetCount(personas.get()) > 0;
}

// ---- Names ----------------------------------------------------------------------------------------

kr::Ref<KRStringRef> QBBundleProxy::localizedName() const {
  // A stored name, whether given at initialisation or computed earlier, is returned as it is. A
  // computed name is stored only if it is not null, so a failed attempt is repeated on the next
  // call.
  if (kr::Ref<KRStringRef> stored = storedLocalizedName()) return stored;
  kr::Ref<KRStringRef> computed = _localizedNameWithPreferredLocalizations(nullptr, false);
  if (computed) _setLocalizedName(computed.get());
  return computed;
}

kr::Ref<KRStringRef> QBBundleProxy::localizedShortName() const {
  {
    // The lock covers only the field access and is released while the name is computed. Two
    // threads may both compute it, in which case the later store wins.
    std::lock_guard<std::mutex> guard(nameLock());
    if (localizedShortName_) return localizedShortName_;
  }
  kr::Ref<KRStringRef> computed = _localizedNameWithPreferredLocalizations(nullptr, true);
  if (computed) {
    kr::Ref<KRStringRef> copy = kr::adopt(KRStringCreateCopy(nullptr, computed.get()));
    std::lock_guard<std::mutex> guard(nameLock());
    localizedShortName_ = copy;
  }
  return computed;
}

// Ignores both arguments and gives no name. Unless an override supplies one, localizedName()
// returns only a stored name and localizedShortName() only a cached one.
kr::Ref<KRStringRef> QBBundleProxy::_localizedNameWithPreferredLocalizations(KRArrayRef, bool) const {
  return nullptr;
}

kr::Ref<const RZObject> QBBundleProxy::_stringLocalizerForTable(KRStringRef table) const {
  return kr::Ref<const RZObject>(_QBStringLocalizer::initWithBundleURL(bundleURL(), table).get());
}

kr::Ref<const QBBundleInfoCachedValues> QBBundleProxy::localizedValuesForKeys(KRSetRef keys, KRStringRef table) const {
  if (!keys) raiseInvalidParameter(__PRETTY_FUNCTION__, "QBBundleProxy", "keys != nil");
  // Both tests come before the localizer is created, so no strings are looked up for a bundle
  // without a URL or one that the sandbox does not let this process read.
  if (!bundleURL() || !FSNodeSandbox::canReadURLFromSandboxWithAuditToken(bundleURL(), nullptr)) return nullptr;
  kr::Ref<const RZObject> object = _stringLocalizerForTable(table ? table : KRSTR("InfoPlist"));
  const auto* localizer = rz::cast<_QBStringLocalizer>(object.get());
  if (!localizer) return nullptr;
  // KRSetGetValues writes one pointer per member into a plain buffer and does no bounds check, so
  // the vector must already have the set's full count. The order is arbitrary, which is harmless
  // because the results are matched by key.
  std::vector<const void*> values(static_cast<size_t>(KRSetGetCount(keys)));
  KRSetGetValues(keys, values.data());
  kr::Ref<KRArrayRef> keyArray =
      kr::adopt(KRArrayCreate(nullptr, values.data(), KRIndex(values.size()), &kKRTypeArrayCallBacks));
  kr::Ref<KRDictionaryRef> strings = localizer->localizedStringsWithStrings(keyArray.get(), nullptr);
  if (!strings) return nullptr;
  return QBBundleInfoCachedValues::_initWithKeys(keys, strings.get());
}

// ---- Paths ----------------------------------------------------------------------------------------

kr::Ref<KRStringRef> QBBundleProxy::canonicalExecutablePath() const {
  // Both the executable and the bundle URL are required, even when the executable path turns out
  // to be absolute. Each missing piece has its own log message.
  if (!bundleExecutable()) {
    QB_LOG_ERROR(_QBDefaultLog(), "Cannot generate canonicalExecutablePath for app %@ with no bundleExecutable set",
                 this);
    return nullptr;
  }
  if (!bundleURL()) {
    QB_LOG_ERROR(_QBDefaultLog(), "Cannot generate canonicalExecutablePath for app %@ with no bundleURL set", this);
    return nullptr;
  }
  kr::Ref<KRStringRef> base = kr::adopt(KRURLCopyFileSystemPath(bundleURL(), kKRURLPOSIXPathStyle));
  if (!base) return nullptr;
  std::error_code ec;
  // Resolves symbolic links in the bundle's path and tolerates trailing parts that do not exist.
  // The error_code overload reports failure through ec instead of throwing, and the unresolved
  // path is then used below.
  const std::filesystem::path bundle = std::filesystem::weakly_canonical(std::string(kr::utf8(base.get())), ec);
  const std::filesystem::path executable(std::string(kr::utf8(bundleExecutable())));
  // An absolute executable path replaces the bundle path; a relative one is appended to it. For a
  // bundle at /a/Foo.app, "./Foo" becomes /a/Foo.app/Foo after normalising. That last step is
  // purely textual, so links within the executable part are not resolved.
  const std::filesystem::path joined = executable.is_absolute() ? executable : (ec ? std::filesystem::path(std::string(kr::utf8(base.get()))) : bundle) / executable;
  return kr::makeString(joined.lexically_normal().string());
}

kr::Ref<KRURLRef> QBBundleProxy::containerURL() const {
  // A known data container takes precedence. The rest only derives a fallback folder from the
  // bundle's location, with /var/mobile/ as the default.
  if (kr::Ref<KRURLRef> data = dataContainerURL()) return data;
  std::string folder = "/var/mobile/";
  if (bundleURL()) {
    kr::Ref<KRStringRef> path = kr::adopt(KRURLCopyFileSystemPath(bundleURL(), kKRURLPOSIXPathStyle));
    const std::string text = path ? std::string(kr::utf8(path.get())) : std::string();
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // Both spellings of the directory are accepted: /var/mobile/Applications/X/Foo.app gives
    // /var/mobile/Applications/X as the container.
    if (text.rfind("/var/mobile/Applications/", 0) == 0 || text.rfind("/private/var/mobile/Applications/", 0) == 0)
      folder = std::filesystem::path(text).parent_path().string();
  }
  return kr::adopt(KRURLCreateWithFileSystemPath(nullptr, kr::makeString(folder).get(), kKRURLPOSIXPathStyle, true));
}

// ---- Equality and coding --------------------------------------------------------------------------

bool QBBundleProxy::equals(const kr::Object& other) const noexcept {
  if (&other == this) return true;
  const auto* proxy = rz::cast<QBBundleProxy>(&other);
  if (!proxy) return false;
  // The types are compared first, so proxies of different kinds differ even when their equality
  // values match. A null type or value on either side makes two distinct objects unequal.
  KRStringRef mine = bundleType(), theirs = proxy->bundleType();
  if (!mine || !theirs || !KREqual(mine, theirs)) return false;
  KRTypeRef a = _valueForEqualityTesting(), b = proxy->_valueForEqualityTesting();
  return a && b && KREqual(a, b);
}

KRHashCode QBBundleProxy::hash() const noexcept {
  // Uses the same value that equals() compares, so equal proxies hash alike. The bundle type is
  // left out, which can only cause collisions. If equals() ever stops using this value, this must
  // change with it.
  KRTypeRef value = _valueForEqualityTesting();
  return value ? KRHash(value) : 0;
}

void QBBundleProxy::encodeWithCoder(RZCoder& coder) const {
  // The base class writes its part first, matching the order in decodeBundleProxyBase. The key
  // strings below must stay identical to those read there.
  QBResourceProxy::encodeWithCoder(coder);
  coder.encodeObject(rz::object(bundleIdentifier()), KRSTR("bundleIdentifier"));
  coder.encodeObject(rz::object(bundleURL()), KRSTR("bundleURL"));
  coder.encodeObject(rz::object(bundleVersion()), KRSTR("bundleVersion"));
  coder.encodeObject(rz::object(bundleExecutable()), KRSTR("bundleExecutable"));
  coder.encodeObject(rz::object(bundleContainerURL()), KRSTR("bundleContainerURL"));
  // The coder takes signed integers, so the unsigned number is cast here and cast back on
  // decoding. The bits survive: the largest uint64_t is written as -1 and read back as the same
  // largest value.
  coder.encodeInt64(int64_t(sequenceNumber_), KRSTR("sequenceNumber"));
  coder.encodeBool(foundBackingBundle_, KRSTR("foundBundle"));
  coder.encodeObject(rz::object(cacheGUID()), KRSTR("cacheGUID"));
  coder.encodeBool(containerized_, KRSTR("isContainerized"));
  {
    kr::Ref<KRStringRef> shortName;
    {
      // Takes its own reference under the lock and encodes after releasing it, so the coder never
      // runs while nameLock() is held.
      std::lock_guard<std::mutex> guard(nameLock());
      shortName = localizedShortName_;
    }
    coder.encodeObject(rz::object(shortName.get()), KRSTR("localizedShortName"));
  }
  coder.encodeObject(infoDictionary_.get(), KRSTR("infoDictionary"));
  coder.encodeObject(rz::object(hxoUUIDs()), KRSTR("hxoUUIDs"));
  coder.encodeObject(rz::object(sdkVersion()), KRSTR("sdkVersion"));
  coder.encodeObject(entitlements_.get(), KRSTR("entitlements"));
}

namespace {
template <class Ref>
Ref as(const kr::Ref<const kr::Object>& object) {
  using Handle = typename Ref::pointer;
  // Reinterprets the pointer with no type check. It is correct only because each object passed in
  // was decoded with a class restriction matching the handle type; a new field must keep that
  // pairing. Null stays null.
  return Ref(static_cast<Handle>(static_cast<const void*>(object.get())));
}
}  // namespace

bool QBBundleProxy::decodeBundleProxyBase(RZCoder& coder, const QBBundleProxy& proxy) {
  // The base part is decoded straight into the proxy, so after a later failure the proxy may be
  // partly filled and must be discarded.
  if (!decodeResourceProxyBase(coder, proxy)) return false;
  auto string = [&](const char* key) { return qb_decodeObjectOfClass(coder, RZClass::string(), kr::makeString(key).get()); };
  auto url = [&](const char* key) { return qb_decodeObjectOfClass(coder, RZClass::url(), kr::makeString(key).get()); };
  auto lazy = [&](const char* key) {
    return qb_decodeObjectOfClass(coder, _QBLazyPropertyList::staticClass(), kr::makeString(key).get());
  };
  kr::Ref<const kr::Object> identifier = string("bundleIdentifier"), bundleURL = url("bundleURL"),
                            version = string("bundleVersion"), executable = string("bundleExecutable"),
                            container = url("bundleContainerURL");
  const int64_t sequence = coder.decodeInt64ForKey(KRSTR("sequenceNumber"));
  const bool found = coder.decodeBoolForKey(KRSTR("foundBundle"));
  kr::Ref<const kr::Object> guid = qb_decodeObjectOfClass(coder, RZClass::uuid(), KRSTR("cacheGUID"));
  const bool containerized = coder.decodeBoolForKey(KRSTR("isContainerized"));
  kr::Ref<const kr::Object> shortName = string("localizedShortName"), info = lazy("infoDictionary");
  kr::Ref<const kr::Object> uuids = qb_decodeArrayWithValuesOfClass(coder, RZClass::uuid(), KRSTR("hxoUUIDs"));
  kr::Ref<const kr::Object> sdk = string("sdkVersion"), entitlements = lazy("entitlements");
  // All values are read into locals before this single check, so an error in any of them leaves
  // the fields below unassigned.
  if (coder.error()) return false;
  proxy.bundleIdentifier_ = as<kr::Ref<KRStringRef>>(identifier);
  proxy.bundleURL_ = as<kr::Ref<KRURLRef>>(bundleURL);
  proxy.bundleVersion_ = as<kr::Ref<KRStringRef>>(version);
  proxy.bundleExecutable_ = as<kr::Ref<KRStringRef>>(executable);
  proxy.bundleContainerURL_ = as<kr::Ref<KRURLRef>>(container);
  proxy.sequenceNumber_ = uint64_t(sequence);
  proxy.foundBackingBundle_ = found;
  proxy.cacheGUID_ = as<kr::Ref<KRUUIDRef>>(guid);
  proxy.containerized_ = containerized;
  proxy.localizedShortName_ = as<kr::Ref<KRStringRef>>(shortName);
  // The lazy lists are ordinary classes of the object system and not KR handles, so they go
  // through the checked cast instead of as().
  proxy.infoDictionary_ = kr::Ref<const _QBLazyPropertyList>(rz::cast<_QBLazyPropertyList>(info.get()));
  proxy.hxoUUIDs_ = as<kr::Ref<KRArrayRef>>(uuids);
  proxy.sdkVersion_ = as<kr::Ref<KRStringRef>>(sdk);
  proxy.entitlements_ = kr::Ref<const _QBLazyPropertyList>(rz::cast<_QBLazyPropertyList>(entitlements.get()));
  return true;
}

kr::Ref<const QBBundleProxy> QBBundleProxy::initWithCoder(RZCoder& coder) {
  kr::Ref<QBBundleProxy> proxy = kr::Ref<QBBundleProxy>::adopt(new QBBundleProxy());
  // On failure the local reference is the only one, so returning null also destroys the incomplete
  // proxy.
  if (!decodeBundleProxyBase(coder, *proxy)) return nullptr;
  return proxy;
}
