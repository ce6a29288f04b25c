// QBPlugInQuery.h — the queries that find registered plug-ins and yield
// them as plug-in proxies (Quaybell/proxies/QBHookwellProxy.h): all valid
// plug-ins, all their unit numbers, by identifier or UUID through the
// plug-in binding maps, by bundle URL, by a list of units of one database,
// and by a query dictionary (QBPlugInQueryWithQueryDictionary.h).
//
// What it guarantees:
// - Queries are immutable values (QBQuery.h); each enumeration opens its own
//   database context on the caller's thread and releases it before
//   returning.
// - The identifier, UUID and dictionary queries yield in priority order
//   (_QBPluginComparePriority_BindableComparitor) through a stable merge
//   sort that puts the later element ahead only when the comparator answers
//   -1 for (earlier, later), so that its contradictory answers (two
//   plug-ins of platform 1 each ranking first) still give one defined order.
// - Only the all-plug-ins, all-units and dictionary queries test validity;
//   the others yield what their maps or lists name.
// - Failures reach the block once, with no result: -50 "invalid
//   bundleIdentifier" (a missing identifier or a map outside 11 to 13), 114
//   of QBApplicationWorkspaceErrorDomain "DB UUID mismatch" or "specified
//   plugin units were not available", -10814 (a plug-in found by URL whose
//   proxy cannot be made), or the context's error.
#pragma once

#include <vector>

#include "Kelvane/KRURL.h"
#include "Kelvane/KRUUID.h"
#include "Quaybell/database/QBSchema.h"
#include "Quaybell/proxies/QBQuery.h"
#include "Quaybell/tables/QBPluginData.h"

class QBHookwellProxy;

class QB_EXPORT QBPlugInQuery : public _QBQuery {
  RZ_DECLARE_CLASS(QBPlugInQuery);

  // ---- Factories ----
  static kr::Ref<const QBPlugInQuery> pluginQuery();
  static kr::Ref<const QBPlugInQuery> pluginQueryWithIdentifier(KRStringRef identifier);
  static kr::Ref<const QBPlugInQuery> pluginQueryWithUUID(KRUUIDRef uuid);
  static kr::Ref<const QBPlugInQuery> pluginQueryWithURL(KRURLRef url);
  static kr::Ref<const QBPlugInQuery> pluginQueryWithQueryDictionary(KRDictionaryRef dictionary,
                                                                     QBPluginFilter filter);

  // All valid plug-ins whose extension point is registered, unordered.
  void _enumerateWithDWQConnection(RZDWQConnection* connection, const ResultBlock& block) const override;

  // The last step of every plug-in query: the units in priority order when
  // sort is asked (else as given), each made into its proxy on the query's
  // context and yielded until the block answers false; a unit without a
  // proxy is logged and skipped. context must not be null.
  virtual void sortPluginIDsAndYield(bool sort, std::vector<QBPluginID> pluginIDs, const ResultBlock& yield,
                                     QBContext* context) const;

 protected:
  QBPlugInQuery() = default;
  // The valid units of the plug-in table, in the store's order.
  static std::vector<QBPluginID> validPlugins(_QBDatabase* db);
};

// The units in priority order: a stable merge sort that moves the later of
// two ahead only when _QBPluginComparePriority_BindableComparitor answers -1
// for (earlier, later).
QB_EXPORT void _QBSortPluginsByPriority(_QBDatabase* db, std::vector<QBPluginID>& units);

class QB_EXPORT QBPlugInQueryAll final : public QBPlugInQuery {
  RZ_DECLARE_CLASS(QBPlugInQueryAll);

  static kr::Ref<const QBPlugInQueryAll> make();
  static kr::Ref<const QBPlugInQueryAll> initWithCoder(RZCoder& coder);
  bool _remoteResolutionIsExpensive() const override { return true; }
  // The batch fetch for a resolver that answers remotely: all units, then
  // their proxies 50 units at a time, up to 10 attempts while the failure is
  // the connection-interrupted error or 114.
  kr::Ref<KRArrayRef> resolveExpensiveQueryRemotelyUsingResolver(const _QBQueryResolving& resolver,
                                                                 kr::Ref<const RZError>* error) const;

 private:
  QBPlugInQueryAll() = default;
};

class QB_EXPORT QBPlugInQueryAllUnits final : public QBPlugInQuery {
  RZ_DECLARE_CLASS(QBPlugInQueryAllUnits);

  static kr::Ref<const QBPlugInQueryAllUnits> make();
  static kr::Ref<const QBPlugInQueryAllUnits> initWithCoder(RZCoder& coder);
  // One QBPlugInQueryAllUnitsResult of every collected unit, whatever sort says.
  void sortPluginIDsAndYield(bool sort, std::vector<QBPluginID> pluginIDs, const ResultBlock& yield,
                             QBContext* context) const override;

 private:
  QBPlugInQueryAllUnits() = default;
};

class QB_EXPORT QBPlugInQueryWithIdentifier final : public QBPlugInQuery {
  RZ_DECLARE_CLASS(QBPlugInQueryWithIdentifier);

