// QBQuery.h — the query machinery of the older object interface: the query
// base _QBQuery, the property-list result, the resolver protocol and the
// shared query context with its only resolver, which runs every query in the
// calling process against the mapped database.
//
// What it guarantees:
// - A query is an immutable, secure-codable value: copying answers the query
//   itself; it changes only through setLegacy before it is shared.
// - Equality and hash are by value: two queries are equal exactly when they
//   are of the same class, have the same legacy flag and equal fields, and
//   their hashes combine the class, the flag and the fields' hashes, so that
//   equal queries meet as keys of the resolved dictionary. The legacy flag is
//   not archived: a decoded query is never legacy.
// - A query's enumeration calls its result block once per result, or once
//   with no result and an error; it stops when the block answers false.
// - The context's enumeration hands the caller every result in the query's
//   order; a call with an error ends it after the caller saw it, and a stop
//   set by the caller ends it at once. Resolution collects each query's
//   results (an empty array when it has none), or fails with the first
//   failing query's error.
// - Missing arguments, a context made where the process may not map the
//   database, and `init` are programming errors (assertion failures).
// - Everything runs synchronously on the caller's thread; the context and
//   the resolver hold no mutable state.
#pragma once

#include <functional>

#include "Kelvane/KRArray.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRSet.h"
#include "Ostrabase/RZClass.h"
#include "Ostrabase/RZCoder.h"
#include "Ostrabase/RZError.h"
#include "Ostrabase/RZObject.h"
#include "Quaybell/base/QBBase.h"
#include "Quaybell/records/QBQueryResult.h"

class RZDWQConnection;

class QB_EXPORT _QBQuery : public RZObject {
  RZ_DECLARE_CLASS(_QBQuery);

  // (result or null, error or null) → true to receive more results.
  using ResultBlock = std::function<bool(const _QBQueryResult* result, const RZError* error)>;

  bool isLegacy() const noexcept { return legacy_; }
  void setLegacy(bool legacy) noexcept { legacy_ = legacy; }

  // Same class, same legacy flag, equal fields (fieldsEqual).
  bool equals(const kr::Object& other) const noexcept final;
  // The class, the legacy flag and fieldsHash, combined.
  KRHashCode hash() const noexcept final;
  kr::Ref<const RZObject> copy() const override { return kr::Ref<const RZObject>(this); }
  void encodeWithCoder(RZCoder& coder) const override;

  // The hooks of a resolver that answers in another process (none here
  // consults them).
  virtual bool _canResolveLocallyWithoutMappingDatabase() const { return false; }
  virtual bool _remoteResolutionIsExpensive() const { return false; }
  virtual bool _requiresDatabaseMappingEntitlement() const { return false; }

  // The query's work, synchronously on the calling thread; connection names
  // the peer on whose behalf it runs (null for the process itself). The base
  // calls the block once with -4.
  virtual void _enumerateWithDWQConnection(RZDWQConnection* connection, const ResultBlock& block) const;

 protected:
  _QBQuery() = default;  // _init
  // The base's part of initWithCoder:; false when the coder has failed.
  [[nodiscard]] static bool decodeQueryBase(RZCoder& coder) { return !coder.error(); }
  // Whether other (of the same class) has equal fields; the base has none.
  virtual bool fieldsEqual(const _QBQuery& other) const noexcept;
  virtual KRHashCode fieldsHash() const noexcept { return 0; }

 private:
  bool legacy_ = false;
};

// A result holding any property-list object, coded under "propertyList" and
// decoded only as a dictionary of strings to property-list values.
class QB_EXPORT _QBQueryResultWithPropertyList final : public _QBQueryResult {
  RZ_DECLARE_CLASS(_QBQueryResultWithPropertyList);

  static kr::Ref<const _QBQueryResultWithPropertyList> initWithPropertyList(const kr::Object* propertyList);
  static kr::Ref<const _QBQueryResultWithPropertyList> initWithCoder(RZCoder& coder);

  const kr::Object* propertyList() const noexcept { return propertyList_.get(); }
  // The held object when it is of cls (null: any); a dictionary only when
  // its keys are strings and its values of valuesOfClass, an array only when
  // its elements are (valuesOfClass null: no check).
  kr::Ref<const kr::Object> propertyListWithClass(const RZClass* cls, const RZClass* valuesOfClass = nullptr) const;

  void encodeWithCoder(RZCoder& coder) const override;
  kr::Ref<const RZObject> copy() const override { return kr::Ref<const RZObject>(this); }

 private:
  explicit _QBQueryResultWithPropertyList(kr::Ref<const kr::Object> list) : propertyList_(std::move(list)) {}
  kr::Ref<const kr::Object> propertyList_;
};

// (result or null, error or null, stop flag).
using _QBQueryEnumerationBlock = std::function<void(const _QBQueryResult* result, const RZError* error, bool* stop)>;

// What a resolver answers.
class QB_EXPORT _QBQueryResolving : public RZObject {
  RZ_DECLARE_CLASS(_QBQueryResolving);

  // A dictionary from each query of the set to the array of its results, or
  // null with *error.
  virtual kr::Ref<KRDictionaryRef> _resolveQueries(KRSetRef queries, RZDWQConnection* connection,
                                                   kr::Ref<const RZError>* error) const = 0;
  virtual void _enumerateResolvedResultsOfQuery(const _QBQuery* query, RZDWQConnection* connection,
                                                const _QBQueryEnumerationBlock& block) const = 0;

 protected:
  _QBQueryResolving() = default;
};

// Runs each query in this process. In the test configuration a query first
// makes a round trip through a secure archive.
class QB_EXPORT _QBLocalQueryResolver final : public _QBQueryResolving {
  RZ_DECLARE_CLASS(_QBLocalQueryResolver);

  static kr::Ref<const _QBLocalQueryResolver> make();
  kr::Ref<KRDictionaryRef> _resolveQueries(KRSetRef queries, RZDWQConnection* connection,
                                           kr::Ref<const RZError>* error) const override;
  void _enumerateResolvedResultsOfQuery(const _QBQuery* query, RZDWQConnection* connection,
                                        const _QBQueryEnumerationBlock& block) const override;

 private:
  _QBLocalQueryResolver() = default;
};

class QB_EXPORT _QBQueryContext final : public RZObject {
  RZ_DECLARE_CLASS(_QBQueryContext);

  // The process's shared context, made once on first use.
  static const _QBQueryContext& defaultContext();

  const _QBQueryResolving* _resolver() const noexcept { return resolver_.get(); }
  // queries must not be null. A dictionary from each query to the array of
  // its results, or null with *error (-50 for an empty set).
  kr::Ref<KRDictionaryRef> resolveQueries(KRSetRef queries, kr::Ref<const RZError>* error) const;
  kr::Ref<KRDictionaryRef> _resolveQueries(KRSetRef queries, RZDWQConnection* connection,
                                           kr::Ref<const RZError>* error) const;
  // query and block must not be null.
  void enumerateResolvedResultsOfQuery(const _QBQuery* query, const _QBQueryEnumerationBlock& block) const;
  void clearCaches() const {}
  // "<%@ %p> { DWQ: %@ }" with "never".
  KRStringRef copyDebugDescription() const override;

 private:
  explicit _QBQueryContext(kr::Ref<const _QBQueryResolving> resolver) : resolver_(std::move(resolver)) {}
  friend struct QueryContextMaker;
  kr::Ref<const _QBQueryResolving> resolver_;
};
