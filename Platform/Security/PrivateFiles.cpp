// Signature folders, files below a folder, atomic replacement and bounded
// reads.
#include "Security/PrivateFiles.h"

#include "Kelvane/KRFileAtomic.h"
#include "Kelvane/KRFileDescriptor.h"
#include "Kelvane/KRFileRead.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace sec {

namespace {

// Makes every missing folder along an absolute path with the mode given.
bool makeFolders(const std::string& path, mode_t mode) {
  if (path.empty() || path[0] != '/') {
    errno = EINVAL;
    return false;
  }
  // Starting at 1 skips the leading slash, and running up to size() includes the last component:
  // "/a/b" makes "/a" and then "/a/b". EEXIST is accepted because the earlier folders are usually
  // there already.
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i != path.size() && path[i] != '/') continue;
    std::string prefix = path.substr(0, i);
    if (::mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) return false;
  }
  return true;
}

// Gives a descriptor that the caller must close, or -1 with errno set. Only ENOENT leads to
// creation; a link or a plain file at the path stays an error.
int openRealFolder(const std::string& path, bool create, mode_t mode) {
  if (path.empty() || path[0] != '/') {
    errno = EINVAL;
    return -1;
  }
  // O_NOFOLLOW covers the last component only; links earlier in the path are followed.
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT && create) {
    if (!makeFolders(path, mode)) return -1;
    fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  return fd;
}

}  // namespace

// Building the path prefixes can throw, so this noexcept boundary turns an exception into -1 with
// ENOMEM.
int openFolder(const std::string& path, bool create) noexcept {
  try {
    return openRealFolder(path, create, 0755);
  } catch (...) {
    errno = ENOMEM;
    return -1;
  }
}

// The kernel refuses a path that leaves the folder, through ".." or a leading slash, and a
// symbolic link in any component, not just the last.
int openBeneath(int folder, const char* relativePath, int flags) noexcept {
  open_how how = {};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(::syscall(SYS_openat2, folder, relativePath, &how, sizeof how));
}

bool writeFileAtomically(int folder, const char* name, std::span<const uint8_t> bytes, mode_t mode,
                         bool noReplace) noexcept {
  try {
    std::string_view piece(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    int rc = kr::writeFileAtomicallyAt(folder, name ? name : "", {&piece, 1}, mode, noReplace);
    // The Kelvane call returns its error number, which is moved to errno so that callers see the
    // usual convention.
    if (rc != 0) errno = rc;
    return rc == 0;
  } catch (...) {
    errno = ENOMEM;
    return false;
  }
}

// The descriptor stays the caller's to close; none comes with errno set.
std::optional<std::vector<uint8_t>> readDescriptorBounded(int fd, size_t maxSize, struct stat* status) {
  std::vector<uint8_t> bytes;
  if (int rc = kr::readDescriptorBounded(fd, maxSize, bytes, status)) {
    errno = rc;
    return std::nullopt;
  }
  return bytes;
}

std::optional<std::vector<uint8_t>> readFileBounded(int folder, const char* name, size_t maxSize, struct stat* status) {
  // openBeneath would reject an absolute path, so names relative to AT_FDCWD go through plain
  // openat, where only the last component may not be a link. O_NONBLOCK keeps a FIFO under that
  // name from blocking the open.
  kr::FileDescriptor fd(folder == AT_FDCWD ? ::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK)
                                          : openBeneath(folder, name, O_RDONLY | O_NONBLOCK));
  if (fd.get() < 0) return std::nullopt;
  return readDescriptorBounded(fd.get(), maxSize, status);
}

}  // namespace sec
