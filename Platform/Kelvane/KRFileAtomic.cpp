// Atomic replacement of files: temporary file, fsync, rename, fsync of the
// folder.
#include "Kelvane/KRFileAtomic.h"

#include "KRFileErrors.h"
#include "Kelvane/KRData.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

namespace kr {
namespace {

int writeAll(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += n;
    left -= size_t(n);
  }
  return 0;
}

int fsyncFolder(const std::string& folder) {
  int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return errno;
  int rc = ::fsync(dfd) == 0 ? 0 : errno;
  ::close(dfd);
  // Some file systems cannot sync a folder; the rename is still done.
  return rc == EINVAL || rc == EROFS ? 0 : rc;
}

// Fills the open file, gives it its mode and makes its contents durable.
int fillFile(int fd, std::string_view bytes, mode_t mode) {
  if (int rc = writeAll(fd, bytes)) return rc;
  if (::fchmod(fd, mode & 07777) != 0) return errno;
  if (::fsync(fd) != 0) return errno;
  return 0;
}

// A name for the temporary link beside the destination.
std::string temporaryName(const std::string& folder, const std::string& name) {
  return folder + "/." + name + ".XXXXXX";
}

}  // namespace

int writeFileAtomically(const std::string& path, std::string_view bytes, mode_t mode) {
  if (path.empty() || path.find('\0') != std::string::npos) return EINVAL;
  size_t slash = path.rfind('/');
  std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return EISDIR;

  std::string tmp = temporaryName(folder, name);
  // First choice: an unnamed file that gets a name only once it is complete.
  int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd >= 0) {
    int rc = fillFile(fd, bytes, mode);
    if (rc == 0) {
      char procPath[64];
      std::snprintf(procPath, sizeof procPath, "/proc/self/fd/%d", fd);
      // Link it under a fresh hidden name (linkat never replaces a file), then
      // rename that name over the destination.
      for (int attempt = 0; attempt < 16; ++attempt) {
        std::string candidate = tmp;
        if (!mkstemp(candidate.data())) {
          rc = errno;
          break;
        }
        // mkstemp made a placeholder file; the link takes its place.
        ::unlink(candidate.c_str());
        if (::linkat(AT_FDCWD, procPath, AT_FDCWD, candidate.c_str(), AT_SYMLINK_FOLLOW) == 0) {
          tmp = std::move(candidate);
          rc = 0;
          break;
        }
        rc = errno;
        if (rc != EEXIST) break;
      }
    }
    ::close(fd);
    if (rc != 0) return rc;
  } else {
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return errno;
    fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) return errno;
    int rc = fillFile(fd, bytes, mode);
    if (::close(fd) != 0 && rc == 0) rc = errno;
    if (rc != 0) {
      ::unlink(tmp.c_str());
      return rc;
    }
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int rc = errno;
    ::unlink(tmp.c_str());
    return rc;
  }
  return fsyncFolder(folder);
}

}  // namespace kr

Boolean _KRDataWriteToURLAtomically(KRDataRef data, KRURLRef url, uint16_t mode, KRErrorRef* error) {
  if (error) *error = nullptr;
  std::string path;
  int rc = !data ? EINVAL : kr::files::filePath(url, path);
  if (rc == 0) {
    std::string_view bytes(reinterpret_cast<const char*>(KRDataGetBytePtr(data)), size_t(KRDataGetLength(data)));
    rc = kr::writeFileAtomically(path, bytes, mode);
  }
  if (rc == 0) return TRUE;
  kr::files::setPOSIXError(error, rc, url, true);
  return FALSE;
}
