// KRUUID.h — universally unique identifiers.
//
// A UUID is an immutable value of 16 bytes; two UUIDs are equal when their
// bytes are. Its text form is 36 characters, upper-case hexadecimal digits in
// groups of 8-4-4-4-12 separated by hyphens, bytes in order.
#pragma once

#include "Kelvane/KRBase.h"

KR_EXTERN_C_BEGIN

typedef struct {
  uint8_t byte0, byte1, byte2, byte3, byte4, byte5, byte6, byte7;
  uint8_t byte8, byte9, byte10, byte11, byte12, byte13, byte14, byte15;
} KRUUIDBytes;

KR_EXPORT KRTypeID KRUUIDGetTypeID(void);

// A new random UUID (version 4, variant 1) from the system's random source.
KR_EXPORT KRUUIDRef KRUUIDCreate(KRAllocatorRef allocator);
KR_EXPORT KRUUIDRef KRUUIDCreateFromUUIDBytes(KRAllocatorRef allocator, KRUUIDBytes bytes);
// Parses the text form in either case; NULL for anything else (wrong length,
// misplaced hyphen, a character that is not a hexadecimal digit).
KR_EXPORT KRUUIDRef KRUUIDCreateFromString(KRAllocatorRef allocator, KRStringRef uuidStr);
// The canonical upper-case text form.
KR_EXPORT KRStringRef KRUUIDCreateString(KRAllocatorRef allocator, KRUUIDRef uuid);
KR_EXPORT KRUUIDBytes KRUUIDGetUUIDBytes(KRUUIDRef uuid);

KR_EXTERN_C_END
