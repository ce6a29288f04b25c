// The workspace's application, bundle and plug-in queries.
#include "Quaybell/proxies/QBApplicationWorkspace+Queries.h"

#include "Kelvane/KRNumber.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/bundlereading/QBClaimedActivities.h"
#include "Quaybell/proxies/QBBundleQuery.h"
#include "Quaybell/proxies/QBHookwellProxy.h"
#include "Quaybell/proxies/QBPlugInQuery.h"
#include "Quaybell/proxies/QBQuery.h"
#include "proxies/QBExecutableUUIDMapping.h"

namespace {

// Adopting takes over the reference that the create call returns. The type callbacks make the
// array retain what is appended, so a proxy may be released by its maker right after the append.
kr::Ref<KRMutableArrayRef> mutableArray() { return kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks)); }
// The copy is what callers receive, so the array that was being filled can't be reached or changed
// through a result.
kr::Ref<KRArrayRef> frozen(KRMutableArrayRef array) { return kr::adopt(KRArrayCreateCopy(nullptr, array)); }

// Every non-null result of the query on the shared context, in order.
void forEachResult(const _QBQuery* query, const std::function<void(const _QBQueryResult*, bool*)>& block) {
  // The error argument is ignored here: to callers a failed query looks the same as one without
  // results. The stop flag goes through untouched, so the block decides when to end.
  _QBQueryContext::defaultContext().enumerateResolvedResultsOfQuery(
      query, [&](const _QBQueryResult* result, const RZError*, bool* stop) {
        if (result) block(result, stop);
      });
}

// The record's proxy, detached, when the record makes one.
QBApplicationProxy::Ref detachedProxyOf(const void* record) {
  // Array elements arrive as untyped pointers, so they pass through the common object type before
  // the checked cast. An element of another type ends as null instead of being misread.
  const auto* application = rz::cast<QBApplicationRecord>(static_cast<const kr::Object*>(record));
  if (!application) return nullptr;
  // This reference keeps the object alive while the cast result gets a reference of its own in the
  // next step.
  kr::Ref<const kr::Object> object = application->compatibilityObject();
  QBApplicationProxy::Ref proxy(rz::cast<QBApplicationProxy>(object.get()));
  if (proxy) proxy->detach();
  return proxy;
}

// The plug-in proxies of a plug-in query in arrival order; each failure is
// given to the failure callback.
kr::Ref<KRArrayRef> pluginsOf(const QBPlugInQuery* query, const std::function<void(const RZError*)>& failed) {
  kr::Ref<KRMutableArrayRef> plugins = mutableArray();
  // A failure doesn't set stop, so one bad plug-in leaves the others in the result. The callback
  // must cope with a null error, because only the missing proxy is tested.
  enumeratePluginsMatchingQuery(query, [&](const QBHookwellProxy* proxy, const RZError* error, bool*) {
    if (proxy)
      KRArrayAppendValue(plugins.get(), rz::handle<KRTypeRef>(proxy));
    else
      failed(error);
  });
  return frozen(plugins.get());
}

// Serves both directions of the mapping: the input set goes into the slot for its own kind and the
// other slot is null. The mapping call fills two arrays, which are then paired by index.
kr::Ref<KRDictionaryRef> mapped(bool keysAreUUIDs, KRSetRef input, kr::Ref<const RZError>* outError) {
  kr::Ref<KRArrayRef> uuids, identifiers;
  if (!Quaybell::Proxies::mapBundleIdentifiersOrUUIDs(keysAreUUIDs ? nullptr : input, keysAreUUIDs ? input : nullptr,
                                                      &uuids, &identifiers, outError))
    return nullptr;
  return QBApplicationWorkspaceQueries::pairUpMapping(uuids.get(), identifiers.get(), keysAreUUIDs);
}

}  // namespace

// False covers several cases that callers can't tell apart: a null identifier, no query made, no
// result delivered, and a result that carries no number.
bool QBApplicationWorkspaceQueries::applicationIsInstalled(KRStringRef bundleIdentifier) const {
  if (!bundleIdentifier) return false;
  kr::Ref<const _QBApplicationIsInstalledQuery> query =
      _QBApplicationIsInstalledQuery::queryWithBundleIdentifier(bundleIdentifier);
  if (!query) return false;
  bool installed = false;
  // Only the first result counts. Stop is set before the result is examined, so even an unusable
  // first answer ends the enumeration and leaves the value false.
  forEachResult(query.get(), [&](const _QBQueryResult* result, bool* stop) {
    *stop = true;
    const auto* withList = rz::cast<_QBQueryResultWithPropertyList>(result);
    kr::Ref<const kr::Object> value = withList ? withList->propertyListWithClass(RZClass::number()) : nullptr;
    installed = value && KRBooleanGetValue(static_cast<KRBooleanRef>(static_cast<const void*>(value.get())));
  });
  return installed;
}

