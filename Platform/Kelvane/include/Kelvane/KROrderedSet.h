// KROrderedSet.h — immutable and mutable ordered sets: distinct values in a
// chosen order, with constant-time membership.
//
// Values are managed by a set callback record (KRSet.h): kKRTypeSetCallBacks
// for core objects, NULL for raw pointers. Values keep the order in which they
// were added or inserted; indices count from 0. Membership is a hash-table
// probe; removals and insertions before the end take time linear in the count.
// Indices outside the set and changes to an immutable set are programming
// errors (assertion). Immutable ordered sets may be shared between threads; a
// mutable one needs external synchronisation.
//
// Two ordered sets are equal when they hold equal values in the same order;
// the hash is the count. Descriptions look like those of sets.
#pragma once

#include "Kelvane/KRBase.h"
#include "Kelvane/KRSet.h"

KR_EXTERN_C_BEGIN

KR_EXPORT KRTypeID KROrderedSetGetTypeID(void);

// Duplicates are kept once, at the position of the first.
KR_EXPORT KROrderedSetRef KROrderedSetCreate(KRAllocatorRef allocator, const void** values, KRIndex numValues,
                                             const KRSetCallBacks* callBacks);
KR_EXPORT KROrderedSetRef KROrderedSetCreateCopy(KRAllocatorRef allocator, KROrderedSetRef theSet);
// capacity is a hint (0: none); at most 65536 values are reserved ahead.
KR_EXPORT KRMutableOrderedSetRef KROrderedSetCreateMutable(KRAllocatorRef allocator, KRIndex capacity,
                                                           const KRSetCallBacks* callBacks);
KR_EXPORT KRMutableOrderedSetRef KROrderedSetCreateMutableCopy(KRAllocatorRef allocator, KRIndex capacity,
                                                               KROrderedSetRef theSet);

KR_EXPORT KRIndex KROrderedSetGetCount(KROrderedSetRef theSet);
KR_EXPORT Boolean KROrderedSetContainsValue(KROrderedSetRef theSet, const void* value);
KR_EXPORT const void* KROrderedSetGetValueAtIndex(KROrderedSetRef theSet, KRIndex idx);
// kKRNotFound when absent.
KR_EXPORT KRIndex KROrderedSetGetIndexOfValue(KROrderedSetRef theSet, const void* value);
// Fills values with count members, in order.
KR_EXPORT void KROrderedSetGetValues(KROrderedSetRef theSet, const void** values);
// The applier must not change the ordered set.
KR_EXPORT void KROrderedSetApplyFunction(KROrderedSetRef theSet, KRSetApplierFunction applier, void* context);

// Appends the value when no equal member is present.
KR_EXPORT void KROrderedSetAddValue(KRMutableOrderedSetRef theSet, const void* value);
// Inserts the value at idx (0...count) when no equal member is present.
KR_EXPORT void KROrderedSetInsertValueAtIndex(KRMutableOrderedSetRef theSet, KRIndex idx, const void* value);
KR_EXPORT void KROrderedSetRemoveValue(KRMutableOrderedSetRef theSet, const void* value);
KR_EXPORT void KROrderedSetRemoveValueAtIndex(KRMutableOrderedSetRef theSet, KRIndex idx);
KR_EXPORT void KROrderedSetRemoveAllValues(KRMutableOrderedSetRef theSet);

KR_EXTERN_C_END
