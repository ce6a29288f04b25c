// KRSet.h — immutable and mutable hash sets of distinct values.
//
// Values are pointers managed by a callback record: kKRTypeSetCallBacks
// retains and releases core objects and compares and hashes them with
// KREqual/KRHash; a NULL record (or NULL members) means raw pointers: no
// retain or release, pointer equality and a hash of the address. The record
// is copied at creation.
//
// Membership is a hash-table probe: constant time, no allocation. Values are
// visited in the order they were first added. Changes to an immutable set are
// programming errors (assertion). Immutable sets may be shared between
// threads; a mutable one needs external synchronisation. Returned values are
// borrowed: they stay valid while the set holds them.
//
// Two sets are equal when they have the same members (the first set's
// callbacks decide); the hash is the count. Descriptions list one member per
// line between "{(" and ")}", nested collections indented by four spaces;
// nesting is bounded as for arrays (KRArray.h).
#pragma once

#include "Kelvane/KRBase.h"

KR_EXTERN_C_BEGIN

typedef const void* (*KRSetRetainCallBack)(KRAllocatorRef allocator, const void* value);
typedef void (*KRSetReleaseCallBack)(KRAllocatorRef allocator, const void* value);
typedef KRStringRef (*KRSetCopyDescriptionCallBack)(const void* value);
typedef Boolean (*KRSetEqualCallBack)(const void* value1, const void* value2);
typedef KRHashCode (*KRSetHashCallBack)(const void* value);

typedef struct {
  KRIndex version;  // 0
  KRSetRetainCallBack retain;
  KRSetReleaseCallBack release;
  KRSetCopyDescriptionCallBack copyDescription;
  KRSetEqualCallBack equal;
  KRSetHashCallBack hash;
} KRSetCallBacks;

// Core-object members (must not be NULL).
KR_EXPORT extern const KRSetCallBacks kKRTypeSetCallBacks;

typedef void (*KRSetApplierFunction)(const void* value, void* context);

KR_EXPORT KRTypeID KRSetGetTypeID(void);

// Duplicates are kept once (the first one given).
KR_EXPORT KRSetRef KRSetCreate(KRAllocatorRef allocator, const void** values, KRIndex numValues,
                               const KRSetCallBacks* callBacks);
// An immutable copy with the same callbacks (an immutable set is retained,
// not copied).
KR_EXPORT KRSetRef KRSetCreateCopy(KRAllocatorRef allocator, KRSetRef theSet);
// capacity is a hint (0: none); at most 65536 values are reserved ahead.
KR_EXPORT KRMutableSetRef KRSetCreateMutable(KRAllocatorRef allocator, KRIndex capacity,
                                             const KRSetCallBacks* callBacks);
KR_EXPORT KRMutableSetRef KRSetCreateMutableCopy(KRAllocatorRef allocator, KRIndex capacity, KRSetRef theSet);

KR_EXPORT KRIndex KRSetGetCount(KRSetRef theSet);
KR_EXPORT Boolean KRSetContainsValue(KRSetRef theSet, const void* value);
// The member equal to value, or NULL.
KR_EXPORT const void* KRSetGetValue(KRSetRef theSet, const void* value);
KR_EXPORT Boolean KRSetGetValueIfPresent(KRSetRef theSet, const void* candidate, const void** value);
// Fills values with count members, in the set's order.
KR_EXPORT void KRSetGetValues(KRSetRef theSet, const void** values);
// The applier must not change the set.
KR_EXPORT void KRSetApplyFunction(KRSetRef theSet, KRSetApplierFunction applier, void* context);

// Adds the value only when no equal member is present.
KR_EXPORT void KRSetAddValue(KRMutableSetRef theSet, const void* value);
// Replaces an equal member by value only when one is present.
KR_EXPORT void KRSetReplaceValue(KRMutableSetRef theSet, const void* value);
// Replaces an equal member, or adds value.
KR_EXPORT void KRSetSetValue(KRMutableSetRef theSet, const void* value);
KR_EXPORT void KRSetRemoveValue(KRMutableSetRef theSet, const void* value);
KR_EXPORT void KRSetRemoveAllValues(KRMutableSetRef theSet);

KR_EXTERN_C_END
