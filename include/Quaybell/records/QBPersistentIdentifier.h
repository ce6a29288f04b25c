// QBPersistentIdentifier.h — persistent identifiers of records: a byte
// string naming one unit (table and unit identifiers) of one database
// lineage (the header's 16-byte lineage identifier), so that another process,
// or this one later, finds the record again and never a unit of another
// database.
//
// The 28-byte form, integers in host order (little-endian): byte 0 the
// version (0), bytes 1 to 3 zero, 4 the unit identifier (u32), 8 the table
// identifier (u32), 12 the database's lineage identifier. Some record classes
// append bytes (application records the bundle unit's 8-byte sequence
// number, 36 bytes in all; dynamic and undeclared type records their
// identifier). Identifiers from other processes are checked before any byte
// is read; the functions below read no byte beyond the data's length.
#pragma once

#include <cstdint>

#include "Kelvane/KRNumber.h"
#include "Kelvane/KRUUID.h"
#include "Log/Log.h"
#include "Ostrabase/RZError.h"
#include "Quaybell/base/QBBase.h"
#include "VXStore/VXStoreBase.h"

struct QBContext;

inline constexpr uint8_t _QBPersistentIdentifierVersion = 0;
inline constexpr size_t kQBPersistentIdentifierSize = 28;
// An application record's identifier: the 28 bytes and the sequence number.
inline constexpr size_t kQBApplicationPersistentIdentifierSize = 36;

// The answers of _QBPersistentIdentifierCompare.
inline constexpr uint32_t kQBPersistentIdentifiersUnrelated = 0;
inline constexpr uint32_t kQBPersistentIdentifiersEqual = 100;
inline constexpr uint32_t kQBPersistentIdentifiersOfOneDatabase = 200;

namespace Quaybell::PersistentIdentifier {
// The "record-pi" log.
QB_EXPORT const Log::Handle& getLog();
}  // namespace Quaybell::PersistentIdentifier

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

// 100 when the two are equal byte for byte; 200 when they differ but have one
// version and one database identifier; 0 otherwise (either shorter than 28
// bytes, lengths that differ, other versions, other databases).
QB_EXPORT uint32_t _QBPersistentIdentifierCompare(KRDataRef a, KRDataRef b);
QB_EXTERN_C_END

// The readers of an identifier's parts answer new objects, held in kr::Ref
// (C++ linkage), so that no caller has to know who owns them.
//
// "<QBPersistentIdentifier %p> { v = %u, t = 0x%llx, u = 0x%llx, db = %s"
// then ", <the remaining bytes as data>" when the length is not 28, then
// " }"; the empty string for an identifier shorter than 28 bytes.
QB_EXPORT kr::Ref<KRStringRef> _QBPersistentIdentifierGetDebugDescription(KRDataRef identifier);
// The database identifier; an identifier shorter than 28 bytes is a
// programming error.
QB_EXPORT kr::Ref<KRUUIDRef> _QBPersistentIdentifierGetKnowledgeUUIDInternal(KRDataRef identifier);
// The same, null for an identifier shorter than 28 bytes.
QB_EXPORT kr::Ref<KRUUIDRef> _QBPersistentIdentifierGetKnowledgeUUID4Gearlink(KRDataRef identifier);
// A number of the unsigned 64-bit value at offset 28, null for an identifier
// shorter than 36 bytes.
QB_EXPORT kr::Ref<KRNumberRef> _QBPersistentIdentifierGetSequenceNumber4Gearlink(KRDataRef identifier);
