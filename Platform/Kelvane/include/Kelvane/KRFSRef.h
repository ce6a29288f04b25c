// KRFSRef.h — legacy file references: 80 opaque bytes that name one item
// for the process that made them.
//
// What a reference guarantees:
// - It holds the item's device, inode and creation time (the birth time where
//   the file system records one), a tag of the process that made it and the
//   index of the item's path in that process's table of converted paths. It
//   holds no pointer, so a reference copied anywhere is harmless data.
// - Converting it back answers a file URL of the recorded path only when the
//   reference was made by this process, its index names a recorded path, and
//   that path still names the same item (device, inode and creation time,
//   the last component not followed). A reference of another process, or of
//   an item that was removed, renamed or replaced since, converts to nothing.
// - The table keeps each converted path once, for the life of the process; it
//   grows with the number of distinct items converted.
// - Every function is thread-safe.
#pragma once

#include "Kelvane/KRBase.h"

#include <cstdint>

KR_EXTERN_C_BEGIN

typedef struct FSRef {
  uint8_t hidden[80];
} FSRef;

// A reference of the item at the file URL (its last component not followed),
// stored in *fsRef when fsRef is not NULL; false for a URL that is no local
// file URL or an item that does not exist.
KR_EXPORT Boolean KRURLGetFSRef(KRURLRef url, FSRef* fsRef);

// A file URL (owned) of the item the reference names, or NULL (see above).
KR_EXPORT KRURLRef _KRURLCreateFileReferenceURLFromFSRef(KRAllocatorRef allocator, const FSRef* fsRef);

KR_EXTERN_C_END
