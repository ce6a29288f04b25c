// QBApplicationWorkspace+Queries.h — the workspace's read-only questions
// about applications, bundles and plug-ins: is an application installed,
// which applications have an Info-dictionary capability, which continue a
// user-activity type or domain, which bundles an executable UUID belongs to,
// every bundle or application of a type, and which plug-ins exist or match a
// query dictionary.
//
// What it guarantees:
// - The mixin holds no state; every operation runs synchronously on the
//   caller's thread through the shared query context (Quaybell/proxies/
//   QBQuery.h), the bundle and plug-in queries, the records and, for the
//   executable UUID mapping, one request to the daemon's read service.
// - A question that cannot be answered gives NO, nil or an empty array as
//   each operation says; only the UUID mapping reports an error, and the
//   plug-in searches log their failures ("Failed to get all plugins: <%@>",
//   "Failed to get plugins matching query %@: <%@>").
// - Results come in the order the queries yield them; proxies of
//   user-activity lookups are detached from the database.
// - Any thread.
#pragma once

#include <cstdint>
#include <functional>

#include "Kelvane/KRArray.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRSet.h"
#include "Kelvane/KRString.h"
#include "Ostrabase/RZError.h"
#include "Quaybell/base/QBBase.h"
#include "Quaybell/proxies/QBApplicationProxy.h"
#include "Quaybell/proxies/QBBundleProxy.h"
#include "Quaybell/tables/QBPluginData.h"

class QBPlugInQuery;

struct QB_EXPORT QBApplicationWorkspaceQueries {
  // (proxy, stop flag): set *stop to end the enumeration.
  using BundleBlock = std::function<void(const QBBundleProxy* proxy, bool* stop)>;

  // ---- Applications ----
  // NO for a nil identifier (nothing is asked), else the is-installed query.
  bool applicationIsInstalled(KRStringRef bundleIdentifier) const;
  // The application proxies whose Info-dictionary flags and bundle flags
  // hold the bits, in the query's order.
  kr::Ref<KRArrayRef> applicationProxiesWithPlistFlags(uint32_t plistFlags, uint64_t bundleFlags) const;
  kr::Ref<KRArrayRef> directionsApplications() const { return applicationProxiesWithPlistFlags(0x100, 0); }
  kr::Ref<KRArrayRef> applicationsWithUIBackgroundModes() const { return applicationProxiesWithPlistFlags(0x200, 0); }
  kr::Ref<KRArrayRef> applicationsWithAudioComponents() const { return applicationProxiesWithPlistFlags(0x400, 0); }
  kr::Ref<KRArrayRef> applicationsWithVPNPlugins() const { return applicationProxiesWithPlistFlags(0x1000, 0); }

  // The detached proxies of the applications that continue the activity type
  // (nil: the empty type), best first, at most limit; nil when the records
  // cannot be asked.
  kr::Ref<KRArrayRef> applicationsForUserActivityType(KRStringRef activityType, uint64_t limit) const;
  kr::Ref<KRArrayRef> applicationsForUserActivityType(KRStringRef activityType) const {
    return applicationsForUserActivityType(activityType, UINT64_MAX);
  }
  QBApplicationProxy::Ref applicationForUserActivityType(KRStringRef activityType) const;
  QBApplicationProxy::Ref applicationForUserActivityDomainName(KRStringRef domainName) const;
  // The activity types and domains installed applications claim; NO (and
  // neither pointer touched) when they cannot be collected. Either pointer
  // may be null.
  bool getClaimedActivityTypes(kr::Ref<KRSetRef>* activityTypes, kr::Ref<KRSetRef>* domains) const;

  // The read service's executable UUID mapping: a dictionary from each UUID
  // (or bundle identifier) to the set of bundle identifiers (or UUIDs) paired
  // with it, or nil with *error (the connection's or the reply's error).
  kr::Ref<KRDictionaryRef> bundleIdentifiersForHXOUUIDs(KRSetRef uuids, kr::Ref<const RZError>* error) const;
  kr::Ref<KRDictionaryRef> hxoUUIDsForBundleIdentifiers(KRSetRef bundleIdentifiers,
                                                       kr::Ref<const RZError>* error) const;
  KRArrayRef removedSystemApplications() const noexcept { return nullptr; }

  // ---- Bundle enumeration ----
  // Type 6 walks every plug-in; any other the bundle-proxies-of-type query
  // (an unsupported type yields nothing). A nil block does nothing.
  void enumerateBundlesOfType(QBProxyBundleType type, bool legacySPI, const BundleBlock& block) const;
  void enumerateBundlesOfType(QBProxyBundleType type, const BundleBlock& block) const {
    enumerateBundlesOfType(type, false, block);
  }
  void enumerateApplicationsOfType(QBProxyBundleType type, bool legacySPI, const BundleBlock& block) const;
  void enumerateApplicationsOfType(QBProxyBundleType type, const BundleBlock& block) const {
    enumerateApplicationsOfType(type, false, block);
  }

  // ---- Plug-ins ----
  kr::Ref<KRArrayRef> installedPlugins() const;
  // The plug-ins matching the query dictionary (nil: an empty one, which
  // matches nothing), in priority order; never nil.
  kr::Ref<KRArrayRef> pluginsMatchingQuery(KRDictionaryRef query, QBPluginFilter filter) const;
  // A query dictionary of the identifiers ("RZExtensionIdentifier") and the
  // protocols ("RZExtensionPointName"; with identifiers too, an OR query);
  // the version is not used.
  kr::Ref<KRArrayRef> pluginsWithIdentifiers(KRArrayRef identifiers, KRArrayRef protocols, KRStringRef version,
                                            QBPluginFilter filter) const;

  // The query dictionary pluginsWithIdentifiers sends (never nil).
  static kr::Ref<KRDictionaryRef> queryDictionaryForPlugins(KRArrayRef identifiers, KRArrayRef protocols);
  // The mapping's reply made into its answer: for each position up to the
  // shorter array, the value added to the set under its key (keys from
  // uuids when keysAreUUIDs, else from identifiers). Non-string elements are
  // skipped.
  static kr::Ref<KRDictionaryRef> pairUpMapping(KRArrayRef uuids, KRArrayRef identifiers, bool keysAreUUIDs);
};
