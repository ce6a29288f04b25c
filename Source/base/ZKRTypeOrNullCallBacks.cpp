// ZKRTypeOrNullCallBacks.cpp — null-tolerant collection callbacks.
#include "base/ZKRTypeOrNullCallBacks.h"

#include "Kelvane/KRString.h"

// Guards each collection callback against NULL before it reaches the core-object calls, then
// gathers the guarded functions into the two records at the end. Retain and release skip NULL
// alike, so reference counts stay balanced.
const void* _ZKRRetainIfNotNull(KRAllocatorRef, const void* value) noexcept {
  return value ? KRRetain(value) : nullptr;
}

void _ZKRReleaseIfNotNull(KRAllocatorRef, const void* value) noexcept {
  if (value) KRRelease(value);
}

KRStringRef _ZKRCopyDescriptionIfNotNull(const void* value) {
  // The constant is retained because the caller releases either description.
  return value ? KRCopyDescription(value) : static_cast<KRStringRef>(KRRetain(KRSTR("(null)")));
}

Boolean _ZKREqualEvenIfNull(const void* a, const void* b) noexcept {
  // With at least one side null, the pointers match only if both are; KREqual never sees a null.
  if (!a || !b) return a == b ? TRUE : FALSE;
  return KREqual(a, b);
}

const KRDictionaryValueCallBacks _kZKRTypeOrNullDictionaryValueCallBacks = {
    0, _ZKRRetainIfNotNull, _ZKRReleaseIfNotNull, _ZKRCopyDescriptionIfNotNull, _ZKREqualEvenIfNull};
const KRArrayCallBacks _kZKRTypeOrNullArrayCallBacks = {
    0, _ZKRRetainIfNotNull, _ZKRReleaseIfNotNull, _ZKRCopyDescriptionIfNotNull, _ZKREqualEvenIfNull};