kr::Ref<KRArrayRef> QBApplicationWorkspaceQueries::applicationProxiesWithPlistFlags(uint32_t plistFlags,
                                                                                   uint64_t bundleFlags) const {
  kr::Ref<KRMutableArrayRef> proxies = mutableArray();
  // When no query can be made, the method still returns an empty array, never null, so callers can
  // count the result directly.
  if (kr::Ref<const _QBApplicationProxiesWithFlagsQuery> query =
          _QBApplicationProxiesWithFlagsQuery::queryWithPlistFlags(plistFlags, bundleFlags))
    forEachResult(query.get(), [&](const _QBQueryResult* result, bool*) {
      KRArrayAppendValue(proxies.get(), rz::handle<KRTypeRef>(result));
    });
  return frozen(proxies.get());
}

// Null means the record lookup failed, while an empty array means it worked but gave no usable
// proxy. A null activity type is looked up as the empty string. The error itself goes no further
// than this method.
kr::Ref<KRArrayRef> QBApplicationWorkspaceQueries::applicationsForUserActivityType(KRStringRef activityType,
                                                                                  uint64_t limit) const {
  kr::Ref<const RZError> error;
  kr::Ref<KRArrayRef> records =
      QBApplicationRecord::applicationRecordsForUserActivityType(activityType ? activityType : KRSTR(""), limit, &error);
  if (!records) return nullptr;
  kr::Ref<KRMutableArrayRef> proxies = mutableArray();
  // Records that yield no application proxy are skipped, so the array may be shorter than the list
  // of records, while keeping their order.
  for (KRIndex i = 0, n = KRArrayGetCount(records.get()); i < n; ++i)
    if (QBApplicationProxy::Ref proxy = detachedProxyOf(KRArrayGetValueAtIndex(records.get(), i)))
      KRArrayAppendValue(proxies.get(), rz::handle<KRTypeRef>(proxy.get()));
  return frozen(proxies.get());
}

// Asks for a single record. If that one record makes no proxy, the answer is null and no further
// record is tried.
QBApplicationProxy::Ref QBApplicationWorkspaceQueries::applicationForUserActivityType(KRStringRef activityType) const {
  kr::Ref<KRArrayRef> proxies = applicationsForUserActivityType(activityType, 1);
  if (!proxies || KRArrayGetCount(proxies.get()) == 0) return nullptr;
  return QBApplicationProxy::Ref(
      rz::cast<QBApplicationProxy>(static_cast<const kr::Object*>(KRArrayGetValueAtIndex(proxies.get(), 0))));
}

// Works like the activity type lookup with a limit of 1, but goes straight from the one record to
// its detached proxy without building a proxy array.
QBApplicationProxy::Ref QBApplicationWorkspaceQueries::applicationForUserActivityDomainName(
    KRStringRef domainName) const {
  kr::Ref<const RZError> error;
  kr::Ref<KRArrayRef> records =
      QBApplicationRecord::applicationRecordsForUserActivityDomainName(domainName ? domainName : KRSTR(""), 1, &error);
  if (!records || KRArrayGetCount(records.get()) == 0) return nullptr;
  return detachedProxyOf(KRArrayGetValueAtIndex(records.get(), 0));
}

bool QBApplicationWorkspaceQueries::getClaimedActivityTypes(kr::Ref<KRSetRef>* activityTypes,
                                                            kr::Ref<KRSetRef>* domains) const {
  KRSetRef types = nullptr;
  KRSetRef claimedDomains = nullptr;
  // On failure the method leaves before touching either output, so the caller's values stay as
  // they were.
  if (_QBCopyClaimedActivityIdentifiersAndDomains(&types, &claimedDomains) != 0) return false;
  // Both sets are adopted before the outputs are considered, so a set the caller didn't ask for is
  // released too.
  kr::Ref<KRSetRef> ownedTypes = kr::adopt(types);
  kr::Ref<KRSetRef> ownedDomains = kr::adopt(claimedDomains);
  // An output is written only when the caller passed one and the set exists. Success can therefore
  // leave an output unchanged, and callers should start with empty references.
  if (activityTypes && ownedTypes) *activityTypes = kr::adopt(KRSetCreateCopy(nullptr, ownedTypes.get()));
  if (domains && ownedDomains) *domains = kr::adopt(KRSetCreateCopy(nullptr, ownedDomains.get()));
  return true;
}

