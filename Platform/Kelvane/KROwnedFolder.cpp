// Folders opened and checked on their descriptors.
#include "Kelvane/KROwnedFolder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace kr {

namespace {

// Makes one folder with exactly the mode. true when made; false with errno
// (EEXIST for an existing item).
bool makeFolder(int at, const std::string& path, mode_t mode) {
  if (::mkdirat(at, path.c_str(), mode) != 0) return false;
  // Only a folder that is still the one made here gets its mode set.
  FileDescriptor fd(::openat(at, path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (fd.get() >= 0 && ::fstat(fd.get(), &st) == 0 && st.st_uid == ::geteuid()) ::fchmod(fd.get(), mode);
  return true;
}

}  // namespace

FileDescriptor openOwnedFolder(int at, const std::string& path, uid_t owner, mode_t mode, bool create,
                               struct stat* seen) noexcept {
  try {
    if (path.empty()) {
      errno = ENOENT;
      return FileDescriptor();
    }
    if (create && owner == ::geteuid()) {
      for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
        if (!makeFolder(at, path.substr(0, slash), 0700) && errno != EEXIST) return FileDescriptor();
      if (!makeFolder(at, path, mode & 07777) && errno != EEXIST) return FileDescriptor();
    }
    FileDescriptor fd(::openat(at, path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) return fd;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return FileDescriptor();
    if (seen) *seen = st;
    if (!S_ISDIR(st.st_mode)) {
      errno = ENOTDIR;
      return FileDescriptor();
    }
    if (st.st_uid != owner || (st.st_mode & 0777 & ~mode) != 0) {
      errno = EPERM;
      return FileDescriptor();
    }
    return fd;
  } catch (...) {
    errno = ENOMEM;
    return FileDescriptor();
  }
}

FileDescriptor openPrivateFolder(const std::string& path, bool create) noexcept {
  return openOwnedFolder(AT_FDCWD, path, ::geteuid(), 0700, create);
}

}  // namespace kr
