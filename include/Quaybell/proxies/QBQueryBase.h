// QBQueryBase.h — the query base that the bundle queries derive from: an
// immutable, secure-codable value with a legacy flag, whose enumeration runs
// synchronously on the caller's thread and calls a result block once per
// result (or once with an error), stopping when the block answers false.
//
// What it guarantees:
// - Equality and hash are by value: the same class, the same legacy flag and
//   equal fields (fieldsEqual, fieldsHash). The legacy flag is not archived.
// - Copying answers the query itself.
// - The base's enumeration calls the block once with -4.
#pragma once

#include <functional>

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

  bool equals(const kr::Object& other) const noexcept final;
  KRHashCode hash() const noexcept final;
  kr::Ref<const RZObject> copy() const override { return kr::Ref<const RZObject>(this); }
  void encodeWithCoder(RZCoder& coder) const override;

  virtual bool _canResolveLocallyWithoutMappingDatabase() const { return false; }
  virtual bool _remoteResolutionIsExpensive() const { return false; }
  virtual bool _requiresDatabaseMappingEntitlement() const { return false; }

  // The query's work on the calling thread; connection names the peer on
  // whose behalf it runs (null for the process itself).
  virtual void _enumerateWithDWQConnection(RZDWQConnection* connection, const ResultBlock& block) const;

 protected:
  _QBQuery() = default;
  [[nodiscard]] static bool decodeQueryBase(RZCoder& coder) { return !coder.error(); }
  virtual bool fieldsEqual(const _QBQuery& other) const noexcept;
  virtual KRHashCode fieldsHash() const noexcept { return 0; }

 private:
  bool legacy_ = false;
};

// A result holding one property-list object, coded under "propertyList".
class QB_EXPORT _QBQueryResultWithPropertyList final : public _QBQueryResult {
  RZ_DECLARE_CLASS(_QBQueryResultWithPropertyList);

  static kr::Ref<const _QBQueryResultWithPropertyList> initWithPropertyList(const kr::Object* propertyList);
  static kr::Ref<const _QBQueryResultWithPropertyList> initWithCoder(RZCoder& coder);

  const kr::Object* propertyList() const noexcept { return propertyList_.get(); }
  void encodeWithCoder(RZCoder& coder) const override;
  kr::Ref<const RZObject> copy() const override { return kr::Ref<const RZObject>(this); }

 private:
  explicit _QBQueryResultWithPropertyList(kr::Ref<const kr::Object> list) : propertyList_(std::move(list)) {}
  kr::Ref<const kr::Object> propertyList_;
};
