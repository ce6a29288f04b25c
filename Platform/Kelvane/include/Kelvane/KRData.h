// KRData.h — immutable and mutable byte buffers.
//
// KRDataGetBytePtr stays valid while the data lives; for mutable data, only
// until the next change of its length or contents through this interface.
// Immutable data may be shared between threads; mutable data needs external
// synchronisation. Two data objects are equal when they hold the same bytes.
// A mutable data's capacity is a hint: it grows as needed, and at most 16 MiB
// are reserved ahead.
#pragma once

#include "Kelvane/KRBase.h"

KR_EXTERN_C_BEGIN

KR_EXPORT KRTypeID KRDataGetTypeID(void);

// Copies the bytes. NULL when length is negative or bytes is NULL with a
// positive length.
KR_EXPORT KRDataRef KRDataCreate(KRAllocatorRef allocator, const uint8_t* bytes, KRIndex length);
// Uses the bytes in place; bytesDeallocator frees them when the data is
// destroyed (NULL: the default allocator; kKRAllocatorNull: nothing is freed).
KR_EXPORT KRDataRef KRDataCreateWithBytesNoCopy(KRAllocatorRef allocator, const uint8_t* bytes, KRIndex length,
                                                KRAllocatorRef bytesDeallocator);
KR_EXPORT KRDataRef KRDataCreateCopy(KRAllocatorRef allocator, KRDataRef theData);
KR_EXPORT KRMutableDataRef KRDataCreateMutable(KRAllocatorRef allocator, KRIndex capacity);
KR_EXPORT KRMutableDataRef KRDataCreateMutableCopy(KRAllocatorRef allocator, KRIndex capacity, KRDataRef theData);

KR_EXPORT KRIndex KRDataGetLength(KRDataRef theData);
KR_EXPORT const uint8_t* KRDataGetBytePtr(KRDataRef theData);  // NULL only for empty data
KR_EXPORT uint8_t* KRDataGetMutableBytePtr(KRMutableDataRef theData);
KR_EXPORT void KRDataGetBytes(KRDataRef theData, KRRange range, uint8_t* buffer);

// Changing an immutable data, or a range outside the data, is a programming
// error (assertion). New bytes added by a length change are zero.
KR_EXPORT void KRDataSetLength(KRMutableDataRef theData, KRIndex length);
KR_EXPORT void KRDataIncreaseLength(KRMutableDataRef theData, KRIndex extraLength);
KR_EXPORT void KRDataAppendBytes(KRMutableDataRef theData, const uint8_t* bytes, KRIndex length);
KR_EXPORT void KRDataReplaceBytes(KRMutableDataRef theData, KRRange range, const uint8_t* newBytes,
                                  KRIndex newLength);
KR_EXPORT void KRDataDeleteBytes(KRMutableDataRef theData, KRRange range);

KR_EXTERN_C_END
