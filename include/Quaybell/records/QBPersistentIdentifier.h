// QBPersistentIdentifier.h — persistent identifiers of records: a byte
// string naming one unit (table and unit identifiers) of one database
// lineage (the header's 16-byte lineage identifier), so that another process,
// or this one later, finds the record again and never a unit of another
// database.
//
// The 28-byte form, integers in host order (little-endian): byte 0 the
// version (0), bytes 1 to 3 zero, 4 the unit identifier (u32), 8 the table
// identifier (u32), 12 the database's lineage identifier. Some record classes
// append bytes (dynamic and undeclared type records their identifier).
// Identifiers from other processes are checked before any byte is read.
#pragma once

#include <cstdint>

#include "Ostrabase/RZError.h"
#include "Quaybell/base/QBBase.h"
#include "VXStore/VXStoreBase.h"

struct QBContext;

inline constexpr uint8_t _QBPersistentIdentifierVersion = 0;
inline constexpr size_t kQBPersistentIdentifierSize = 28;

QB_EXTERN_C_BEGIN

// Fills 28 bytes for the unit of the table in the context's database (the
// lineage identifier zero without a database); returns out.
QB_EXPORT uint8_t* _QBPersistentIdentifierDataMake(uint8_t out[28], QBContext* context, VXStoreTableID table,
                                                   VXStoreUnitID unit);
// The identifier's bytes when it is at least 28 bytes long and of version 0;
// otherwise NULL with -10810 ("data length %zu is too short") or -10650
// ("identifier version %d is unknown"). Bytes 1 to 3 are not looked at.
QB_EXPORT const uint8_t* _QBCheckRecordPISizeAndVersionReturningPIInnerBytes(KRDataRef identifier,
                                                                             kr::Ref<const RZError>* outError);

QB_EXTERN_C_END
