// QBBindingListData.h — the engine's side of binding lists: the length check
// that every walk of a unit from a store starts with, and the table's dump.
#pragma once

#include "Quaybell/tables/QBBindingListData.h"
#include "Quaybell/tables/QBDumpWriter.h"

struct QBContext;

namespace Quaybell {

// False without data, below 4 bytes or above 8,188; with no entries the
// length must be exactly 4; otherwise each entry must begin before length
// and the entries' summed size must be exactly length. Reads nothing outside
// [data, data + length) and allocates nothing.
bool bindingListDataHasValidLength(const void* data, uint32_t length) noexcept;

namespace BindingLists {
// Unit 0 writes nothing. A list that fails validation is still listed,
// after "*** Invalid binding list (<reason>) ***" in the warning colours.
// Always true.
bool display(QBContext* context, VXStoreTableID table, VXStoreUnitID unit, DumpWriter& writer);
}  // namespace BindingLists

}  // namespace Quaybell
