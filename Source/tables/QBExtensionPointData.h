// QBExtensionPointData.h — the engine's side of extension-point units: the
// dump hooks of the "ExtensionPoint" table (the operations are exported,
// Quaybell/tables/QBExtensionPointData.h).
//
// The summary is the identifier's text, else the name's; the display writes
// the fields in the dump format's order and answers false (writing nothing)
// for a unit the table does not hold.
#pragma once

#include "Quaybell/tables/QBDumpWriter.h"
#include "Quaybell/tables/QBExtensionPointData.h"

struct QBContext;

namespace Quaybell::ExtensionPoints {

KRStringRef getSummary(QBContext* context, VXStoreTableID table, VXStoreUnitID unit);
bool display(QBContext* context, VXStoreTableID table, VXStoreUnitID unit, DumpWriter& writer);

}  // namespace Quaybell::ExtensionPoints
