// QBAlias.h — the engine's side of alias units: the dump hooks of the
// "Alias" table (the operations are exported, Quaybell/tables/QBAlias.h).
//
// A unit shows the path its bookmark records as a link to the file, then the
// platform's description of the bookmark in a fixed-width font, or, for bytes
// that are not a bookmark, the store's own description of the unit. The
// hooks answer nothing (false) for a unit the table does not hold.
#pragma once

#include "Quaybell/tables/QBAlias.h"

namespace Quaybell {
class AliasNodeFacts;
struct AliasIndexKeys;
}

namespace Quaybell::Aliases {

// The recorded path (_QBAliasGetPath); owned.
KRStringRef getSummary(QBContext* context, VXStoreTableID table, VXStoreUnitID unit);
bool display(QBContext* context, VXStoreTableID table, VXStoreUnitID unit, DumpWriter& writer);
// The icon binding of the bookmark's item as a variant with badge option 512;
// owned, or null until the icon subsystem provides bindings.
KRTypeRef copyBindingForVisualization(QBContext* context, VXStoreTableID table, VXStoreUnitID unit);

// _QBAliasCompareToNode for a node whose facts are read already: the alias's
// bytes are compared in place, so an alias that names another item costs no
// allocation.
bool designates(_QBDatabase* db, QBAliasID unit, uint64_t volumeIdentifier, uint64_t inodeNumber,
                const AliasNodeFacts& node);
// The unit's keys in an index of bookmarks (aliasBytesIndexKeys); false for
// a unit the table does not hold or whose identity cannot be read.
bool indexKeys(_QBDatabase* db, QBAliasID unit, AliasIndexKeys* out);

}  // namespace Quaybell::Aliases
