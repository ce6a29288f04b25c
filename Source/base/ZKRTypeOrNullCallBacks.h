// ZKRTypeOrNullCallBacks.h — collection callbacks that let dictionaries and
// arrays hold NULL among their core-object values.
//
// NULL is kept as NULL (no retain or release), described as "(null)", and
// equal only to NULL; other values behave as with the standard core-object
// callbacks. The records have version 0 and keep no state.
#pragma once

#include "Kelvane/KRArray.h"
#include "Kelvane/KRDictionary.h"

const void* _ZKRRetainIfNotNull(KRAllocatorRef allocator, const void* value) noexcept;
void _ZKRReleaseIfNotNull(KRAllocatorRef allocator, const void* value) noexcept;
// An owned description: "(null)" for NULL.
KRStringRef _ZKRCopyDescriptionIfNotNull(const void* value);
Boolean _ZKREqualEvenIfNull(const void* a, const void* b) noexcept;

extern const KRDictionaryValueCallBacks _kZKRTypeOrNullDictionaryValueCallBacks;
extern const KRArrayCallBacks _kZKRTypeOrNullArrayCallBacks;