kr::Ref<KRDictionaryRef> QBApplicationWorkspaceQueries::bundleIdentifiersForHXOUUIDs(
    KRSetRef uuids, kr::Ref<const RZError>* error) const {
  return mapped(true, uuids, error);
}

kr::Ref<KRDictionaryRef> QBApplicationWorkspaceQueries::hxoUUIDsForBundleIdentifiers(
    KRSetRef bundleIdentifiers, kr::Ref<const RZError>* error) const {
  return mapped(false, bundleIdentifiers, error);
}

// Groups the pairs by key. With UUIDs [U1, U1, U2] and identifiers [a, b, a], UUID keys give U1:
// {a, b} and U2: {a}; identifier keys give a: {U1, U2} and b: {U1}.
kr::Ref<KRDictionaryRef> QBApplicationWorkspaceQueries::pairUpMapping(KRArrayRef uuids, KRArrayRef identifiers,
                                                                      bool keysAreUUIDs) {
  kr::Ref<KRMutableDictionaryRef> sets = kr::adopt(
      KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  // Pairs exist only up to the shorter array: lengths 3 and 2 give two pairs. A null array counts
  // as 0 and so yields an empty dictionary.
  const KRIndex count = std::min(uuids ? KRArrayGetCount(uuids) : 0, identifiers ? KRArrayGetCount(identifiers) : 0);
  for (KRIndex i = 0; i < count; ++i) {
    const void* uuid = KRArrayGetValueAtIndex(uuids, i);
    const void* identifier = KRArrayGetValueAtIndex(identifiers, i);
    // A pair is dropped whole if either half is null or has the wrong type. The index still
    // advances for both arrays, so later pairs stay aligned.
    if (!uuid || KRGetTypeID(uuid) != KRUUIDGetTypeID() || !identifier ||
        KRGetTypeID(identifier) != KRStringGetTypeID())
      continue;
    const void* key = keysAreUUIDs ? uuid : identifier;
    const void* value = keysAreUUIDs ? identifier : uuid;
    // Casting away const is allowed because each value in this dictionary is a mutable set made a
    // few steps below.
    auto set = static_cast<KRMutableSetRef>(const_cast<void*>(KRDictionaryGetValue(sets.get(), key)));
    if (!set) {
      kr::Ref<KRMutableSetRef> made = kr::adopt(KRSetCreateMutable(nullptr, 0, &kKRTypeSetCallBacks));
      // The dictionary retains the set, which keeps the plain pointer usable after the local
      // reference is released at the end of this block.
      KRDictionarySetValue(sets.get(), key, made.get());
      set = made.get();
    }
    KRSetAddValue(set, value);
  }
  // This copy is shallow: the dictionary can no longer be changed, but its values are the same set
  // objects that were filled above.
  return kr::adopt(KRDictionaryCreateCopy(nullptr, sets.get()));
}

void QBApplicationWorkspaceQueries::enumerateBundlesOfType(QBProxyBundleType type, bool legacySPI,
                                                           const BundleBlock& block) const {
  if (!block) return;
  // Plug-ins take a separate route through the plug-in query. The legacy flag plays no part there,
  // and failures are passed over silently.
  if (type == QBBundleTypeHookwellPlugin) {
    kr::Ref<const QBPlugInQuery> query = QBPlugInQuery::pluginQuery();
    enumeratePluginsMatchingQuery(query.get(), [&](const QBHookwellProxy* proxy, const RZError*, bool* stop) {
      if (proxy) block(proxy, stop);
    });
    return;
  }
  kr::Ref<const _QBBundleProxiesOfTypeQuery> query = _QBBundleProxiesOfTypeQuery::queryWithType(type);
  if (!query) return;
  // Has to come before the enumeration, which reads the query. The factory returns a const
  // reference, hence the cast.
  const_cast<_QBBundleProxiesOfTypeQuery*>(query.get())->setLegacy(legacySPI);
  forEachResult(query.get(), [&](const _QBQueryResult* result, bool* stop) {
    if (const auto* proxy = rz::cast<QBBundleProxy>(result)) block(proxy, stop);
  });
}

// Follows the same steps as the bundle enumeration, with a query for applications and no special
// case for plug-ins. The block can end it early through the stop flag.
void QBApplicationWorkspaceQueries::enumerateApplicationsOfType(QBProxyBundleType type, bool legacySPI,
                                                                const BundleBlock& block) const {
  if (!block) return;
  kr::Ref<const _QBApplicationProxiesOfTypeQuery> query = _QBApplicationProxiesOfTypeQuery::queryWithType(type);
  if (!query) return;
  const_cast<_QBApplicationProxiesOfTypeQuery*>(query.get())->setLegacy(legacySPI);
  forEachResult(query.get(), [&](const _QBQueryResult* result, bool* stop) {
    if (const auto* proxy = rz::cast<QBBundleProxy>(result)) block(proxy, stop);
  });
}

// Each failure is logged and the remaining plug-ins are still returned, so a non-empty array
// doesn't prove that every plug-in was read.
kr::Ref<KRArrayRef> QBApplicationWorkspaceQueries::installedPlugins() const {
  kr::Ref<const QBPlugInQuery> query = QBPlugInQuery::pluginQuery();
  return pluginsOf(query.get(), [](const RZError* error) {
    QB_LOG_DEFAULT(_QBDefaultLog(), "Failed to get all plugins: <%@>", error);
  });
}

namespace {

kr::Ref<KRArrayRef> pluginsForDictionary(KRDictionaryRef query, QBPluginFilter filter, bool sayWhenEmpty) {
  kr::Ref<KRDictionaryRef> dictionary(query);
  // A null query becomes an empty dictionary, so the plug-in query and both log messages have an
  // object to work with.
  if (!dictionary)
    dictionary = kr::adopt(KRDictionaryCreate(nullptr, nullptr, nullptr, 0, &kKRTypeDictionaryKeyCallBacks,
                                              &kKRTypeDictionaryValueCallBacks));
  kr::Ref<const QBPlugInQuery> pluginQuery =
      QBPlugInQuery::pluginQueryWithQueryDictionary(dictionary.get(), std::move(filter));
  kr::Ref<KRArrayRef> plugins = pluginsOf(pluginQuery.get(), [&](const RZError* error) {
    // Unlike the listing of all plug-ins, a missing proxy without an error is passed over without
    // a log line.
    if (error)
      QB_LOG_DEFAULT(_QBDefaultLog(), "Failed to get plugins matching query %@: <%@>", dictionary.get(), error);
  });
  if (sayWhenEmpty && KRArrayGetCount(plugins.get()) == 0)
    QB_LOG_DEFAULT(_QBDefaultLog(), "No plugins found to match query %@", dictionary.get());
  return plugins;
}

}  // namespace

// Differs from the lookup by identifiers in that an empty result is logged.
kr::Ref<KRArrayRef> QBApplicationWorkspaceQueries::pluginsMatchingQuery(KRDictionaryRef query,
                                                                       QBPluginFilter filter) const {
  return pluginsForDictionary(query, std::move(filter), true);
}

// Identifiers alone or protocols alone set just their own key. Both together set both keys and the
// OR flag as well. With neither, the dictionary is empty.
kr::Ref<KRDictionaryRef> QBApplicationWorkspaceQueries::queryDictionaryForPlugins(KRArrayRef identifiers,
                                                                                  KRArrayRef protocols) {
  kr::Ref<KRMutableDictionaryRef> dictionary = kr::adopt(
      KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  if (identifiers) {
    KRDictionarySetValue(dictionary.get(), KRSTR("RZExtensionIdentifier"), identifiers);
    if (protocols) {
      KRDictionarySetValue(dictionary.get(), KRSTR("RZExtensionPointName"), protocols);
      // The flag is written only when both lists are present, since with one list there is nothing
      // to combine.
      KRDictionarySetValue(dictionary.get(), KRSTR("QBShouldORIdentifiers"), kKRBooleanTrue);
    }
  } else if (protocols) {
    KRDictionarySetValue(dictionary.get(), KRSTR("RZExtensionPointName"), protocols);
  }
  return kr::adopt(KRDictionaryCreateCopy(nullptr, dictionary.get()));
}

kr::Ref<KRArrayRef> QBApplicationWorkspaceQueries::pluginsWithIdentifiers(KRArrayRef identifiers,
                                                                         KRArrayRef protocols, KRStringRef,
                                                                         QBPluginFilter filter) const {
  kr::Ref<KRDictionaryRef> query = queryDictionaryForPlugins(identifiers, protocols);
  // An empty result is returned without a log line here; failures of single plug-ins are still
  // logged.
  return pluginsForDictionary(query.get(), std::move(filter), false);
}
