// QBRecordValues.h — how record properties hold their values in the cache
// (as objects) and read them back typed, and the store's strings and string
// arrays as the readers get them.
#pragma once

#include "Kelvane/KRArray.h"
#include "Kelvane/KRString.h"
#include "Ostrabase/RZObject.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/database/QBDatabaseStrings.h"
#include "VXStore/VXString.h"

namespace Quaybell::Record {

using Value = kr::Ref<const kr::Object>;

// The cached value as a Kelvane handle when it is of that type, else null.
template <class Handle>
kr::Ref<Handle> valueAs(const Value& value, KRTypeID type) {
  if (!value || value->typeID() != type) return nullptr;
  return kr::Ref<Handle>(rz::handle<Handle>(value.get()));
}

template <class Handle>
Value valueOf(const kr::Ref<Handle>& handle) {
  return Value(rz::object(handle.get()));
}

// The store's string (owned), or null for string 0.
inline kr::Ref<KRStringRef> storeStringOf(QBContext* context, VXStringID string) {
  return string ? kr::adopt(_VXStringCopyKRString(context->db->store(), string)) : nullptr;
}

// The texts of a stored string array, or null for array 0.
inline kr::Ref<KRArrayRef> storeStringArrayOf(QBContext* context, VXArrayID array) {
  return array ? kr::adopt(_QBDatabaseGetStringArray(context->db.get(), array)) : nullptr;
}

inline kr::Ref<KRArrayRef> emptyArray() { return kr::adopt(KRArrayCreate(nullptr, nullptr, 0, &kKRTypeArrayCallBacks)); }

}  // namespace Quaybell::Record
