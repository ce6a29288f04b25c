// NotifyCenter.h — the process's registrations, names and watcher thread.
//
// One Center per process, never destroyed. Tokens index a table of slots that
// is only ever extended, and names' pages are never unmapped (see
// NotifyNameFile.h), so notify_check reads a slot and a page without taking a
// lock: a token that is cancelled meanwhile gives a stale answer, never a
// dangling pointer. Everything else happens under the center's lock.
// Handlers are submitted to their queues after the lock is released, so a
// handler may call back into Notify.
//
// Names that no token uses are released (file unmapped, NameFile back to the
// pool); the few used last are kept, so that a name posted or registered
// again and again is not mapped again each time. No name keeps a descriptor.
//
// The process's folder is followed: when it is removed or replaced (seen by
// the watcher, which is started by the first registration or post, or by a
// post, which checks the link count of the folder's posted file first), the
// folder at the path is opened again, made when a post or a registration
// needs it, and every name is mapped to its file there. A file that has to be
// made anew carries the name's state and a generation past the old one; every
// token of the name then reports one change. The watcher wakes on every post
// in the folder only once there are dispatch tokens; before that it wakes
// only when files or folders come and go.
//
// Payload posts (NotifyPayload.h) are numbered by the generation of the
// folder's message counter, a record file that is mapped like a name's and
// never released, so that it is followed with the folder. The watcher takes
// the message files that are renamed into a watched folder (and, after lost
// events, those it finds there), reads them outside the lock and submits
// them to the observers of their names.
#pragma once

#include "Notify/Notify.h"
#include "Notify/NotifyPayload.h"
#include "NotifyFolder.h"
#include "NotifyNameFile.h"
#include "NotifyPayloadObservers.h"
#include "NotifyPlaces.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <unordered_map>
#include <vector>

namespace notify {

// A dispatch registration's queue and handler; `active` is cleared when the
// token is cancelled, so that a submitted delivery that has not started yet
// does not call the handler.
struct Delivery {
  dispatch::Queue queue;
  notify_handler_t handler;
  std::atomic<bool> active{true};
};

struct Slot {
  std::atomic<int> token{-1};  // the token that owns the slot; -1 when free
  std::atomic<NameFile*> file{nullptr};
  std::atomic<uint64_t> lastChecked{0};
  uint64_t lastDelivered = 0;          // guarded by the center's lock
  std::shared_ptr<Delivery> delivery;  // guarded by the center's lock; null for a check token
  uint32_t reuse = 0;                  // guarded by the center's lock
};

class Center {
 public:
  static Center& shared();

  uint32_t post(const char* name);
  // Registers a check token (no delivery) or a dispatch token.
  uint32_t registerToken(const char* name, int* outToken, std::shared_ptr<Delivery> delivery);
  uint32_t check(int token, int* outChanged);
  uint32_t setState(int token, uint64_t state);
  uint32_t getState(int token, uint64_t* outState);
  uint32_t cancel(int token);
  bool isValid(int token) const noexcept { return lookup(token) != nullptr; }

  uint32_t postPayload(const char* name, KRDictionaryRef userInfo);
  uint32_t addPayloadObserver(const char* name, const dispatch::Queue& queue, notify_payload_handler_t handler,
                              int* outObserver);
  uint32_t removePayloadObserver(int observer);

 private:
  static constexpr uint32_t kIndexBits = 20;
  static constexpr uint32_t kChunkSize = 1024;
  static constexpr uint32_t kChunks = (1u << kIndexBits) / kChunkSize;
  static constexpr size_t kIdleNames = 16;

  struct Due {
    std::shared_ptr<Delivery> delivery;
    int token;
  };

  Center() = default;
  Slot* lookup(int token) const noexcept;

  // Folders.
  bool openFoldersLocked();
  [[nodiscard]] bool ownFolderCurrentLocked(bool create);
  [[nodiscard]] bool reopenOwnLocked(bool create);
  void reopenSystemLocked();
  // The watches on one folder: on its names' files, and on its parent, which
  // sees the folder itself removed or made again (a folder whose files are
  // mapped reports its own deletion only when the last mapping goes).
  struct FolderWatch {
    int folder = -1;
    int parent = -1;
  };
  void watchLocked(FolderWatch& watch, const FolderWatch& other, const NotifyFolder* folder,
                   const std::string& path);

