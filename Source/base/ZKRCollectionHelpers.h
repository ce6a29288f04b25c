// ZKRCollectionHelpers.h — small conversions and fills over core sets,
// arrays and dictionaries, and the packing of legacy type and creator codes.
//
// The conversions and the intersection copy the source's values into a buffer
// of 256 entries on the stack, or a heap buffer for more, freed before they
// return. Nothing keeps state; the usual rule of the collections holds (a
// mutable collection belongs to one thread at a time).
#pragma once

#include "Quaybell/base/QBCollectionHelpers.h"

#include "Kelvane/KRArray.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRSet.h"

// A new set of the array's values (empty for NULL).
KRSetRef ZKRSetCreateWithArray(KRAllocatorRef allocator, KRArrayRef array, const KRSetCallBacks* callBacks);
// A new array of the set's values in the set's order (empty for NULL).
KRArrayRef ZKRArrayCreateWithSet(KRAllocatorRef allocator, KRSetRef set, const KRArrayCallBacks* callBacks);
// Whether the sets share a value: the smaller set's values (the first's when
// the counts are equal) are looked up in the other, in order, up to the first
// hit. Empty or NULL sets share nothing.
bool ZKRSetIntersects(KRSetRef a, KRSetRef b) noexcept;

// value under every key of the set: keys already present keep their values
// (Add), or get value (Set).
void ZKRDictionaryAddValueForKeySet(KRMutableDictionaryRef dict, KRSetRef keys, KRTypeRef value);
void ZKRDictionarySetValueForKeySet(KRMutableDictionaryRef dict, KRSetRef keys, KRTypeRef value);
// Every pair of source; keys already present keep their values.
void ZKRDictionaryAddKeysAndValuesFromDictionary(KRMutableDictionaryRef dict, KRDictionaryRef source);
// A new dictionary of exactly the pairs whose value is a string.
KRDictionaryRef ZKRDictionaryCreateCopyOfStringValues(KRAllocatorRef allocator, KRDictionaryRef dict);

// One signed 64-bit number for a file's type code (low 32 bits) and creator
// code (high 32 bits). The code "????" is stored as 0, and 0 reads back as
// "????".
KRNumberRef ZKRNumberCreateWithHFSTypeAndCreatorCodes(OSType type, OSType creator);
// Stores the codes in the out-parameters given; a NULL number leaves them
// unchanged.
void ZKRNumberGetHFSTypeAndCreatorCodes(KRNumberRef number, OSType* type, OSType* creator);
