// QBBundleTable.h — the engine's side of the bundle table: reading a bundle
// unit without the getter's log, for the lookups and scans that meet units
// of other sizes on purpose (Quaybell/tables/QBBundleTable.h has the
// operations).
//
// bundleUnit guarantees what Quaybell::unitData does: the unit only when it
// is exactly a 560-byte record, one store lookup, no allocation. The values
// of a unit's store array (claims, services, plug-ins, …) are copied out
// with arrayValues, so that a walk may change the store.
#pragma once

#include <vector>

#include "Quaybell/tables/QBBundleTable.h"
#include "VXStore/VXArray.h"
#include "tables/QBUnitLayout.h"

namespace Quaybell {

inline const QBBundleData* bundleUnit(const _QBDatabase* db, QBBundleID unit) noexcept {
  return db ? unitData<QBBundleData>(db, db->schema()->bundleTable, unit) : nullptr;
}

// The values of a store array (none for 0 or a missing array), copied out.
inline std::vector<uint32_t> arrayValues(VXStoreRef store, VXArrayID array) {
  std::vector<uint32_t> values(array ? _VXArrayGetCount(store, array) : 0);
  if (!values.empty()) values.resize(_VXArrayCopyValues(store, array, values.data(), uint32_t(values.size())));
  return values;
}

}  // namespace Quaybell
