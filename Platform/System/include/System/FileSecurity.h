// FileSecurity.h — the security of a file-system item: its owner, group,
// permission bits and access list, read from one item and set on others.
//
// Guarantees:
// - Reading and setting act on the item itself: a symbolic link is read and
//   changed as a link, never followed (lstat, lchown).
// - The access list is the item's POSIX access-control list, kept as the
//   bytes of its "system.posix_acl_access" attribute; an item without one
//   reads as an empty list, and an empty list sets nothing.
// - Linux cannot give a symbolic link a mode of its own: setting the mode of
//   a link, which the kernel refuses as not supported, counts as done, and
//   links take no access list.
// - Setting goes owner, then mode, then access list, and stops at the first
//   failure. Results are 0 or the Linux errno value.
#pragma once

#include "Kelvane/KRBase.h"

#include <sys/types.h>

#include <string>

namespace sys::files {

struct FileSecurity {
  uid_t owner = 0;
  gid_t group = 0;
  mode_t mode = 0;          // permission bits (07777)
  std::string accessList;   // empty: none
};

[[nodiscard]] KR_EXPORT int readFileSecurity(const char* path, FileSecurity& out) noexcept;
[[nodiscard]] KR_EXPORT int applyFileSecurity(const char* path, const FileSecurity& security) noexcept;
// The mode of the item itself, a link included (not supported there: done).
[[nodiscard]] KR_EXPORT int setModeWithoutFollowing(const char* path, mode_t mode) noexcept;

}  // namespace sys::files
