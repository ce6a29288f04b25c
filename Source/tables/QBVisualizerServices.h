// QBVisualizerServices.h — what records ask of the store visualiser: the
// description of one unit and the viewer's URL of it. The records install
// the description over the database visualiser from their QBBodies.h
// (Quaybell::Hooks<VisualizerServices>::install); the store library here has
// no viewer, so the URL keeps its absent answer, null. Absent, a record's
// attributed description reads as null too.
//
// Entries:
//   descriptionOfUnit (context, table, unit) → an attributed description of
//     the unit in the context's database, or none.
//   urlForUnit (table, unit) → the URL under which the store viewer shows the
//     unit, or none.
#pragma once

#include "Kelvane/KRURL.h"
#include "Ostrabase/RZObject.h"
#include "VXStore/VXStoreBase.h"
#include "tables/QBHooks.h"

struct QBContext;

namespace Quaybell {

struct VisualizerServices {
  kr::Ref<const kr::Object> (*descriptionOfUnit)(QBContext* context, VXStoreTableID table, VXStoreUnitID unit) =
      [](QBContext*, VXStoreTableID, VXStoreUnitID) -> kr::Ref<const kr::Object> { return nullptr; };
  kr::Ref<KRURLRef> (*urlForUnit)(VXStoreTableID table, VXStoreUnitID unit) =
      [](VXStoreTableID, VXStoreUnitID) -> kr::Ref<KRURLRef> { return nullptr; };
};

}  // namespace Quaybell

QB_HOOKS_CONTRACT(Quaybell::VisualizerServices, descriptionOfUnit, urlForUnit);
