// QBBindable.h — the engine's side of the binding maps: the dump of a
// binding map's table.
#pragma once

#include "Quaybell/tables/QBBindable.h"
#include "Quaybell/tables/QBDumpWriter.h"

struct QBContext;

namespace Quaybell::BindingMaps {

// Every key of the map kept in table, in the store's order, with its values
// as links to the units they name; false when table holds no binding map.
bool display(QBContext* context, VXStoreTableID table, VXStoreUnitID unit, DumpWriter& writer);

}  // namespace Quaybell::BindingMaps
