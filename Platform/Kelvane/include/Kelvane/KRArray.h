// KRArray.h — immutable and mutable ordered arrays of values.
//
// An array holds pointers managed by its callback record: kKRTypeArrayCallBacks
// retains and releases core objects and compares them with KREqual; a NULL
// record (or NULL members) means raw pointers: no retain or release, pointer
// equality, the address as description. The record is copied at creation.
//
// Values keep their order. Indices outside the array and changes to an
// immutable array are programming errors (assertion). Immutable arrays may be
// shared between threads; a mutable array needs external synchronisation.
// Pointers returned by Get functions are borrowed: they stay valid while the
// array holds the value.
//
// Two arrays are equal when they have the same count and their values are
// equal pairwise (the first array's equal callback decides); the hash is the
// count. Descriptions list one value per line, nested collections indented by
// four spaces:
//   (
//       a,
//       b
//   )
// Comparisons and descriptions of nested collections stop at 512 levels:
// deeper collections compare by identity and describe as "…". Destroying a
// deeply nested collection does not recurse.
#pragma once

#include "Kelvane/KRBase.h"

#include <functional>

KR_EXTERN_C_BEGIN

typedef const void* (*KRArrayRetainCallBack)(KRAllocatorRef allocator, const void* value);
typedef void (*KRArrayReleaseCallBack)(KRAllocatorRef allocator, const void* value);
typedef KRStringRef (*KRArrayCopyDescriptionCallBack)(const void* value);
typedef Boolean (*KRArrayEqualCallBack)(const void* value1, const void* value2);

typedef struct {
  KRIndex version;  // 0
  KRArrayRetainCallBack retain;
  KRArrayReleaseCallBack release;
  KRArrayCopyDescriptionCallBack copyDescription;
  KRArrayEqualCallBack equal;
} KRArrayCallBacks;

// Retains with KRRetain, releases with KRRelease, describes with
// KRCopyDescription, compares with KREqual. Values must not be NULL.
KR_EXPORT extern const KRArrayCallBacks kKRTypeArrayCallBacks;

typedef void (*KRArrayApplierFunction)(const void* value, void* context);

KR_EXPORT KRTypeID KRArrayGetTypeID(void);

KR_EXPORT KRArrayRef KRArrayCreate(KRAllocatorRef allocator, const void** values, KRIndex numValues,
                                   const KRArrayCallBacks* callBacks);
// An immutable copy with the same callbacks (an immutable array is retained,
// not copied).
KR_EXPORT KRArrayRef KRArrayCreateCopy(KRAllocatorRef allocator, KRArrayRef theArray);
// capacity is a hint (0: none); at most 65536 values are reserved ahead.
KR_EXPORT KRMutableArrayRef KRArrayCreateMutable(KRAllocatorRef allocator, KRIndex capacity,
                                                 const KRArrayCallBacks* callBacks);
KR_EXPORT KRMutableArrayRef KRArrayCreateMutableCopy(KRAllocatorRef allocator, KRIndex capacity,
                                                     KRArrayRef theArray);

KR_EXPORT KRIndex KRArrayGetCount(KRArrayRef theArray);
KR_EXPORT const void* KRArrayGetValueAtIndex(KRArrayRef theArray, KRIndex idx);
KR_EXPORT void KRArrayGetValues(KRArrayRef theArray, KRRange range, const void** values);
KR_EXPORT Boolean KRArrayContainsValue(KRArrayRef theArray, KRRange range, const void* value);
KR_EXPORT KRIndex KRArrayGetCountOfValue(KRArrayRef theArray, KRRange range, const void* value);
// kKRNotFound when absent.
KR_EXPORT KRIndex KRArrayGetFirstIndexOfValue(KRArrayRef theArray, KRRange range, const void* value);
KR_EXPORT KRIndex KRArrayGetLastIndexOfValue(KRArrayRef theArray, KRRange range, const void* value);
// The applier must not change the array.
KR_EXPORT void KRArrayApplyFunction(KRArrayRef theArray, KRRange range, KRArrayApplierFunction applier,
                                    void* context);
// The range must be sorted by comparator. Answers the first index whose value
// is not less than value: the index of a match when there is one, otherwise
// where value would be inserted (range.location + range.length when it is
// greater than all).
KR_EXPORT KRIndex KRArrayBSearchValues(KRArrayRef theArray, KRRange range, const void* value,
                                       KRComparatorFunction comparator, void* context);

KR_EXPORT void KRArrayAppendValue(KRMutableArrayRef theArray, const void* value);
KR_EXPORT void KRArrayAppendArray(KRMutableArrayRef theArray, KRArrayRef otherArray, KRRange otherRange);
KR_EXPORT void KRArrayInsertValueAtIndex(KRMutableArrayRef theArray, KRIndex idx, const void* value);
// Replaces the value at idx; idx == count appends.
KR_EXPORT void KRArraySetValueAtIndex(KRMutableArrayRef theArray, KRIndex idx, const void* value);
KR_EXPORT void KRArrayRemoveValueAtIndex(KRMutableArrayRef theArray, KRIndex idx);
KR_EXPORT void KRArrayRemoveAllValues(KRMutableArrayRef theArray);
// Replaces the values in range by newCount new values.
KR_EXPORT void KRArrayReplaceValues(KRMutableArrayRef theArray, KRRange range, const void** newValues,
                                    KRIndex newCount);
KR_EXPORT void KRArrayExchangeValuesAtIndices(KRMutableArrayRef theArray, KRIndex idx1, KRIndex idx2);
// A stable sort of the range.
KR_EXPORT void KRArraySortValues(KRMutableArrayRef theArray, KRRange range, KRComparatorFunction comparator,
                                 void* context);

KR_EXTERN_C_END

// Walks over an immutable copy of the array, so the block may change the
// array it walks. The block answers whether to go on.
//
// Calls block(value) for each value in order until it answers false. Answers
// false for a NULL or empty array, otherwise the block's last answer (true
// exactly when every call answered true).
KR_EXPORT bool KRArrayApplyBlock(KRArrayRef theArray, const std::function<bool(const void* value)>& block);
// The same, skipping NULL values and, when typeID is not 0, values of another
// type. Answers true exactly when at least one value was passed to the block
// and every call answered true.
KR_EXPORT bool KRArrayApplyBlock(KRArrayRef theArray, KRTypeID typeID,
                                 const std::function<bool(const void* value)>& block);
