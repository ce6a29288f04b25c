// QBVisualizerServices.h — what records ask of the store visualiser: the
// description of one unit and the viewer's URL of it. The visualiser is built
// with the database dumps, which install these bodies when they load
// (Quaybell::Hooks<VisualizerServices>::install); until then each entry is
// absent and answers null, so a record's attributed description and viewer
// URL read as null.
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
