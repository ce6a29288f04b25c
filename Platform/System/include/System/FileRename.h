// FileRename.h — renaming an item with the platform's exclusive and swap
// flags.
//
// Guarantees:
// - Each call is one rename of the kernel (renameat2): RENAME_EXCL never
//   replaces an existing item (EEXIST, and both items stay as they were);
//   RENAME_SWAP exchanges the two items atomically, so that other processes
//   see either the old pair or the new one, never a state in between.
// - Nothing is emulated: a file system that cannot exchange or refuse
//   replacement atomically makes the call fail with the kernel's error
//   (EINVAL, or ENOSYS on a kernel without the call), and nothing moves.
// - Flags other than these two, or both at once, fail with EINVAL.
// - Results follow the platform's call: 0, or -1 with errno set to the
//   Linux errno value (callers translate it where they report it).
#pragma once

#include "Kelvane/KRBase.h"

KR_EXTERN_C_BEGIN

enum : unsigned int {
  RENAME_SWAP = 0x00000002,
  RENAME_EXCL = 0x00000004,
};

KR_EXPORT int renamex_np(const char* from, const char* to, unsigned int flags);

KR_EXTERN_C_END
