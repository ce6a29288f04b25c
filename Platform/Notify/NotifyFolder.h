// NotifyFolder.h — the folders that hold the names' files, and the files.
//
// A NotifyFolder is an open directory, checked once when it is opened; files
// are opened relative to it (never through a path), so a folder that is
// renamed or replaced afterwards is not followed. Thread-safe: a folder is
// immutable once opened.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>

namespace notify {

// The first 64 bytes of a name's file. The generation and the state are
// changed only atomically, through the shared mapping (std::atomic_ref).
struct NotifyRecord {
  uint32_t magic;
  uint32_t version;
  uint64_t generation;  // incremented by each post
  uint64_t state;
  uint8_t poke;  // rewritten (unchanged) by each post, so that inotify reports it
  uint8_t reserved[39];

  static constexpr uint32_t kMagic = 0x544e4251;  // "QBNT"
  static constexpr uint32_t kVersion = 1;

  uint64_t loadGeneration() const noexcept {
    return std::atomic_ref<uint64_t>(const_cast<uint64_t&>(generation)).load(std::memory_order_acquire);
  }
  std::atomic_ref<uint64_t> generationRef() noexcept { return std::atomic_ref<uint64_t>(generation); }
  std::atomic_ref<uint64_t> stateRef() noexcept { return std::atomic_ref<uint64_t>(state); }
};
static_assert(sizeof(NotifyRecord) == 64);

// A name's mapped file. `fd` is kept open (for the poke) only for files the
// process may write; the mapping stays until the process ends.
struct MappedRecord {
  NotifyRecord* record = nullptr;
  int fd = -1;
};

// Where this process keeps and watches its names (see Notify.h).
struct NotifyPlaces {
  std::string own;
  bool ownIsSystem = false;  // root's folder: mode 0755, files 0644
  std::optional<std::string> system;  // watched read-only by users
};
NotifyPlaces notifyPlaces();

class NotifyFolder {
 public:
  // The process's own folder: created (last component only) when missing,
  // refused when it is a symbolic link, not a directory, not owned by the
  // effective user, or writable by group or others. Null when refused; errno
  // says why.
  static std::unique_ptr<NotifyFolder> openOwn(const std::string& path, bool isSystem);
  // The system folder, read-only: owned by root (or this user) and writable
  // by nobody else. Null when missing or refused.
  static std::unique_ptr<NotifyFolder> openSystem(const std::string& path);

  ~NotifyFolder();
  NotifyFolder(const NotifyFolder&) = delete;
  NotifyFolder& operator=(const NotifyFolder&) = delete;

  const std::string& path() const noexcept { return path_; }
  int fd() const noexcept { return fd_; }
  bool writable() const noexcept { return writable_; }

  // Maps the record of `fileName`. In a writable folder a missing file is
  // created (fully written under a temporary name, then linked into place,
  // so no process ever sees a partial record). Refuses anything that is not a
  // regular file of the folder's owner holding a valid record.
  std::optional<MappedRecord> openRecord(const std::string& fileName) const;

 private:
  NotifyFolder(std::string path, int fd, uid_t owner, bool writable, mode_t fileMode);
  std::optional<MappedRecord> mapExisting(const std::string& fileName) const;
  bool create(const std::string& fileName) const;

  std::string path_;
  int fd_;
  uid_t owner_;
  bool writable_;
  mode_t fileMode_;
};

}  // namespace notify
