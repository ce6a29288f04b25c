// Atomic replacement of files: temporary file, fsync, rename, fsync of the
// folder; and the removal of temporary files that dead writers left.
#include "Kelvane/KRFileAtomic.h"

#include "KRFileErrors.h"
#include "Kelvane/KRData.h"
#include "Kelvane/KRFileDescriptor.h"
#include "Kelvane/KRHex.h"
#include "Kelvane/KRRandom.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

namespace kr {
namespace {

int writeAll(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left > (size_t(1) << 30) ? (size_t(1) << 30) : left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += n;
    left -= size_t(n);
  }
  return 0;
}

// Temporary names are ".<name>.<16 lower-case hex digits>" (8 random bytes).
constexpr size_t kTemporaryRandomBytes = 8;

// A fresh hidden name beside the destination.
std::string temporaryName(std::string_view name) {
  // Names only need to differ; without randomness the time will do, since
  // creation retries on a clash.
  uint8_t r[kTemporaryRandomBytes];
  if (randomBytes(r) != 0) {
    uint64_t t = (uint64_t(getpid()) << 32) ^ uint64_t(time(nullptr)) ^ uint64_t(clock());
    for (uint8_t& b : r) {
      b = uint8_t(t);
      t >>= 8;
    }
  }
  std::string temp = ".";
  temp.append(name).append(".");
  appendHex(temp, r);
  return temp;
}

// Gives the open file its mode, fills it with the pieces and, when asked,
// makes its contents durable.
int fillFile(int fd, std::span<const std::string_view> pieces, mode_t mode, Durability durability) {
  if (::fchmod(fd, mode & 07777) != 0) return errno;
  for (std::string_view piece : pieces)
    if (int rc = writeAll(fd, piece)) return rc;
  if (durability == Durability::synced && ::fsync(fd) != 0) return errno;
  return 0;
}

// Writes the pieces into an unnamed file of the folder and links it in under
// a fresh temporary name (in temp). An unnamed file leaves nothing behind if
// the process dies before it is complete.
int writeUnnamed(int folder, std::string_view name, std::span<const std::string_view> pieces, mode_t mode,
                 Durability durability, std::string& temp) {
  FileDescriptor file(::openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  if (file.get() < 0) return errno;
  if (int rc = fillFile(file.get(), pieces, mode, durability)) return rc;
  char self[64];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", file.get());
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string candidate = temporaryName(name);
    if (::linkat(AT_FDCWD, self, folder, candidate.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      temp = std::move(candidate);
      return 0;
    }
    if (errno != EEXIST) break;
  }
  return errno;
}

// The same with a named temporary file (in temp), removed on failure.
int writeNamed(int folder, std::string_view name, std::span<const std::string_view> pieces, mode_t mode,
               Durability durability, std::string& temp) {
  int fd = -1;
  for (int attempt = 0; fd < 0 && attempt < 16; ++attempt) {
    temp = temporaryName(name);
    fd = ::openat(folder, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    int rc = errno;
    temp.clear();
    return rc;
  }
  int rc = fillFile(fd, pieces, mode, durability);
  if (::close(fd) != 0 && rc == 0) rc = errno;
  if (rc != 0) {
    ::unlinkat(folder, temp.c_str(), 0);
    temp.clear();
  }
  return rc;
}

// Makes a rename in the folder durable. Some file systems cannot sync a
// folder; the rename is still done.
int syncFolder(int folder) {
  FileDescriptor current(folder == AT_FDCWD ? ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1);
  if (folder == AT_FDCWD && current.get() < 0) return errno;
  if (::fsync(folder == AT_FDCWD ? current.get() : folder) == 0) return 0;
  return errno == EINVAL || errno == EROFS ? 0 : errno;
}

}  // namespace

int writeFileAtomicallyAt(int folder, std::string_view name, std::span<const std::string_view> pieces, mode_t mode,
                          bool noReplace, Durability durability) {
  if (name.empty() || name == "." || name == ".." || name.find_first_of(std::string_view("/\0", 2)) != name.npos)
    return EINVAL;
  std::string temp, target(name);
  // An unnamed file first; where the file system cannot make one, or it
  // cannot be linked in, a named temporary file.
  int rc = writeUnnamed(folder, name, pieces, mode, durability, temp);
  if (rc != 0 && temp.empty()) rc = writeNamed(folder, name, pieces, mode, durability, temp);
  if (rc != 0) return rc;
  int renamed = noReplace ? ::renameat2(folder, temp.c_str(), folder, target.c_str(), RENAME_NOREPLACE)
                          : ::renameat(folder, temp.c_str(), folder, target.c_str());
  if (renamed != 0) {
    rc = errno;
    ::unlinkat(folder, temp.c_str(), 0);
    return rc;
  }
  return durability == Durability::synced ? syncFolder(folder) : 0;
}

bool isTemporaryNameFor(std::string_view name, std::string_view candidate) noexcept {
  constexpr size_t digits = 2 * kTemporaryRandomBytes;
  if (name.empty() || candidate.size() != name.size() + 2 + digits || candidate[0] != '.' ||
      candidate.substr(1, name.size()) != name || candidate[1 + name.size()] != '.')
    return false;
  for (char c : candidate.substr(candidate.size() - digits))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

int removeLeftoverTemporaryFiles(int folder, std::string_view name) noexcept {
  // A descriptor of its own for the listing, which closing the listing closes.
  FileDescriptor own(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  DIR* listing = own.get() >= 0 ? ::fdopendir(own.get()) : nullptr;
  if (!listing) return -1;
  own.release();
  int removed = 0;
  while (const dirent* entry = ::readdir(listing)) {
    if (!isTemporaryNameFor(name, entry->d_name)) continue;
    // Only what the writer makes: a regular file, never a link or a folder.
    struct stat st;
    if (::fstatat(folder, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        ::unlinkat(folder, entry->d_name, 0) == 0)
      ++removed;
  }
  ::closedir(listing);
  return removed;
}

int writeFileAtomically(const std::string& path, std::string_view bytes, mode_t mode) {
  return writeFileAtomically(path, {&bytes, 1}, mode);
}

int writeFileAtomically(const std::string& path, std::span<const std::string_view> pieces, mode_t mode) {
  if (path.empty() || path.find('\0') != std::string::npos) return EINVAL;
  size_t slash = path.rfind('/');
  std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return EISDIR;
  FileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return errno;
  return writeFileAtomicallyAt(dir.get(), name, pieces, mode);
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
