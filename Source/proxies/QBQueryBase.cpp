// The query base: value equality and hash, the base enumeration (-4) and the
// property-list result.
#include "Quaybell/proxies/QBQueryBase.h"

#include "Quaybell/base/QBErrors.h"
#include "base/QBSecureCoding.h"

// Gives queries value semantics and a default enumeration that reports failure, and wraps a
// property list as an archivable query result. Equality and hash both start from the exact class
// and legacy_, then hand over to fieldsEqual and fieldsHash, so a subclass that adds fields has to
// override those two together.
RZ_REGISTER_CLASS(_QBQuery, RZObject);
RZ_REGISTER_CLASS(_QBQueryResultWithPropertyList, _QBQueryResult);

bool _QBQuery::equals(const kr::Object& other) const noexcept {
  if (&other == this) return true;
  const auto* query = rz::cast<_QBQuery>(&other);
  // The exact class is compared because the cast also accepts subclasses, whose extra fields the
  // base's fieldsEqual would ignore.
  return query && query->rzClass() == rzClass() && query->legacy_ == legacy_ && fieldsEqual(*query);
}

KRHashCode _QBQuery::hash() const noexcept {
  return KRHashCode(reinterpret_cast<uintptr_t>(rzClass())) ^ KRHashCode(legacy_) ^ fieldsHash();
}

bool _QBQuery::fieldsEqual(const _QBQuery&) const noexcept { return true; }

void _QBQuery::encodeWithCoder(RZCoder&) const {}

void _QBQuery::_enumerateWithDWQConnection(RZDWQConnection*, const ResultBlock& block) const {
  kr::Ref<const RZError> error =
      Quaybell::makeRZError(RZOSStatusErrorDomain, kQBUnimplementedErr, "-[_QBQuery _enumerateWithDWQConnection:block:]",
                            __LINE__);
  block(nullptr, error.get());
}

kr::Ref<const _QBQueryResultWithPropertyList> _QBQueryResultWithPropertyList::initWithPropertyList(
    const kr::Object* propertyList) {
  return kr::Ref<const _QBQueryResultWithPropertyList>::adopt(
      new _QBQueryResultWithPropertyList(kr::Ref<const kr::Object>(propertyList)));
}

kr::Ref<const _QBQueryResultWithPropertyList> _QBQueryResultWithPropertyList::initWithCoder(RZCoder& coder) {
  if (!decodeQueryResultBase(coder)) return nullptr;
  kr::Ref<const kr::Object> list = qb_decodeObjectOfClasses(coder, ZRZGetPropertyListClasses(), KRSTR("propertyList"));
  // Only the coder's error counts as failure; a null list without one still yields a result that
  // holds null.
  if (coder.error()) return nullptr;
  return initWithPropertyList(list.get());
}

void _QBQueryResultWithPropertyList::encodeWithCoder(RZCoder& coder) const {
  _QBQueryResult::encodeWithCoder(coder);
  coder.encodeObject(propertyList_.get(), KRSTR("propertyList"));
}
