// QBBundleNodeIndex.h — an in-memory index of a database's bundle units by
// the identity their bookmarks record (file identifier and name), for finding
// the unit of a node that is not found by name without reading every unit.
//
// The index belongs to the database object (its schema cache), is built from
// the bundle table the first time a look-up needs it (so a store that is
// opened or remapped gets a fresh one), and is kept in step by the bundle
// table's add and remove. Nothing of it is stored: the store file does not
// change. A unit is filed under its bookmark's recorded file identifier
// (when not 0) and under a case-blind key of its recorded name; a bookmark
// can refer to a node only under one of the node's two keys, so a look-up
// asks only the units filed there, in ascending unit order — the order of
// the table's own enumeration — and answers the first that the caller's
// test accepts, as a search over every unit would.
#pragma once

#include <cstdint>

#include "Quaybell/tables/QBBundleTable.h"
#include "VXStore/VXStoreBase.h"

struct _QBDatabase;

namespace Quaybell {
class AliasNodeFacts;
}

namespace Quaybell::BundleNodeIndex {

// Files a unit just added (nothing when the index is not built yet).
void noteAdded(_QBDatabase* db, QBBundleID unit, const QBBundleData& data);
// Takes out a unit about to be removed (nothing when not built).
void noteRemoved(_QBDatabase* db, QBBundleID unit);
// The first unit, in ascending order, filed under the node's keys that
// accept(unit) takes; 0 when none (or the node's facts cannot be read).
QBBundleID findFirst(_QBDatabase* db, const AliasNodeFacts& node, VXBlock<bool(QBBundleID unit)> accept);

}  // namespace Quaybell::BundleNodeIndex
