// The owner, group, mode and access list of file-system items.
#include "System/FileSecurity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>

namespace sys::files {

namespace {

// Reads and applies the ownership, permission bits and POSIX access list of one path without
// following a final symbolic link. The functions return 0 or an errno value. The access list
// travels as the raw bytes of the extended attribute, so what readFileSecurity fills in can be
// handed unchanged to applyFileSecurity; for a link it is empty.
constexpr const char* kAccessListAttribute = "system.posix_acl_access";

int readAccessList(const char* path, std::string& out) noexcept {
  out.clear();
  // The list can grow between asking its size and reading it, which gives ERANGE; the size is then
  // asked again, four tries in all.
  for (int attempt = 0; attempt < 4; ++attempt) {
    const ssize_t size = ::lgetxattr(path, kAccessListAttribute, nullptr, 0);
    if (size < 0) return (errno == ENODATA || errno == ENOTSUP) ? 0 : errno;
    try {
      out.resize(size_t(size));
    } catch (...) {
      return ENOMEM;
    }
    const ssize_t read = ::lgetxattr(path, kAccessListAttribute, out.data(), out.size());
    if (read >= 0) {
      out.resize(size_t(read));
      return 0;
    }
    if (errno != ERANGE) return (errno == ENODATA || errno == ENOTSUP) ? 0 : errno;
  }
  return ERANGE;
}

}  // namespace

int readFileSecurity(const char* path, FileSecurity& out) noexcept {
  if (!path) return EINVAL;
  struct stat st;
  if (::lstat(path, &st) != 0) return errno;
  out.owner = st.st_uid;
  out.group = st.st_gid;
  out.mode = st.st_mode & 07777;
  if (S_ISLNK(st.st_mode)) {
    out.accessList.clear();
    return 0;
  }
  return readAccessList(path, out.accessList);
}

int setModeWithoutFollowing(const char* path, mode_t mode) noexcept {
  if (!path) return EINVAL;
  if (::fchmodat(AT_FDCWD, path, mode & 07777, AT_SYMLINK_NOFOLLOW) == 0) return 0;
  const int error = errno;
  if (error != EOPNOTSUPP && error != ENOTSUP) return error;
  // Refused as not supported: success only when the item is a link.
  struct stat st;
  if (::lstat(path, &st) != 0) return errno;
  return S_ISLNK(st.st_mode) ? 0 : error;
}

int applyFileSecurity(const char* path, const FileSecurity& security) noexcept {
  if (!path) return EINVAL;
  // Owner first: changing it can clear the set-user-ID and set-group-ID bits, which the mode step
  // then puts back.
  if (::lchown(path, security.owner, security.group) != 0) return errno;
  if (int error = setModeWithoutFollowing(path, security.mode)) return error;
  if (security.accessList.empty()) return 0;
  struct stat st;
  if (::lstat(path, &st) != 0) return errno;
  if (S_ISLNK(st.st_mode)) return 0;
  // Last, because a later change of mode would rewrite the list's mask entry.
  if (::lsetxattr(path, kAccessListAttribute, security.accessList.data(), security.accessList.size(), 0) != 0)
    return errno;
  return 0;
}

}  // namespace sys::files
