// The notify folders and the names' record files (see NotifyFolder.h).
#include "NotifyFolder.h"

#include "Kelvane/KRFileAtomic.h"
#include "Kelvane/KRFileRead.h"
#include "Notify/NotifyMessage.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace notify {

namespace {

// Opens the process's own notify folder and the read-only system one, and hands out their record
// and message files. Folder objects come only from openOwn and openSystem, which check the
// directory before wrapping its descriptor; nearly all later file access goes through that
// descriptor, not the path, so it stays in the checked directory even if the path is replaced. The
// device and inode taken at opening let isCurrent notice such a replacement. Record files appear
// complete under their names, and message files are found again by the sequence number in their
// names.
FileIdentity identityOf(const struct stat& st) { return {st.st_dev, st.st_ino}; }

// Opens a directory without following a final symbolic link and checks that
// it belongs to one of the allowed owners and that nobody else may write it.
int openCheckedDirectory(const std::string& path, uid_t owner, bool rootAllowed, struct stat& st) {
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  // The caller reuses the filled `st` for identity, owner and mode, so these describe the very
  // directory that was opened, not whatever the path names later.
  if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || !(st.st_uid == owner || (rootAllowed && st.st_uid == 0)) ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    close(fd);
    // Set after close, which may change errno itself.
    errno = EPERM;
    return -1;
  }
  return fd;
}

// Makes the missing folders between `base` and `path` (mode 0700, as the XDG
// folders of a home are made); nothing when `path` does not lie below `base`.
void makeParents(const std::string& path, const std::string& base) {
  // The second test stops a mere common prefix: base "/home/u" matches the start of
  // "/home/user/x", but the next character is 's', not '/'.
  if (path.compare(0, base.size(), base) != 0 || (base != "/" && path[base.size()] != '/')) return;
  // Base "/run/u" and path "/run/u/a/b" make only "/run/u/a"; the last folder is left to the
  // caller. Results are ignored, since an existing folder is the usual case and a real failure
  // shows when the caller makes the last one.
  for (size_t slash = path.find('/', base.size() + 1); slash != std::string::npos; slash = path.find('/', slash + 1))
    mkdir(path.substr(0, slash).c_str(), 0700);
}

}  // namespace

NotifyFolder::NotifyFolder(std::string path, int fd, FileIdentity identity, uid_t owner, bool writable,
                           mode_t fileMode)
    : path_(std::move(path)), fd_(fd), identity_(identity), owner_(owner), writable_(writable), fileMode_(fileMode) {}

NotifyFolder::~NotifyFolder() { close(fd_); }

std::unique_ptr<NotifyFolder> NotifyFolder::openOwn(const NotifyPlaces& places, bool create) {
  const std::string& path = places.own;
  if (path.empty()) {
    errno = ENOENT;
    return nullptr;
  }
  const mode_t mode = places.ownIsSystem ? 0755 : 0700;
  bool created = false;
  if (create) {
    if (!places.madeBelow.empty()) makeParents(path, places.madeBelow);
    created = mkdir(path.c_str(), mode) == 0;
    // EEXIST goes on: a folder that was already there must pass the same checks below as a new
    // one.
    if (!created && errno != EEXIST) return nullptr;
  }
  const uid_t self = geteuid();
  struct stat st;
  int fd = openCheckedDirectory(path, self, false, st);
  if (fd < 0) return nullptr;
  // The mode is also written into `st`, which was filled before fchmod and is tested next.
  if (created && fchmod(fd, mode) == 0) st.st_mode = S_IFDIR | mode;  // whatever the umask
  // The mask covers the set-id and sticky bits too, so 01700 is refused as well as 0755.
  if (!places.madeBelow.empty() && (st.st_mode & 07777) != 0700) {
    close(fd);
    errno = EPERM;
    return nullptr;
  }
  const mode_t fileMode = places.ownIsSystem ? 0644 : 0600;
  // From here the object owns fd, so the failure return below must not close it.
  std::unique_ptr<NotifyFolder> folder(new NotifyFolder(path, fd, identityOf(st), self, true, fileMode));
  folder->posted_.reset(openat(fd, kPostedFile, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, fileMode));
  struct stat posted;
  if (folder->posted_.get() < 0 || fstat(folder->posted_.get(), &posted) != 0 || !S_ISREG(posted.st_mode) ||
      posted.st_uid != self) {
    errno = EPERM;
    return nullptr;
  }
  return folder;
}

std::unique_ptr<NotifyFolder> NotifyFolder::openSystem(const std::string& path) {
  struct stat st;
  int fd = openCheckedDirectory(path, geteuid(), true, st);
  if (fd < 0) return nullptr;
  // Keeps the owner actually found, root or this user; open() then accepts only that owner's
  // files. Not being writable, openRecord creates nothing here.
  return std::unique_ptr<NotifyFolder>(new NotifyFolder(path, fd, identityOf(st), st.st_uid, false, 0644));
}

