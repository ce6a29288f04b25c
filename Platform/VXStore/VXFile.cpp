// Atomic file replacement and the errno translation of the store library.
#include "VXFile.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

namespace vx {

void Descriptor::reset(int fd) {
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
}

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

namespace {

std::string temporaryName(const std::string& name) {
  uint64_t r = 0;
  if (getrandom(&r, sizeof r, 0) != sizeof r) r = (uint64_t(getpid()) << 32) ^ uint64_t(time(nullptr)) ^ uint64_t(clock());
  char suffix[17];
  std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(r));
  return "." + name + ".vxsave-" + suffix;
}

}  // namespace

namespace {

// Writes the pieces into a new file of the folder and gives it a temporary
// name there (in *temp). Unnamed first: an unnamed file, linked in only when
// complete, leaves nothing behind if the process dies. Where the file system
// cannot make one, or it cannot be linked in, a named temporary file.
OSStatus writeTemporary(int folder, const std::string& name, uint32_t mode, std::initializer_list<Piece> pieces,
                        bool unnamed, std::string* temp) {
  temp->clear();
  Descriptor file(unnamed ? openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600) : -1);
  if (unnamed && file.get() < 0) return statusFromErrno(errno);
  for (int attempt = 0; file.get() < 0 && attempt < 16; ++attempt) {
    *temp = temporaryName(name);
    file.reset(openat(folder, temp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (file.get() < 0 && errno != EEXIST) return statusFromErrno(errno);
  }
  if (file.get() < 0) return statusFromErrno(EEXIST);
  bool written = fchmod(file.get(), mode & 07777) == 0;
  for (const Piece& piece : pieces) written = written && writeAll(file.get(), piece.bytes, piece.length);
  if (!written || fsync(file.get()) != 0) return statusFromErrno(errno);
  if (!unnamed) return kVXStoreNoErr;
  std::string self = "/proc/self/fd/" + std::to_string(file.get());
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string candidate = temporaryName(name);
    if (linkat(AT_FDCWD, self.c_str(), folder, candidate.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      *temp = candidate;
      return kVXStoreNoErr;
    }
    if (errno != EEXIST) break;
  }
  return statusFromErrno(errno);
}

}  // namespace

OSStatus replaceFile(const std::string& path, uint32_t mode, std::initializer_list<Piece> pieces) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return kVXStoreErrParam;

  Descriptor folder(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) return statusFromErrno(errno);
  std::string temp;
  OSStatus st = writeTemporary(folder.get(), name, mode, pieces, true, &temp);
  if (st != kVXStoreNoErr && temp.empty()) st = writeTemporary(folder.get(), name, mode, pieces, false, &temp);
  if (st == kVXStoreNoErr && renameat(folder.get(), temp.c_str(), folder.get(), name.c_str()) != 0)
    st = statusFromErrno(errno);
  if (st != kVXStoreNoErr) {
    if (!temp.empty()) unlinkat(folder.get(), temp.c_str(), 0);
    return st;
  }
  fsync(folder.get());  // makes the rename durable
  return kVXStoreNoErr;
}

}  // namespace vx
