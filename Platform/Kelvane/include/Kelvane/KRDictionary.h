// KRDictionary.h — immutable and mutable hash maps from keys to values.
//
// Keys and values are pointers managed by callback records:
// kKRTypeDictionaryKeyCallBacks and kKRTypeDictionaryValueCallBacks retain
// and release core objects and compare and hash them with KREqual/KRHash;
// kKRCopyStringDictionaryKeyCallBacks stores a copy of each string key. A NULL
// record (or NULL members) means raw pointers: no retain or release, pointer
// equality and a hash of the address. The records are copied at creation.
//
// Look-up is a hash-table probe: constant time, no allocation. Entries are
// visited (GetKeysAndValues, ApplyFunction, descriptions) in the order their
// keys were first added; removing a key and adding it again puts it last.
// Changes to an immutable dictionary are programming errors (assertion).
// Immutable dictionaries may be shared between threads; a mutable one needs
// external synchronisation. Returned keys and values are borrowed: they stay
// valid while the dictionary holds them.
//
// Two dictionaries are equal when they have the same keys and equal values
// for each (the first dictionary's callbacks decide); the hash is the count.
// Descriptions show one entry per line, nested collections indented by four
// spaces:
//   {
//       key = value;
//   }
// Comparisons and descriptions of nested collections stop at 512 levels (see
// KRArray.h).
#pragma once

#include "Kelvane/KRBase.h"

#include <functional>

KR_EXTERN_C_BEGIN

typedef const void* (*KRDictionaryRetainCallBack)(KRAllocatorRef allocator, const void* value);
typedef void (*KRDictionaryReleaseCallBack)(KRAllocatorRef allocator, const void* value);
typedef KRStringRef (*KRDictionaryCopyDescriptionCallBack)(const void* value);
typedef Boolean (*KRDictionaryEqualCallBack)(const void* value1, const void* value2);
typedef KRHashCode (*KRDictionaryHashCallBack)(const void* value);

typedef struct {
  KRIndex version;  // 0
  KRDictionaryRetainCallBack retain;
  KRDictionaryReleaseCallBack release;
  KRDictionaryCopyDescriptionCallBack copyDescription;
  KRDictionaryEqualCallBack equal;
  KRDictionaryHashCallBack hash;
} KRDictionaryKeyCallBacks;

typedef struct {
  KRIndex version;  // 0
  KRDictionaryRetainCallBack retain;
  KRDictionaryReleaseCallBack release;
  KRDictionaryCopyDescriptionCallBack copyDescription;
  KRDictionaryEqualCallBack equal;
} KRDictionaryValueCallBacks;

// Core-object keys and values (must not be NULL).
KR_EXPORT extern const KRDictionaryKeyCallBacks kKRTypeDictionaryKeyCallBacks;
// As kKRTypeDictionaryKeyCallBacks, but a key is stored as a copy of the
// given string, so that a key changed later by its owner cannot break the table.
KR_EXPORT extern const KRDictionaryKeyCallBacks kKRCopyStringDictionaryKeyCallBacks;
KR_EXPORT extern const KRDictionaryValueCallBacks kKRTypeDictionaryValueCallBacks;

typedef void (*KRDictionaryApplierFunction)(const void* key, const void* value, void* context);

KR_EXPORT KRTypeID KRDictionaryGetTypeID(void);

// A later duplicate key replaces the value of an earlier one.
KR_EXPORT KRDictionaryRef KRDictionaryCreate(KRAllocatorRef allocator, const void** keys, const void** values,
                                             KRIndex numValues, const KRDictionaryKeyCallBacks* keyCallBacks,
                                             const KRDictionaryValueCallBacks* valueCallBacks);
// An immutable copy with the same callbacks (an immutable dictionary is
// retained, not copied).
KR_EXPORT KRDictionaryRef KRDictionaryCreateCopy(KRAllocatorRef allocator, KRDictionaryRef theDict);
// capacity is a hint (0: none); at most 65536 values are reserved ahead.
KR_EXPORT KRMutableDictionaryRef KRDictionaryCreateMutable(KRAllocatorRef allocator, KRIndex capacity,
                                                           const KRDictionaryKeyCallBacks* keyCallBacks,
                                                           const KRDictionaryValueCallBacks* valueCallBacks);
KR_EXPORT KRMutableDictionaryRef KRDictionaryCreateMutableCopy(KRAllocatorRef allocator, KRIndex capacity,
                                                               KRDictionaryRef theDict);

KR_EXPORT KRIndex KRDictionaryGetCount(KRDictionaryRef theDict);
KR_EXPORT Boolean KRDictionaryContainsKey(KRDictionaryRef theDict, const void* key);
KR_EXPORT Boolean KRDictionaryContainsValue(KRDictionaryRef theDict, const void* value);
// NULL when the key is absent (raw-pointer dictionaries may also hold NULL
// values: use KRDictionaryGetValueIfPresent to tell them apart).
KR_EXPORT const void* KRDictionaryGetValue(KRDictionaryRef theDict, const void* key);
KR_EXPORT Boolean KRDictionaryGetValueIfPresent(KRDictionaryRef theDict, const void* key, const void** value);
// Fills keys and values (either may be NULL), each with count entries, in the
// dictionary's order.
KR_EXPORT void KRDictionaryGetKeysAndValues(KRDictionaryRef theDict, const void** keys, const void** values);
// The applier must not change the dictionary (KRDictionaryApplyBlock may).
KR_EXPORT void KRDictionaryApplyFunction(KRDictionaryRef theDict, KRDictionaryApplierFunction applier,
                                         void* context);

// Adds the pair only when the key is absent.
KR_EXPORT void KRDictionaryAddValue(KRMutableDictionaryRef theDict, const void* key, const void* value);
// Adds the pair or replaces the value of a present key (the stored key stays).
KR_EXPORT void KRDictionarySetValue(KRMutableDictionaryRef theDict, const void* key, const void* value);
// Replaces the value only when the key is present.
KR_EXPORT void KRDictionaryReplaceValue(KRMutableDictionaryRef theDict, const void* key, const void* value);
KR_EXPORT void KRDictionaryRemoveValue(KRMutableDictionaryRef theDict, const void* key);
KR_EXPORT void KRDictionaryRemoveAllValues(KRMutableDictionaryRef theDict);

KR_EXTERN_C_END

// Walks over an immutable copy of the dictionary, so the block may change the
// dictionary it walks. Calls block(key, value) for each pair in the copy's
// order, skipping pairs whose value is not of type typeID when typeID is not
// 0, until the block answers false. Answers false for a NULL dictionary, an
// empty block or an empty dictionary; otherwise true exactly when at least
// one pair was passed to the block and every call answered true.
KR_EXPORT bool KRDictionaryApplyBlock(KRDictionaryRef theDict, KRTypeID typeID,
                                      const std::function<bool(const void* key, const void* value)>& block);
// The same with typeID 0.
KR_EXPORT bool KRDictionaryApplyBlock(KRDictionaryRef theDict,
                                      const std::function<bool(const void* key, const void* value)>& block);
