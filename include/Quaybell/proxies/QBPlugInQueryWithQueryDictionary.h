// QBPlugInQueryWithQueryDictionary.h — the plug-in query of a query
// dictionary: keys matched against each plug-in's values, pattern
// operators, OR queries, and the platform, architecture and system-mode
// gates; and the string and dictionary helpers of its language.
//
// What it guarantees:
// - Candidates come from binding maps 11 and 12 for the identifiers and
//   extension-point names that qb_cleanForPluginQuery keeps; only a
//   dictionary without them walks the whole plug-in table.
// - A plug-in matches when it is valid (the filter included), passes the
//   gates and every key of the dictionary; an empty dictionary matches
//   nothing. An OR query ("QBShouldORIdentifiers" present, whatever its
//   value) matches every valid candidate runnable here on the process's
//   platform.
// - Requirements this platform cannot evaluate (keys beginning with
//   "ENTITLEMENT:" or "RZUserElection", dictionary values, values beginning
//   with "?CODEREQUIREMENT") are taken as satisfied, and each enumeration
//   that meets one logs a fault once, naming the key, so that the unchecked
//   answer is never silent.
// - The system mode is asked once per query object, under its lock, so one
//   query may be enumerated on several threads at once.
// - Equal dictionaries make equal queries; the filter is never archived.
#pragma once

#include <mutex>
#include <optional>

#include "Quaybell/proxies/QBPlugInQuery.h"

class QB_EXPORT QBPlugInQueryWithQueryDictionary final : public QBPlugInQuery {
  RZ_DECLARE_CLASS(QBPlugInQueryWithQueryDictionary);

  static kr::Ref<const QBPlugInQueryWithQueryDictionary> _initWithQueryDictionary(KRDictionaryRef dictionary,
                                                                                 QBPluginFilter filter);
  static kr::Ref<const QBPlugInQueryWithQueryDictionary> initWithCoder(RZCoder& coder);

  // The dictionary; none for an OR query.
  KRDictionaryRef _queryDictionary() const noexcept { return queryDict_.get(); }
  KRArrayRef extensionIdentifiers() const noexcept { return extensionIdentifiers_.get(); }
  KRArrayRef extensionPointIdentifiers() const noexcept { return extensionPointIdentifiers_.get(); }

  // Whether the plug-in matches. unevaluated, when given, is set to the
  // first key whose requirement was taken unevaluated (it stays as it is
  // when there is none).
  bool matchesPlugin(QBPluginID unit, const QBPluginData* data, _QBDatabase* db,
                     kr::Ref<KRStringRef>* unevaluated = nullptr) const;
  // The system mode, asked once.
  kr::Ref<KRStringRef> systemMode() const;

  void _enumerateWithDWQConnection(RZDWQConnection* connection, const ResultBlock& block) const override;
  void encodeWithCoder(RZCoder& coder) const override;

 protected:
  bool fieldsEqual(const _QBQuery& other) const noexcept override;
  KRHashCode fieldsHash() const noexcept override;

 private:
  QBPlugInQueryWithQueryDictionary() = default;
  kr::Ref<KRDictionaryRef> queryDict_;
  kr::Ref<KRArrayRef> extensionIdentifiers_;
  kr::Ref<KRArrayRef> extensionPointIdentifiers_;
  QBPluginFilter filterBlock_;
  mutable std::optional<kr::Ref<KRStringRef>> cachedSystemMode_;
  mutable std::mutex systemModeMutex_;  // guards cachedSystemMode_; the system-mode source runs under it
};

// ---- The language's helpers (qb_… of strings and dictionaries) ----

// The string usable as a candidate key: without a leading "=", itself when
// it begins with a letter or digit, else none (none for the empty string).
QB_EXPORT kr::Ref<KRStringRef> qb_cleanForPluginQuery(KRStringRef string);
// Whether value, a plug-in's value, matches the pattern.
QB_EXPORT bool qb_matchesStringForPluginQuery(KRStringRef value, KRStringRef pattern);
// pattern: a string, or an array of which any string element matches.
QB_EXPORT bool qb_matchesForPluginQuery(KRStringRef value, const kr::Object* pattern);
// The cleaned strings of the key's value (a string or an array), in order.
QB_EXPORT kr::Ref<KRArrayRef> qb_parseQueryForIdentifiers(KRDictionaryRef dictionary, KRStringRef key);
// 1 multiplied by (hash of key + hash of value) for every entry, wrapping.
QB_EXPORT uint64_t qb_hashQuery(KRDictionaryRef dictionary);

// The system mode the dictionary queries ask for (none by default); the
// workspace installs its source, tests their own. Answers the source it
// replaces, so that a test can put the workspace's back.
namespace Quaybell::Proxies {
using SystemModeSource = kr::Ref<KRStringRef> (*)();
QB_EXPORT SystemModeSource setSystemModeSource(SystemModeSource source);
}  // namespace Quaybell::Proxies
