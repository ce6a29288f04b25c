// Renames with the exclusive and swap flags, over renameat2.
#include "System/FileRename.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>

// Translates the two rename flags to their renameat2 equivalents, accepting one flag or none: both
// together, or any other bit, fail with EINVAL before anything is renamed.
int renamex_np(const char* from, const char* to, unsigned int flags) {
  if (!from || !to) {
    errno = EFAULT;
    return -1;
  }
  unsigned int kernelFlags = 0;
  if (flags == RENAME_SWAP) {
    kernelFlags = RENAME_EXCHANGE;
  } else if (flags == RENAME_EXCL) {
    kernelFlags = RENAME_NOREPLACE;
  } else if (flags != 0) {
    errno = EINVAL;
    return -1;
  }
  return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, kernelFlags);
}
