// Plug-in units: reading, adding, removing and unregistering them.
#include "tables/QBPluginData.h"

#include "tables/QBUnitLayout.h"

const QBPluginData* _QBGetPlugin(_QBDatabase* db, QBPluginID unit) {
  return db ? Quaybell::unitData<QBPluginData>(db, db->schema()->pluginTable, unit) : nullptr;
}
