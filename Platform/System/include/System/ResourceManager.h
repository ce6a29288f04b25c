// ResourceManager.h — the resources of a resource fork, read from the fork's
// bytes in memory.
//
// The fork's layout (every number big-endian):
//   header (16 bytes): data offset, map offset, data length, map length
//     (unsigned 32-bit each); data and map lie inside the fork;
//   data: one entry per resource, its length (unsigned 32-bit) and its bytes;
//   map: 16 bytes (a copy of the header, not read), 4 bytes, a file
//     reference number (16-bit), attributes (16-bit), then the offsets (from
//     the map's start, unsigned 16-bit) of the type list and of the name
//     list;
//   type list: the number of types less one (16-bit), then per type its code
//     (32-bit), its number of resources less one (16-bit) and the offset of
//     its reference list (from the type list's start, 16-bit);
//   reference (12 bytes): the resource ID (signed 16-bit), the offset of its
//     name (16-bit, 0xFFFF for none), attributes (8-bit), the offset of its
//     data entry (from the data's start, 24-bit) and 4 bytes.
// A type list count of 0xFFFF means no types.
//
// Guarantees:
// - Mapping checks the whole map once: every offset and count against the
//   bytes given, every reference's data entry inside the data and its length
//   inside the data too. A fork that fails any check is refused; nothing read
//   later can go past the bytes.
// - The bytes are not copied: they must stay unchanged and alive until the
//   mapped file is disposed of. Answers point into them.
// - A mapped file is immutable and may be read from several threads;
//   disposing of it is the caller's last use.
#pragma once

#include "Kelvane/KRBase.h"

#include <cstddef>
#include <cstdint>

KR_EXTERN_C_BEGIN

typedef struct RMMappedFile* RMMappedFileRef;

enum : OSStatus {
  kRMEndOfFileErr = -39,       // no bytes, or fewer than a header
  kRMMapReadErr = -199,        // the header or the map is damaged
  kRMResourceNotFoundErr = -192,
  kRMParamErr = -50,
  kRMMemoryErr = -108,
};

// Maps the fork's bytes; 0 with *outRef (disposed of with
// RMDisposeMappedFileRef), or a status above with nothing stored.
[[nodiscard]] KR_EXPORT OSStatus RMNewMappedRefFromMappedFork(const void* bytes, size_t length,
                                                              RMMappedFileRef* outRef);
KR_EXPORT void RMDisposeMappedFileRef(RMMappedFileRef ref);
// The number of resources of the type (0 for a NULL ref).
KR_EXPORT int32_t RMGetResourceCount(RMMappedFileRef ref, uint32_t type);
// The bytes of the resource of that type and ID: 0 with *outBytes (into the
// fork) and *outLength, or kRMResourceNotFoundErr.
[[nodiscard]] KR_EXPORT OSStatus RMGetResource(RMMappedFileRef ref, uint32_t type, int16_t resourceID,
                                               const void** outBytes, size_t* outLength);

KR_EXTERN_C_END
