// QBDatabaseTableVisualizationFunctions.h — the dump hooks of one table:
// how the database dump names, writes and shows an icon for a unit of it.
// Each table's GetVisualizationFunctions answers one record; the visualizer
// registers the records of every table.
//
// Any field may be null (the table has no such hook). The hooks read the
// database of the context given; they run with the caller's context held,
// on the caller's thread.
#pragma once

#include "Quaybell/base/QBBase.h"
#include "VXStore/VXStoreBase.h"

struct QBContext;
namespace Quaybell {
class DumpWriter;
}

struct _QBDatabaseTableVisualizationFunctions {
  // A one-line summary of the unit (a name): a new string (owned), or null.
  KRStringRef (*getSummary)(QBContext* context, VXStoreTableID table, VXStoreUnitID unit);
  // Writes the unit's fields through the writer; false when the unit does not
  // exist.
  bool (*display)(QBContext* context, VXStoreTableID table, VXStoreUnitID unit, Quaybell::DumpWriter& writer);
  // The unit's icon binding: a new binding object (owned), or null.
  KRTypeRef (*copyBindingForVisualization)(QBContext* context, VXStoreTableID table, VXStoreUnitID unit);
};
