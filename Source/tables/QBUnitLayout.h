// QBUnitLayout.h — the engine's side of unit layouts: reading one unit of a
// table from a database's store as its record.
//
// unitData guarantees: a unit comes back only when the database, the table
// and the unit exist and the unit's length is exactly its record's size, so
// a damaged or foreign unit (from a store on disk or a peer) reads as
// missing and no field read leaves the unit. One store lookup, no
// allocation; the pointer stays valid until the store changes.
#pragma once

#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/tables/QBUnitLayout.h"
#include "VXStore/VXStoreTable.h"

namespace Quaybell {

template <class Unit>
inline const Unit* unitData(const _QBDatabase* db, VXStoreTableID table, VXStoreUnitID unit) noexcept {
  if (!db || !unit) return nullptr;
  return static_cast<const Unit*>(_VXStoreGetUnitWithLength(db->store(), table, unit, sizeof(Unit)));
}

}  // namespace Quaybell
