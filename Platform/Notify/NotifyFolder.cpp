// The notify folders and the names' record files (see NotifyFolder.h).
#include "NotifyFolder.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace notify {

namespace {

constexpr const char* kSystemFolder = "/run/quaybell-notify";

const char* nonEmpty(const char* variable) {
  const char* v = std::getenv(variable);
  return v && *v ? v : nullptr;
}

// Opens a directory without following a final symbolic link and checks that
// it belongs to one of the allowed owners and that nobody else may write it.
int openCheckedDirectory(const std::string& path, uid_t owner, bool rootAllowed) {
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || !(st.st_uid == owner || (rootAllowed && st.st_uid == 0)) ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    close(fd);
    errno = EPERM;
    return -1;
  }
  return fd;
}

}  // namespace

NotifyPlaces notifyPlaces() {
  NotifyPlaces places;
  const bool root = geteuid() == 0;
  const char* own = nonEmpty("QB_NOTIFY_DIR");
  const char* system = nonEmpty("QB_NOTIFY_SYSTEM_DIR");
  if (own) {
    places.own = own;
    places.ownIsSystem = root;
    if (!root && system) places.system = system;
  } else if (root) {
    places.own = system ? system : kSystemFolder;
    places.ownIsSystem = true;
  } else {
    const char* runtime = nonEmpty("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/') places.own = std::string(runtime) + "/quaybell-notify";
    else places.own = "/tmp/quaybell-notify-" + std::to_string(geteuid());
    places.system = system ? system : kSystemFolder;
  }
  return places;
}

NotifyFolder::NotifyFolder(std::string path, int fd, uid_t owner, bool writable, mode_t fileMode)
    : path_(std::move(path)), fd_(fd), owner_(owner), writable_(writable), fileMode_(fileMode) {}

NotifyFolder::~NotifyFolder() { close(fd_); }

std::unique_ptr<NotifyFolder> NotifyFolder::openOwn(const std::string& path, bool isSystem) {
  const mode_t mode = isSystem ? 0755 : 0700;
  const bool created = mkdir(path.c_str(), mode) == 0;
  if (!created && errno != EEXIST) return nullptr;
  const uid_t self = geteuid();
  int fd = openCheckedDirectory(path, self, false);
  if (fd < 0) return nullptr;
  if (created) fchmod(fd, mode);  // whatever the umask
  return std::unique_ptr<NotifyFolder>(new NotifyFolder(path, fd, self, true, isSystem ? 0644 : 0600));
}

std::unique_ptr<NotifyFolder> NotifyFolder::openSystem(const std::string& path) {
  struct stat st;
  int fd = openCheckedDirectory(path, geteuid(), true);
  if (fd < 0 || fstat(fd, &st) != 0) {
    if (fd >= 0) close(fd);
    return nullptr;
  }
  return std::unique_ptr<NotifyFolder>(new NotifyFolder(path, fd, st.st_uid, false, 0644));
}

std::optional<MappedRecord> NotifyFolder::mapExisting(const std::string& fileName) const {
  const int flags = (writable_ ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  int fd = openat(fd_, fileName.c_str(), flags);
  if (fd < 0) return std::nullopt;
  struct stat st;
  void* map = MAP_FAILED;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == owner_ &&
      st.st_size >= static_cast<off_t>(sizeof(NotifyRecord)))
    map = mmap(nullptr, sizeof(NotifyRecord), PROT_READ | (writable_ ? PROT_WRITE : 0), MAP_SHARED, fd, 0);
  auto* record = static_cast<NotifyRecord*>(map);
  if (map == MAP_FAILED || record->magic != NotifyRecord::kMagic || record->version != NotifyRecord::kVersion) {
    if (map != MAP_FAILED) munmap(map, sizeof(NotifyRecord));
    close(fd);
    errno = EINVAL;
    return std::nullopt;
  }
  if (!writable_) {
    close(fd);
    fd = -1;
  }
  return MappedRecord{record, fd};
}

// The record is written in full under a temporary name (which no encoded
// name can take: those never start with '.') and linked into place; link
// never replaces, so of two processes creating the same name one wins and
// both use its file. The folder holds run-time state only, so nothing is
// synced to disk.
bool NotifyFolder::create(const std::string& fileName) const {
  static std::atomic<unsigned> counter{0};
  const std::string temporary =
      ".tmp-" + std::to_string(getpid()) + "-" + std::to_string(counter.fetch_add(1, std::memory_order_relaxed));
  int fd = openat(fd_, temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, fileMode_);
  if (fd < 0) return false;
  NotifyRecord initial = {};
  initial.magic = NotifyRecord::kMagic;
  initial.version = NotifyRecord::kVersion;
  bool ok = fchmod(fd, fileMode_) == 0 && pwrite(fd, &initial, sizeof initial, 0) == sizeof initial &&
            (linkat(fd_, temporary.c_str(), fd_, fileName.c_str(), 0) == 0 || errno == EEXIST);
  const int saved = errno;
  unlinkat(fd_, temporary.c_str(), 0);
  close(fd);
  errno = saved;
  return ok;
}

std::optional<MappedRecord> NotifyFolder::openRecord(const std::string& fileName) const {
  if (auto mapped = mapExisting(fileName)) return mapped;
  if (errno != ENOENT || !writable_ || !create(fileName)) return std::nullopt;
  return mapExisting(fileName);
}

}  // namespace notify
