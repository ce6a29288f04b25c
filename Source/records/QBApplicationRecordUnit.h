// QBApplicationRecordUnit.h — how application record properties read their
// bundle unit: the unit's data only when it is of the bundle table, and the
// cached reader every stored property of the record goes through.
#pragma once

#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/records/QBApplicationRecord.h"

namespace Quaybell::Record {

// The bundle unit the reader got, or null (no unit, or a unit of another
// table than the bundle table).
inline const QBBundleData* bundleData(QBContext* context, VXStoreTableID table, const void* bytes) {
  if (!bytes || !context || !context->db || context->db->schema()->bundleTable != table) return nullptr;
  return static_cast<const QBBundleData*>(bytes);
}

}  // namespace Quaybell::Record

template <class T, QBRecord::CachedAs Form, class Read>
T QBApplicationRecord::fromUnit(RZSelector getter, Read read) const {
  return cachedProperty<T, Form>(getter, [&](QBContext* context, VXStoreTableID table, VXStoreUnitID, const void* bytes) {
    const QBBundleData* data = Quaybell::Record::bundleData(context, table, bytes);
    return data ? read(context, *data) : T{};
  });
}
