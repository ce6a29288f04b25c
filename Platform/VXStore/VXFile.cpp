// Atomic file replacement and the errno translation of the store library.
#include "VXFile.h"

#include "Kelvane/KRFileAtomic.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

namespace vx {

OSStatus statusFromErrno(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return kVXStoreErrFileNotFound;
    case EACCES:
    case EPERM:
      return -54;  // permission denied
    case EROFS:
      return kVXStoreErrReadOnly;
    case ENOSPC:
    case EDQUOT:
      return -34;  // disk full
    case ENOMEM:
    case EFBIG:
    case EMFILE:
    case ENFILE:
      return kVXStoreErrCannotAllocate;
    default:
      return -36;  // I/O error
  }
}

bool writeAll(int fd, const void* bytes, size_t length) {
  const auto* p = static_cast<const unsigned char*>(bytes);
  while (length) {
    ssize_t w = write(fd, p, length > (size_t(1) << 30) ? (size_t(1) << 30) : length);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w, length -= static_cast<size_t>(w);
  }
  return true;
}

OSStatus replaceFile(const std::string& path, uint32_t mode, std::initializer_list<Piece> pieces) {
  size_t slash = path.rfind('/');
  std::string_view name = std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1);
  if (name.empty() || name == "." || name == "..") return kVXStoreErrParam;
  std::vector<std::string_view> parts;
  parts.reserve(pieces.size());
  for (const Piece& piece : pieces) parts.emplace_back(static_cast<const char*>(piece.bytes), piece.length);
  int rc = kr::writeFileAtomically(path, parts, mode);
  return rc == 0 ? kVXStoreNoErr : statusFromErrno(rc);
}

}  // namespace vx
