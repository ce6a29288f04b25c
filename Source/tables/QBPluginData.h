// QBPluginData.h — the engine's side of plug-in units: the dump hooks of the
// "Plugin" table (the operations are exported, Quaybell/tables/QBPluginData.h).
//
// The summary is the localized short display name for the defaults'
// preferred localizations, else the identifier, else the recorded path; the
// display writes the fields in the dump format's order and answers false
// (writing nothing) for a unit the table does not hold.
#pragma once

#include "Quaybell/tables/QBDumpWriter.h"
#include "Quaybell/tables/QBPluginData.h"

struct QBContext;

namespace Quaybell::Plugins {

KRStringRef getSummary(QBContext* context, VXStoreTableID table, VXStoreUnitID unit);
bool display(QBContext* context, VXStoreTableID table, VXStoreUnitID unit, DumpWriter& writer);

}  // namespace Quaybell::Plugins
