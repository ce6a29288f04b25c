// NotifyCenter.h — the process's registrations, names and watcher thread.
//
// One Center per process, never destroyed. Tokens index a table of slots that
// is only ever extended, and names' files stay mapped until the process ends,
// so notify_check reads a slot and a mapping without taking a lock: a token
// that is cancelled meanwhile gives a stale answer, never a dangling pointer.
// Everything else happens under the center's lock. Handlers are submitted to
// their queues after the lock is released, so a handler may call back into
// Notify.
#pragma once

#include "Notify/Notify.h"
#include "NotifyFolder.h"

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace notify {

struct Slot;

// A dispatch registration's queue and handler; `active` is cleared when the
// token is cancelled, so that a submitted delivery that has not started yet
// does not call the handler.
struct Delivery {
  dispatch::Queue queue;
  notify_handler_t handler;
  std::atomic<bool> active{true};
};

// A name known to this process: its own record and, for a user, the system
// folder's record of the same name once root has made one.
struct NameFile {
  std::string fileName;
  MappedRecord own;
  std::atomic<NotifyRecord*> system{nullptr};
  std::vector<Slot*> dispatchSlots;  // guarded by the center's lock

  // Changes whenever either record's generation does.
  uint64_t observed() const noexcept {
    uint64_t g = own.record->loadGeneration();
    if (const NotifyRecord* s = system.load(std::memory_order_acquire)) g += s->loadGeneration();
    return g;
  }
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

 private:
  static constexpr uint32_t kIndexBits = 20;
  static constexpr uint32_t kChunkSize = 1024;
  static constexpr uint32_t kChunks = (1u << kIndexBits) / kChunkSize;

  Center() = default;
  Slot* lookup(int token) const noexcept;
  bool ensureFoldersLocked();
  uint32_t nameFileLocked(const char* name, NameFile** out);
  bool startWatcherLocked();
  void attachSystemLocked(NameFile* file);
  void deliver(const std::vector<NameFile*>& files);
  void deliverAll();
  void watch();
  void poll();

  mutable std::mutex lock_;  // guards everything below that is not atomic
  std::unique_ptr<NotifyFolder> own_;
  std::unique_ptr<NotifyFolder> system_;
  std::unordered_map<std::string, NameFile*> names_;  // by file name; never erased
  std::atomic<Slot*> chunks_[kChunks] = {};
  uint32_t nextIndex_ = 0;
  std::deque<uint32_t> freeIndices_;  // reused oldest first
  bool watcherRunning_ = false;
  int inotify_ = -1;
};

}  // namespace notify
