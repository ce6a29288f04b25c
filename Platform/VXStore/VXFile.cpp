// Atomic file replacement, reading a store file into sealed memory, and the
// errno translation of the store library.
#include "VXFile.h"

#include "Kelvane/KRFileAtomic.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

namespace {

// Writes all bytes through write(p, n, done), which writes up to n bytes of p
// once done have been written; false with errno on failure.
template <class WriteOnce>
bool writeAllWith(const void* bytes, size_t length, WriteOnce write) {
  const auto* p = static_cast<const unsigned char*>(bytes);
  size_t done = 0;
  while (done < length) {
    const size_t left = length - done;
    ssize_t w = write(p + done, left > (size_t(1) << 30) ? (size_t(1) << 30) : left, done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

bool writeAll(int fd, const void* bytes, size_t length) {
  return writeAllWith(bytes, length, [fd](const void* p, size_t n, size_t) { return write(fd, p, n); });
}

bool pwriteAll(int fd, const void* bytes, size_t length, off_t at) {
  return writeAllWith(bytes, length,
                      [fd, at](const void* p, size_t n, size_t done) { return pwrite(fd, p, n, at + off_t(done)); });
}

Descriptor openRegularFile(const char* path, size_t* size, OSStatus* status) {
  Descriptor file(open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY));
  if (file.get() < 0) {
    // A link (not followed) and a socket (which cannot be opened) are no
    // store files either.
    *status = errno == ELOOP || errno == ENXIO ? kVXStoreErrBadFormat : statusFromErrno(errno);
    return Descriptor();
  }
  struct stat info;
  if (fstat(file.get(), &info) != 0) {
    *status = statusFromErrno(errno);
    return Descriptor();
  }
  if (!S_ISREG(info.st_mode)) {
    *status = kVXStoreErrBadFormat;
    return Descriptor();
  }
  *size = static_cast<size_t>(info.st_size);
  *status = kVXStoreNoErr;
  return file;
}

Descriptor sealedCopy(int fd, size_t size, size_t* copied, OSStatus* status) {
  auto fail = [status](int error) {
    *status = statusFromErrno(error);
    return Descriptor();
  };
  Descriptor memfd(memfd_create("VXStore", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (memfd.get() < 0) return fail(errno);
  // Through a buffer of 1 MiB: as fast here as a copy inside the kernel or
  // straight into the memfd's mapped pages, and it works for every file.
  std::vector<uint8_t> buffer(std::min(size, size_t(1) << 20));
  size_t done = 0;
  while (done < size) {
    ssize_t n = pread(fd, buffer.data(), std::min(buffer.size(), size - done), off_t(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno);
    if (n == 0) break;  // a file cut short while it was read: the copy is what there was
    if (!writeAll(memfd.get(), buffer.data(), size_t(n))) return fail(errno);
    done += size_t(n);
  }
  if (fcntl(memfd.get(), F_ADD_SEALS, kReadOnlySeals) != 0) return fail(errno);
  *copied = done;
  *status = kVXStoreNoErr;
  return memfd;
}

OSStatus replaceFile(const std::string& path, uint32_t mode, std::initializer_list<Piece> pieces) {
  size_t slash = path.rfind('/');
  std::string_view name = std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1);
  if (name.empty() || name == "." || name == "..") {
    errno = EINVAL;
    return kVXStoreErrParam;
  }
  std::vector<std::string_view> parts;
  parts.reserve(pieces.size());
  for (const Piece& piece : pieces) parts.emplace_back(static_cast<const char*>(piece.bytes), piece.length);
  int rc = kr::writeFileAtomically(path, parts, mode);
  if (rc == 0) return kVXStoreNoErr;
  errno = rc;  // the cause, for callers that report it
  return statusFromErrno(rc);
}

}  // namespace vx
