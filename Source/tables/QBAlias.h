// QBAlias.h — the engine's side of alias units: the dump hooks of the
// "Alias" table (the operations are exported, Quaybell/tables/QBAlias.h).
//
// A unit shows the path its bookmark records as a link to the file, then the
// platform's description of the bookmark in a fixed-width font, or, for bytes
// that are not a bookmark, the store's own description of the unit. The
// hooks answer nothing (false) for a unit the table does not hold.
#pragma once

#include "Quaybell/tables/QBAlias.h"

namespace Quaybell::Aliases {

// The recorded path (_QBAliasGetPath); owned.
KRStringRef getSummary(QBContext* context, VXStoreTableID table, VXStoreUnitID unit);
bool display(QBContext* context, VXStoreTableID table, VXStoreUnitID unit, DumpWriter& writer);
// The icon binding of the bookmark's item as a variant with badge option 512;
// owned, or null until the icon subsystem provides bindings.
KRTypeRef copyBindingForVisualization(QBContext* context, VXStoreTableID table, VXStoreUnitID unit);

}  // namespace Quaybell::Aliases
