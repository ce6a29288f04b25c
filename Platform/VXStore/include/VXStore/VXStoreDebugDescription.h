// VXStoreDebugDescription.h — the store's own description of a unit, for
// dumps of units whose table has no description of its own or whose bytes
// do not read as that table's format.
//
// The description reads the unit through the bounds-checked accessors only,
// so any bytes (a damaged unit, a unit of another table) describe safely. It
// is text for a person; its form may change.
#pragma once

#include "VXStore/VXStoreBase.h"

KR_EXTERN_C_BEGIN

// "<unit 0x1c of Alias (0x8): 612 bytes>", or "…: missing>" for a unit the
// table does not hold ("table 0x8" when the table has no name). The detailed
// form adds the bytes, 16 a line: the offset, the bytes in hexadecimal (two
// groups of 8) and as ASCII ("." for any other byte); past 8,192 bytes one
// line says how many more there are. NULL without a store; owned.
KR_EXPORT KRStringRef _VXStoreCopyDebugDescriptionOfUnit(VXStoreRef store, VXStoreTableID table, VXStoreUnitID unit,
                                                        Boolean detailed);

KR_EXTERN_C_END
