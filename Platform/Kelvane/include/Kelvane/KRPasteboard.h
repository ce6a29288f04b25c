// KRPasteboard.h — pasteboards of this process: named holders of items, each
// item a set of (type, data) pairs, that a process hands to a service by name.
//
// What it guarantees:
// - Pasteboards live in the process only (a stand-in of the platform's
//   pasteboard server): a name reaches the pasteboard while any reference to
//   it is alive; a unique pasteboard's name is never reused in the process.
// - A generation begins empty; data set afterwards belongs to it. Items are
//   numbered from 1.
// - Any thread; each pasteboard has its own lock.
#pragma once

#include "Kelvane/KRBase.h"
#include "Kelvane/KRData.h"
#include "Kelvane/KRString.h"

KR_EXTERN_C_BEGIN

typedef struct __KRPasteboard* KRPasteboardRef;
typedef uintptr_t KRPasteboardItemID;

// A new pasteboard with a name of its own (owned), or null.
KR_EXPORT KRPasteboardRef KRPasteboardCreateUnique(void);
// The pasteboard of that name (owned), or null when none lives.
KR_EXPORT KRPasteboardRef KRPasteboardCreateWithName(KRStringRef name);
KR_EXPORT void KRPasteboardRelease(KRPasteboardRef pasteboard);
KR_EXPORT KRStringRef KRPasteboardCopyName(KRPasteboardRef pasteboard);
// Empties the pasteboard for a new generation: 0, or -50 without one.
KR_EXPORT OSStatus KRPasteboardBeginGeneration(KRPasteboardRef pasteboard);
// Puts data under the type on the item (flags: 0): 0, or -50 for a missing
// argument or item 0.
KR_EXPORT OSStatus KRPasteboardSetData(KRPasteboardRef pasteboard, KRPasteboardItemID item, KRStringRef type,
                                       KRDataRef data, uint32_t flags);
// The item's data of the type (owned), or null.
KR_EXPORT KRDataRef KRPasteboardCopyData(KRPasteboardRef pasteboard, KRPasteboardItemID item, KRStringRef type);

KR_EXTERN_C_END
