// VXStoreTable.h — tables, their headers and their units.
//
// A table has a name (1 to 63 bytes of UTF-8, unique in the store) and a unit
// size (0 for units of any size). Table identifiers are the unit identifiers
// of the catalog table, whose units are the tables' directory records; the
// store's own string and array tables are tables too.
//
// Units are byte strings named by identifiers that are multiples of 4
// (index << 2, 0 never used). Identifiers are handed out in increasing order
// and never reused, so a stale identifier finds nothing rather than another
// unit. Unit bytes are read in place: see VXStore.h for how long a pointer
// stays valid. Enumeration visits units in identifier order (table order);
// units allocated during an enumeration are not visited.
#pragma once

#include "VXStore/VXStoreBase.h"

KR_EXTERN_C_BEGIN

// The store's own tables.
KR_EXPORT VXStoreTableID _VXStoreGetCatalogTable(VXStoreRef store);
KR_EXPORT VXStoreTableID _VXStoreGetStringTable(VXStoreRef store);
KR_EXPORT VXStoreTableID _VXStoreGetArrayTable(VXStoreRef store);

// Adds a table of units (unitSize 0: any size). 0 with kVXStoreErrParam for a bad or
// existing name, kVXStoreErrReadOnly, or kVXStoreErrCannotAllocate.
KR_EXPORT VXStoreTableID _VXStoreAddTable(VXStoreRef store, const char* name, uint32_t unitSize,
                                          OSStatus* outStatus);
// The table with that name, or 0 with kVXStoreErrMissing.
KR_EXPORT VXStoreTableID _VXStoreGetTableWithName(VXStoreRef store, const char* name, OSStatus* outStatus);
// The table's name as a new string, or NULL.
KR_EXPORT KRStringRef _VXStoreCopyTableName(VXStoreRef store, VXStoreTableID table);
// Every table but the catalog, in the order they were added; name is valid
// during the call.
KR_EXPORT void _VXStoreEnumerateTables(VXStoreRef store,
                                       VXBlock<void(VXStoreTableID table, const char* name, bool* stop)> block);

// The table's header bytes in place, or NULL when it has none.
KR_EXPORT const void* VXStoreGetHeader(VXStoreRef store, VXStoreTableID table, uint32_t* outLength);
// Writes length bytes at offset of the table's header, growing the header
// (zero-filled) when the write reaches past its end. Headers hold at most
// 1 MiB (kVXStoreErrBadLength beyond).
[[nodiscard]] KR_EXPORT OSStatus _VXStoreWriteToHeader(VXStoreRef store, VXStoreTableID table, uint32_t offset,
                                                       uint32_t length, const void* bytes);

// Allocates a unit of size bytes, copied from bytes (zeroed when bytes is
// NULL). 0 when the table is missing or not a unit table, the size does not
// fit the table's unit size, the store is read-only or full, or the table has
// run out of identifiers (its exhaustion handler is called first).
KR_EXPORT VXStoreUnitID VXStoreAllocUnitWithData(VXStoreRef store, VXStoreTableID table, uint32_t size,
                                                 const void* bytes);
// The unit's bytes in place and their length, or NULL.
KR_EXPORT const void* VXStoreGetUnit(VXStoreRef store, VXStoreTableID table, VXStoreUnitID unit,
                                     uint32_t* outLength);
// The unit's bytes in place when the unit is exactly length bytes long, or
// NULL: the look-up of readers that know their record's size, with every
// check of VXStoreGetUnit and no length handed back through memory.
KR_EXPORT const void* _VXStoreGetUnitWithLength(VXStoreRef store, VXStoreTableID table, VXStoreUnitID unit,
                                                uint32_t length);
// A data object over the unit's bytes in place, or NULL. The data reads the
// store's memory: it is valid while the store lives and the unit is unchanged
// (for a read-only store, while the store lives); a caller that keeps it
// longer copies it.
KR_EXPORT KRDataRef _VXStoreCreateDataWithUnitNoCopy(VXStoreRef store, VXStoreTableID table, VXStoreUnitID unit);
// Overwrites size bytes at offset inside the unit (a unit never grows).
// kVXStoreErrMissing, kVXStoreErrBadLength outside the unit, kVXStoreErrReadOnly.
[[nodiscard]] KR_EXPORT OSStatus _VXStoreWriteToUnit(VXStoreRef store, VXStoreTableID table, VXStoreUnitID unit,
                                                     uint32_t offset, uint32_t size, const void* bytes);
// Writes the same size bytes at offset inside each of count units, as one
// change of the store: a unit that is missing or too short for the range is
// skipped, as _VXStoreWriteToUnit would refuse it alone. 0, or the status
// that refused the change (kVXStoreErrMissing for a table that is not a unit
// table, kVXStoreErrParam, kVXStoreErrReadOnly, kVXStoreErrValidation).
[[nodiscard]] KR_EXPORT OSStatus _VXStoreWriteToUnits(VXStoreRef store, VXStoreTableID table,
                                                      const VXStoreUnitID* units, uint32_t count, uint32_t offset,
                                                      uint32_t size, const void* bytes);
// Frees the unit; its identifier is never handed out again.
KR_EXPORT OSStatus VXStoreFreeUnit(VXStoreRef store, VXStoreTableID table, VXStoreUnitID unit);
// Calls block for every unit of the table in identifier order until it stops.
// The block may change the store; the bytes pointer is then stale.
KR_EXPORT void _VXStoreEnumerateUnits(
    VXStoreRef store, VXStoreTableID table,
    VXBlock<void(VXStoreUnitID unit, const void* bytes, uint32_t length, bool* stop)> block);

KR_EXTERN_C_END