  static kr::Ref<const QBPlugInQueryWithIdentifier> _initWithIdentifier(KRStringRef identifier, QBBindingMapID map);
  static kr::Ref<const QBPlugInQueryWithIdentifier> initWithCoder(RZCoder& coder);

  KRStringRef _identifier() const noexcept { return identifier_.get(); }
  QBBindingMapID bindingMap() const noexcept { return map_; }
  bool isBindingMapValid() const noexcept { return map_ >= kQBBindingMapPluginBundleID && map_ <= kQBBindingMapPluginUUID; }

  void _enumerateWithDWQConnection(RZDWQConnection* connection, const ResultBlock& block) const override;
  void encodeWithCoder(RZCoder& coder) const override;

 protected:
  // The identifiers as strings; the map takes no part.
  bool fieldsEqual(const _QBQuery& other) const noexcept override;
  KRHashCode fieldsHash() const noexcept override;

 private:
  QBPlugInQueryWithIdentifier(kr::Ref<KRStringRef> identifier, QBBindingMapID map)
      : identifier_(std::move(identifier)), map_(map) {}
  kr::Ref<KRStringRef> identifier_;
  QBBindingMapID map_;
};

class QB_EXPORT QBPlugInQueryWithURL final : public QBPlugInQuery {
  RZ_DECLARE_CLASS(QBPlugInQueryWithURL);

  static kr::Ref<const QBPlugInQueryWithURL> _initWithURL(KRURLRef url);
  static kr::Ref<const QBPlugInQueryWithURL> initWithCoder(RZCoder& coder);
  KRURLRef _bundleURL() const noexcept { return url_.get(); }

  // The first plug-in whose bundle lies at the URL's path on a mounted
  // volume; nothing (and no error) for a URL without a path.
  void _enumerateWithDWQConnection(RZDWQConnection* connection, const ResultBlock& block) const override;
  void encodeWithCoder(RZCoder& coder) const override;

 protected:
  // The file-system paths of the two URLs.
  bool fieldsEqual(const _QBQuery& other) const noexcept override;
  KRHashCode fieldsHash() const noexcept override;

 private:
  explicit QBPlugInQueryWithURL(kr::Ref<KRURLRef> url);
  kr::Ref<KRURLRef> url_;
  kr::Ref<KRStringRef> path_;
};

// A list of plug-in units (numbers) and the cache GUID of the database they
// were read from, coded under "pluginUnits" and "dbUUID".
struct QB_EXPORT QBPlugInUnitList {
  kr::Ref<KRArrayRef> units;
  kr::Ref<KRUUIDRef> uuid;
  static QBPlugInUnitList copying(KRArrayRef units, KRUUIDRef uuid);
  void encode(RZCoder& coder) const;
  // False when the coder refused the archive.
  [[nodiscard]] static bool decode(RZCoder& coder, QBPlugInUnitList& list);
};

class QB_EXPORT QBPlugInQueryWithUnits final : public QBPlugInQuery {
  RZ_DECLARE_CLASS(QBPlugInQueryWithUnits);

  // units: an array of numbers; uuid: the cache GUID of their database.
  static kr::Ref<const QBPlugInQueryWithUnits> initWithPlugInUnits(KRArrayRef units, KRUUIDRef uuid);
  static kr::Ref<const QBPlugInQueryWithUnits> initWithCoder(RZCoder& coder);
  KRArrayRef pluginUnits() const noexcept { return list_.units.get(); }
  KRUUIDRef dbUUID() const noexcept { return list_.uuid.get(); }

  void _enumerateWithDWQConnection(RZDWQConnection* connection, const ResultBlock& block) const override;
  void encodeWithCoder(RZCoder& coder) const override;

 protected:
  // The lists and the database UUIDs, so that two lists are two questions.
  bool fieldsEqual(const _QBQuery& other) const noexcept override;
  KRHashCode fieldsHash() const noexcept override;

 private:
  explicit QBPlugInQueryWithUnits(QBPlugInUnitList list) : list_(std::move(list)) {}
  QBPlugInUnitList list_;
};

class QB_EXPORT QBPlugInQueryAllUnitsResult final : public _QBQueryResult {
  RZ_DECLARE_CLASS(QBPlugInQueryAllUnitsResult);

  static kr::Ref<const QBPlugInQueryAllUnitsResult> initWithPlugInUnits(KRArrayRef units, KRUUIDRef uuid);
  static kr::Ref<const QBPlugInQueryAllUnitsResult> initWithCoder(RZCoder& coder);
  KRArrayRef pluginUnits() const noexcept { return list_.units.get(); }
  KRUUIDRef dbUUID() const noexcept { return list_.uuid.get(); }
  void encodeWithCoder(RZCoder& coder) const override;

 private:
  explicit QBPlugInQueryAllUnitsResult(QBPlugInUnitList list) : list_(std::move(list)) {}
  QBPlugInUnitList list_;
};

// (plug-in proxy or null, error or null, stop flag).
using QBPlugInEnumerationBlock = std::function<void(const QBHookwellProxy* proxy, const RZError* error, bool* stop)>;

// Runs a plug-in query on the shared query context; a failure without an
// error reaches the block as -10810.
QB_EXPORT void enumeratePluginsMatchingQuery(const QBPlugInQuery* query, const QBPlugInEnumerationBlock& block);