bool NotifyFolder::isCurrent() const noexcept {
  struct stat st;
  // Comparing inodes is sound because fd_ holds the old directory open, so its inode number cannot
  // be given to a new one. lstat makes a symbolic link at the path count as a replacement.
  return lstat(path_.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && identityOf(st) == identity_;
}

namespace {

bool linked(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && st.st_nlink > 0;
}

}  // namespace

bool NotifyFolder::stillLinked() const noexcept { return linked(fd_); }
bool NotifyFolder::postedLinked() const noexcept { return linked(posted_.get()); }

bool NotifyFolder::signalPost() const noexcept {
  static const uint8_t byte = 0;
  // A real write is needed because inotify does not report changes made through a mapping. Writing
  // at offset 0 each time keeps posts from growing the file.
  return pwrite(posted_.get(), &byte, 1, 0) == 1;
}

std::optional<RecordFile> NotifyFolder::open(const std::string& fileName) const {
  const int flags = (writable_ ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  kr::FileDescriptor fd(openat(fd_, fileName.c_str(), flags));
  if (fd.get() < 0) return std::nullopt;
  struct stat st;
  // The size is checked because touching a mapped page past a file's end raises SIGBUS.
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != owner_ ||
      st.st_size < static_cast<off_t>(sizeof(NotifyRecord))) {
    errno = EINVAL;
    return std::nullopt;
  }
  return RecordFile{std::move(fd), identityOf(st)};
}

// The record is written in full under a temporary name (which no encoded
// name can take: those never start with '.') and linked into place; link
// never replaces, so of two processes creating the same name one wins and
// both use its file. The folder holds run-time state only, so nothing is
// synced to disk.
bool NotifyFolder::create(const std::string& fileName, uint64_t generation, uint64_t state) const {
  static std::atomic<unsigned> counter{0};
  // The process id separates processes and the counter separates threads and calls.
  const std::string temporary =
      ".tmp-" + std::to_string(getpid()) + "-" + std::to_string(counter.fetch_add(1, std::memory_order_relaxed));
  kr::FileDescriptor fd(
      openat(fd_, temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, fileMode_));
  if (fd.get() < 0) return false;
  NotifyRecord initial = {};
  initial.magic = NotifyRecord::kMagic;
  initial.version = NotifyRecord::kVersion;
  initial.generation = generation;
  initial.state = state;
  // Linking comes last, so no reader can open a half-written record. EEXIST counts as success:
  // another creator won, and the caller opens that file.
  bool ok = fchmod(fd.get(), fileMode_) == 0 && pwrite(fd.get(), &initial, sizeof initial, 0) == sizeof initial &&
            (linkat(fd_, temporary.c_str(), fd_, fileName.c_str(), 0) == 0 || errno == EEXIST);
  const int saved = errno;
  unlinkat(fd_, temporary.c_str(), 0);
  errno = saved;
  return ok;
}

std::optional<RecordFile> NotifyFolder::openRecord(const std::string& fileName, uint64_t generation,
                                                   uint64_t state) const {
  std::optional<RecordFile> file = open(fileName);
  // Only a missing file is created; one that open() refused leaves EINVAL and is not replaced.
  // `generation` and `state` therefore matter only to the creator that wins.
  if (!file && errno == ENOENT && writable_ && create(fileName, generation, state)) file = open(fileName);
  if (!file) return std::nullopt;
  NotifyRecord header;
  if (pread(file->fd.get(), &header, sizeof header, 0) != static_cast<ssize_t>(sizeof header) ||
      header.magic != NotifyRecord::kMagic || header.version != NotifyRecord::kVersion) {
    errno = EINVAL;
    return std::nullopt;
  }
  return file;
}

// ---- Message files ---------------------------------------------------------------

int NotifyFolder::writeMessage(uint64_t sequence, std::span<const std::string_view> pieces) const {
  return kr::writeFileAtomicallyAt(fd_, messageFileName(sequence), pieces, fileMode_, false, kr::Durability::none);
}

void NotifyFolder::removeMessage(uint64_t sequence) const { unlinkat(fd_, messageFileName(sequence).c_str(), 0); }

template <class Visit>
void NotifyFolder::forEachMessage(Visit visit) const {
  // Opening "." gives each scan its own read position, which a dup of fd_ would share, and a
  // descriptor closedir may close.
  DIR* dir = fdopendir(openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') continue;
    std::optional<uint64_t> sequence = messageSequence(entry->d_name);
    if (sequence && !visit(*sequence, entry->d_name)) break;
  }
  closedir(dir);
}

void NotifyFolder::sweepMessages(uint64_t newest, uint64_t kept, int64_t lifetime) const {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  forEachMessage([&](uint64_t sequence, const char* name) {
    struct stat st;
    const bool old = fstatat(fd_, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_mtim.tv_sec + lifetime < now.tv_sec;
    // With newest 100 and kept 10, message 90 goes and 91 stays. The first comparison keeps the
    // unsigned subtraction from wrapping for messages numbered past `newest`; those go only by
    // age.
    if (old || (sequence <= newest && newest - sequence >= kept)) unlinkat(fd_, name, 0);
    return true;
  });
}

std::vector<uint64_t> NotifyFolder::messageSequences() const {
  std::vector<uint64_t> sequences;
  forEachMessage([&](uint64_t sequence, const char*) {
    sequences.push_back(sequence);
    return true;
  });
  // readdir returns entries in no set order.
  std::sort(sequences.begin(), sequences.end());
  return sequences;
}

std::optional<std::string> NotifyFolder::readMessageFile(uint64_t sequence, std::string& why) const {
  kr::FileDescriptor fd(openat(fd_, messageFileName(sequence).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    // An empty reason marks a file that is simply gone, as after a sweep, apart from one that was
    // refused.
    why = errno == ENOENT ? "" : errno == ELOOP ? "a symbolic link" : std::strerror(errno);
    return std::nullopt;
  }
  struct stat st;
  if (fstat(fd.get(), &st) == 0 && st.st_uid != owner_) {
    why = "not the folder owner's";
    return std::nullopt;
  }
  std::string bytes;
  if (int rc = kr::readDescriptorBounded(fd.get(), kMessageMaxSize, bytes)) {
    why = rc == EFBIG ? "longer than any message" : rc == EINVAL ? "not a regular file" : std::strerror(rc);
    return std::nullopt;
  }
  return bytes;
}

}  // namespace notify