  // Names.
  enum class Mapping { kSame, kMoved, kFailed };
  uint32_t nameFileLocked(const std::string& fileName, NameFile** out);
  [[nodiscard]] Mapping mapOwnLocked(NameFile* file);
  void refreshOwnLocked(NameFile* file);
  void attachSystemLocked(NameFile* file);
  void forceChangeLocked(NameFile* file);
  void doneWithLocked(NameFile* file);
  // Follows the folder when it was removed or replaced and maps the name's
  // file there (made anew when missing): the file a post changes.
  [[nodiscard]] bool currentOwnFileLocked(NameFile* file);
  uint32_t signalLocked(NameFile* file);
  // Tells the folder's watchers of a post of the name.
  static uint32_t signal(const std::string& fileName, const NotifyFolder& folder);

  // Deliveries.
  void collectDueLocked(NameFile* file, std::vector<Due>& due);
  void collectAllDueLocked(std::vector<Due>& due);
  void takeForcedLocked(std::vector<Due>& due);
  static void submit(std::vector<Due>& due);

  // Messages.
  struct PendingMessage {
    std::shared_ptr<const NotifyFolder> folder;
    FolderKind kind;
    uint64_t sequence;
  };
  uint32_t messageCounterLocked(NameFile** out);
  void restartMessagesLocked();
  void takeMessageLocked(FolderKind kind, uint64_t sequence, std::vector<PendingMessage>& pending);
  void rescanMessagesLocked(std::vector<PendingMessage>& pending);
  // Outside the lock: reads the messages and submits them to their observers.
  void deliverMessages(std::vector<PendingMessage>& pending);

  // The watcher thread, and posts that take the events it has not read yet.
  bool startWatcherLocked();
  void wantPostsLocked();
  int retryTimeoutLocked() const;
  void lookAgainLocked();
  [[nodiscard]] bool watchedLocked(NameFile* file, std::vector<Due>& due, std::vector<PendingMessage>& pending);
  [[nodiscard]] bool takeEventsLocked(bool all, std::vector<Due>& due, std::vector<PendingMessage>& pending);
  void handleEventsLocked(const char* buffer, ssize_t length, std::vector<Due>& due,
                          std::vector<PendingMessage>& pending);
  void watch();
  void poll();

  mutable std::mutex lock_;  // guards everything below that is not atomic
  bool placesRead_ = false;
  NotifyPlaces places_;
  std::shared_ptr<const NotifyFolder> own_;  // shared with posts in progress outside the lock
  std::shared_ptr<const NotifyFolder> system_;  // shared with message reads outside the lock
  bool ownMissing_ = false;     // removed; the watcher looks for it again
  bool postedGone_ = false;     // the own folder's posted file was removed: posts look first
  bool forcedPending_ = false;  // tokens were made to report a change; deliveries are due
  std::chrono::steady_clock::time_point nextLook_{};  // the next look at the folders' paths
  std::unordered_map<std::string, NameFile*> names_;  // by file name: used and idle names
  std::vector<NameFile*> idle_;                       // names no token uses, last used at the back
  NameFilePool pool_;
  std::atomic<Slot*> chunks_[kChunks] = {};
  uint32_t nextIndex_ = 0;
  std::deque<uint32_t> freeIndices_;  // reused oldest first
  bool watcherRunning_ = false;
  bool wantPosts_ = false;  // dispatch tokens exist: the watcher wakes on every post
  int inotify_ = -1;  // read only under the lock, by the watcher or a post
  int wake_ = -1;     // an eventfd: a post that took events tells the watcher to wait anew
  FolderWatch ownWatch_;
  FolderWatch systemWatch_;
  NameFile* messageCounter_ = nullptr;  // kept for the process's life once used
  PayloadObservers payloads_;
  bool sweptOnce_ = false;  // this process's first payload post sweeps the folder
};

}  // namespace notify
