// QBRecordClassSupport.h — what the record classes over one table share:
// making a record of the class from checked persistent-identifier bytes that
// must name an existing unit of the class's table, and decoding a record of
// the class from an archive (the record base's keys; a refused archive makes
// nothing).
#pragma once

#include "Kelvane/KRDictionary.h"
#include "Quaybell/base/KRDictionaryBuilders.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/database/QBDatabase.h"
#include "VXStore/VXString.h"
#include "Quaybell/records/QBRecord.h"

namespace Quaybell::Record {

// The unit that checked persistent-identifier bytes name, when it exists in
// the context's database; an identifier of another table than the class's is
// refused with a log naming the class (the bytes come from outside).
QB_EXPORT bool unitOfIdentifierInTable(QBContext* context, const uint8_t* bytes, VXStoreTableID QBSchema::*table,
                                       const char* recordName, VXStoreUnitID* outUnit);

// T::make(context, unit) over the unit the bytes name, when it exists in the
// context's database and lies in the table; otherwise null.
template <class T>
kr::Ref<QBRecord> initFromIdentifierInTable(QBContext* context, const uint8_t* bytes,
                                            VXStoreTableID QBSchema::*table) {
  VXStoreTableID named = 0;
  VXStoreUnitID unit = 0;
  if (!persistentIdentifierNamesUnit(context, bytes, &named, &unit)) return nullptr;
  if (named != context->db->schema()->*table) return nullptr;
  return T::make(context, unit);
}

// A string of the context's store (none for string 0).
inline kr::Ref<KRStringRef> storeString(QBContext* context, VXStringID string) {
  return string ? kr::adopt(_VXStringCopyKRString(context->db->store(), string)) : nullptr;
}

// An error of the OSStatus domain with the debug description (none: no
// user info of its own).
#define QB_RECORD_ERROR(code, description) \
  ::Quaybell::makeRZError(RZOSStatusErrorDomain, (code), __PRETTY_FUNCTION__, __LINE__, \
                          ::Quaybell::Record::debugDescriptionInfo(description).get())
inline kr::Ref<KRDictionaryRef> debugDescriptionInfo(KRStringRef description) {
  return description ? kr::adopt(KRDictionaryCreateWithItems(RZDebugDescriptionErrorKey, description, nullptr, nullptr))
                     : nullptr;
}

// The cached value as the Kelvane type it should be (null for null or any
// other type: archives come from other processes), and a Kelvane value as
// the object to cache.
template <class Handle>
kr::Ref<Handle> cachedAs(const kr::Ref<const kr::Object>& value, KRTypeID type) {
  if (!value || value->typeID() != type) return nullptr;
  return kr::Ref<Handle>(rz::handle<Handle>(value.get()));
}
template <class Handle>
kr::Ref<const kr::Object> toCached(const kr::Ref<Handle>& value) {
  return kr::Ref<const kr::Object>(rz::object(value.get()));
}
// The cached value as a record of class T (null for null or another class).
// Records are shared as const objects whose state the property lock guards;
// callers get them as the cache holds them.
template <class T>
kr::Ref<T> cachedRecord(const kr::Ref<const kr::Object>& value) {
  return kr::Ref<T>(const_cast<T*>(rz::cast<T>(value.get())));
}

}  // namespace Quaybell::Record

// In the source file of a record class over one table of the schema, at
// namespace scope: registers the class with the table and defines its make
// (over a unit of that table) and initWithCoder (the record base's keys). A
// class with fields of its own defines makeCopy itself.
#define QB_REGISTER_UNIT_RECORD_CLASS(Name, schemaTable)                                                         \
  RZ_REGISTER_CLASS(Name, QBRecord);                                                                             \
  namespace {                                                                                                    \
  const bool RZ_CONCAT(gRegistered, Name) = [] {                                                                  \
    Quaybell::Record::registerTableClass(                                                                        \
        &QBSchema::schemaTable, Name::staticClass(), [](QBContext* context, const uint8_t* bytes, size_t) {       \
          return Quaybell::Record::initFromIdentifierInTable<Name>(context, bytes, &QBSchema::schemaTable);      \
        });                                                                                                      \
    return true;                                                                                                 \
  }();                                                                                                           \
  }                                                                                                              \
  kr::Ref<Name> Name::make(QBContext* context, VXStoreUnitID unit) {                                             \
    (void)RZ_CONCAT(gRegistered, Name);                                                                           \
    const VXStoreTableID table = context && context->db ? context->db->schema()->schemaTable : 0;                \
    return kr::Ref<Name>::adopt(new Name(context, table, unit));                                                 \
  }                                                                                                              \
  kr::Ref<const Name> Name::initWithCoder(RZCoder& coder) {                                                      \
    kr::Ref<Name> record = kr::Ref<Name>::adopt(new Name(Decoded{}));                                            \
    return decodeRecordBase(coder, *record) ? kr::Ref<const Name>(record.get()) : nullptr;                       \
  }

// The same, with makeCopy (the same database, table and unit) for a class
// without fields of its own.
#define QB_DEFINE_UNIT_RECORD_CLASS(Name, schemaTable)                                                           \
  QB_REGISTER_UNIT_RECORD_CLASS(Name, schemaTable)                                                               \
  kr::Ref<QBRecord> Name::makeCopy(QBContext* context) const {                                                   \
    return kr::Ref<QBRecord>::adopt(new Name(context, tableID(), unitID()));                                     \
  }
