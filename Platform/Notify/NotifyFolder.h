// NotifyFolder.h — the folders that hold the names' files, and the files.
//
// Guarantees:
// - A NotifyFolder is an open directory, checked once when it is opened.
//   Files are opened relative to it (never through a path), so a folder that
//   is renamed or replaced afterwards is not followed; isCurrent() tells
//   whether the path still names the folder that was opened.
// - A record file is used only when it is a regular file of the folder's
//   owner, at least one record long; openRecord also checks the record's
//   magic and version. Nothing is ever written through a link.
// - A writable folder holds one more file, ".posted", kept open: every post
//   into the folder writes one byte to it, which inotify reports to every
//   watcher of the folder. No encoded name starts with '.', so no name can
//   take it.
// - Message files (NotifyMessage.h) are written whole under a temporary name
//   and renamed into place, never synced to disk; one is read only when it is
//   a regular file of the folder's owner no larger than a full message, and
//   never through a link.
// - Thread-safe: a folder is immutable once opened.
#pragma once

#include "Kelvane/KRFileDescriptor.h"
#include "NotifyPlaces.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace notify {

// The first 64 bytes of a name's file. The generation and the state are
// changed only atomically, through the shared mapping (std::atomic_ref).
struct NotifyRecord {
  uint32_t magic;
  uint32_t version;
  uint64_t generation;  // incremented by each post
  uint64_t state;
  uint8_t reserved[40];

  static constexpr uint32_t kMagic = 0x544e4251;  // "QBNT"
  static constexpr uint32_t kVersion = 1;

  uint64_t loadGeneration() const noexcept {
    return std::atomic_ref<uint64_t>(const_cast<uint64_t&>(generation)).load(std::memory_order_acquire);
  }
  uint64_t loadState() const noexcept {
    return std::atomic_ref<uint64_t>(const_cast<uint64_t&>(state)).load(std::memory_order_acquire);
  }
  std::atomic_ref<uint64_t> generationRef() noexcept { return std::atomic_ref<uint64_t>(generation); }
  std::atomic_ref<uint64_t> stateRef() noexcept { return std::atomic_ref<uint64_t>(state); }
};
static_assert(sizeof(NotifyRecord) == 64);

// Which file: two descriptors name the same file when these agree. A folder
// or file that this process holds open keeps its inode number, so no later
// file can take it meanwhile.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

// A checked record file, open for as long as its holder needs it.
struct RecordFile {
  kr::FileDescriptor fd;
  FileIdentity identity;
};

class NotifyFolder {
 public:
  static constexpr const char* kPostedFile = ".posted";
  // The record whose generation numbers the folder's message files.
  static constexpr const char* kMessageCounterFile = ".messages";

  // The process's own folder. With `create`, a missing folder is made (with
  // its missing parents for a folder in the home, else the last component
  // only). Refused when it is a symbolic link, not a directory, not owned by
  // the effective user, or writable by group or others (in the home: unless
  // its mode is exactly 0700). Null when missing or refused; errno says why.
  static std::unique_ptr<NotifyFolder> openOwn(const NotifyPlaces& places, bool create);
  // The system folder, read-only: owned by root (or this user) and writable
  // by nobody else. Null when missing or refused.
  static std::unique_ptr<NotifyFolder> openSystem(const std::string& path);

  ~NotifyFolder();
  NotifyFolder(const NotifyFolder&) = delete;
  NotifyFolder& operator=(const NotifyFolder&) = delete;

  const std::string& path() const noexcept { return path_; }
  int fd() const noexcept { return fd_; }
  uid_t owner() const noexcept { return owner_; }
  // Whether the path still names this folder (it was not removed, renamed or
  // replaced since it was opened).
  bool isCurrent() const noexcept;
  // Whether the folder is still linked; false once it was removed. One fstat
  // of the folder, no path (a stat of the posted file would make each later
  // write of it update the file's times on disk).
  bool stillLinked() const noexcept;
  // Whether the posted file is still linked in the folder.
  bool postedLinked() const noexcept;
  // Tells the folder's watchers that a name was posted: writes the posted
  // file (a write, unlike a store through a mapping, is seen by inotify).
  [[nodiscard]] bool signalPost() const noexcept;

  // The file of `fileName` as it is: opened for writing in a writable folder,
  // else read-only. None when it is missing or refused; errno says why.
  std::optional<RecordFile> open(const std::string& fileName) const;
  // The file of `fileName` holding a valid record. In a writable folder a
  // missing file is created holding `generation` and `state` (fully written
  // under a temporary name, then linked into place, so no process ever sees a
  // partial record).
  std::optional<RecordFile> openRecord(const std::string& fileName, uint64_t generation = 0,
                                       uint64_t state = 0) const;

  // Message files. writeMessage answers 0 or a Linux errno value.
  [[nodiscard]] int writeMessage(uint64_t sequence, std::span<const std::string_view> pieces) const;
  void removeMessage(uint64_t sequence) const;
  // Removes the messages numbered `kept` or more below `newest`, and those
  // older than `lifetime` seconds by their modification time (also the ones
  // numbered above `newest`, left by a counter that started again, which
  // other posters may be writing right now and so are not removed by number).
  void sweepMessages(uint64_t newest, uint64_t kept, int64_t lifetime) const;
  // The numbers of the folder's message files, lowest first.
  std::vector<uint64_t> messageSequences() const;
  // The bytes of a message file; none with the reason in `why` (empty when
  // the file is not there).
  std::optional<std::string> readMessageFile(uint64_t sequence, std::string& why) const;

 private:
  NotifyFolder(std::string path, int fd, FileIdentity identity, uid_t owner, bool writable, mode_t fileMode);
  bool create(const std::string& fileName, uint64_t generation, uint64_t state) const;
  // Calls visit(sequence) for each message file; stops when it answers false.
  template <class Visit>
  void forEachMessage(Visit visit) const;

  std::string path_;
  int fd_;
  kr::FileDescriptor posted_;  // the posted file; none in a read-only folder
  FileIdentity identity_;
  uid_t owner_;
  bool writable_;
  mode_t fileMode_;
};

}  // namespace notify
