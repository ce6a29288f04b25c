// VXArray.h — arrays of unsigned 32-bit values kept in the store.
//
// An array is named by a 32-bit identifier (a unit of the store's array
// table) and keeps its values in order. It owns nothing that its values name:
// a caller that keeps string identifiers in an array manages their references.
// Indices run from 0 to count - 1; an array holds at most 2^28 values.
#pragma once

#include "VXStore/VXStoreBase.h"

KR_EXTERN_C_BEGIN

// A new array holding count values (values may be NULL when count is 0), or
// 0 with the status.
KR_EXPORT VXArrayID _VXArrayCreate(VXStoreRef store, const uint32_t* values, uint32_t count, OSStatus* outStatus);
// A new empty array with room for capacity values.
KR_EXPORT VXArrayID _VXArrayCreateWithCapacity(VXStoreRef store, uint32_t capacity, OSStatus* outStatus);

// The number of values; 0 for a missing array.
KR_EXPORT uint32_t _VXArrayGetCount(VXStoreRef store, VXArrayID array);
// The value at index; 0 for a missing array or an index out of range.
KR_EXPORT uint32_t _VXArrayGetValueAtIndex(VXStoreRef store, VXArrayID array, uint32_t index);
// Copies the first values (at most capacity) into buffer with one look-up of
// the array, and answers how many the array holds (0 for a missing array), so
// a caller sees when its buffer was too small. No allocation.
KR_EXPORT uint32_t _VXArrayCopyValues(VXStoreRef store, VXArrayID array, uint32_t* buffer, uint32_t capacity);
// The values in place: *outCount little-endian 32-bit values, to be read
// with unaligned-safe loads, without a look-up per value. NULL (and a count
// of 0) for a missing array. Like every pointer into the store it is valid
// until the store next changes.
KR_EXPORT const void* _VXArrayGetValuesNoCopy(VXStoreRef store, VXArrayID array, uint32_t* outCount);
// Calls block with each index and value in order until it stops. The block
// may change the array; the walk then goes on over its current contents.
KR_EXPORT void _VXArrayEnumerateAllValues(VXStoreRef store, VXArrayID array,
                                          VXBlock<void(uint32_t index, uint32_t value, bool* stop)> block);

[[nodiscard]] KR_EXPORT OSStatus _VXArrayAppendValue(VXStoreRef store, VXArrayID array, uint32_t value);
// Inserts before index (index == count appends); kVXStoreErrParam past the end.
[[nodiscard]] KR_EXPORT OSStatus _VXArrayInsertValueAtIndex(VXStoreRef store, VXArrayID array, uint32_t index,
                                                            uint32_t value);
[[nodiscard]] KR_EXPORT OSStatus _VXArrayRemoveValueAtIndex(VXStoreRef store, VXArrayID array, uint32_t index);
// Frees the array.
KR_EXPORT OSStatus _VXArrayDispose(VXStoreRef store, VXArrayID array);

KR_EXTERN_C_END
