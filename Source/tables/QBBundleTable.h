// QBBundleTable.h — the engine's side of the bundle table: reading a bundle
// unit without the getter's log, for the lookups and scans that meet units
// of other sizes on purpose (Quaybell/tables/QBBundleTable.h has the
// operations).
//
// bundleUnit guarantees what Quaybell::unitData does: the unit only when it
// is exactly a 560-byte record, one store lookup, no allocation.
#pragma once

#include "Quaybell/tables/QBBundleTable.h"
#include "tables/QBUnitLayout.h"

namespace Quaybell {

inline const QBBundleData* bundleUnit(const _QBDatabase* db, QBBundleID unit) noexcept {
  return db ? unitData<QBBundleData>(db, db->schema()->bundleTable, unit) : nullptr;
}

}  // namespace Quaybell
