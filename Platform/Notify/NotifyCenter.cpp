// The process's registrations and the watcher thread (see NotifyCenter.h).
#include "NotifyCenter.h"

#include "Log/Log.h"
#include "NotifyName.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <sys/inotify.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace notify {

namespace {

const Log::Handle& notifyLog() {
  static const Log::Handle& h = Log::Handle::get("com.orvane.notify", "default");
  return h;
}

constexpr uint32_t kWatchMask = IN_MODIFY | IN_CREATE | IN_MOVED_TO;
constexpr auto kPollInterval = std::chrono::milliseconds(20);

std::string procPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

}  // namespace

Center& Center::shared() {
  static Center* center = new Center;
  return *center;
}

Slot* Center::lookup(int token) const noexcept {
  if (token < 0) return nullptr;
  const uint32_t index = static_cast<uint32_t>(token) & ((1u << kIndexBits) - 1);
  Slot* chunk = chunks_[index / kChunkSize].load(std::memory_order_acquire);
  if (!chunk) return nullptr;
  Slot* slot = &chunk[index % kChunkSize];
  return slot->token.load(std::memory_order_acquire) == token ? slot : nullptr;
}

bool Center::ensureFoldersLocked() {
  if (own_) return true;
  const NotifyPlaces places = notifyPlaces();
  own_ = NotifyFolder::openOwn(places.own, places.ownIsSystem);
  if (!own_) {
    QB_LOG_ERROR(notifyLog(), "Refusing notify folder %{public}s: %{kestovar.errno}d", places.own.c_str(), errno);
    return false;
  }
  if (places.system) system_ = NotifyFolder::openSystem(*places.system);
  return true;
}

uint32_t Center::nameFileLocked(const char* name, NameFile** out) {
  std::optional<std::string> fileName = name ? fileNameForName(name) : std::nullopt;
  if (!fileName) return NOTIFY_STATUS_INVALID_NAME;
  if (auto it = names_.find(*fileName); it != names_.end()) {
    *out = it->second;
    return NOTIFY_STATUS_OK;
  }
  if (!ensureFoldersLocked()) return NOTIFY_STATUS_FAILED;
  std::optional<MappedRecord> own = own_->openRecord(*fileName);
  if (!own) {
    QB_LOG_ERROR(notifyLog(), "Cannot open notify file %{public}s in %{public}s: %{kestovar.errno}d",
                 fileName->c_str(), own_->path().c_str(), errno);
    return NOTIFY_STATUS_FAILED;
  }
  auto* file = new NameFile{*fileName, *own, {}, {}};
  attachSystemLocked(file);
  names_.emplace(*fileName, file);
  *out = file;
  return NOTIFY_STATUS_OK;
}

void Center::attachSystemLocked(NameFile* file) {
  if (!system_ || file->system.load(std::memory_order_relaxed)) return;
  if (std::optional<MappedRecord> r = system_->openRecord(file->fileName))
    file->system.store(r->record, std::memory_order_release);
}

uint32_t Center::post(const char* name) {
  NameFile* file = nullptr;
  {
    std::lock_guard guard(lock_);
    if (uint32_t status = nameFileLocked(name, &file)) return status;
  }
  file->own.record->generationRef().fetch_add(1, std::memory_order_acq_rel);
  // A write, unlike a store through the mapping, is seen by inotify.
  static const uint8_t unchanged = 0;
  if (pwrite(file->own.fd, &unchanged, 1, offsetof(NotifyRecord, poke)) != 1)
    QB_LOG_ERROR(notifyLog(), "Cannot signal notify file %{public}s: %{kestovar.errno}d", file->fileName.c_str(),
                 errno);
  deliver({file});
  return NOTIFY_STATUS_OK;
}

uint32_t Center::registerToken(const char* name, int* outToken, std::shared_ptr<Delivery> delivery) {
  if (!outToken) return NOTIFY_STATUS_INVALID_REQUEST;
  *outToken = -1;
  std::lock_guard guard(lock_);
  NameFile* file = nullptr;
  if (uint32_t status = nameFileLocked(name, &file)) return status;
  // Deliveries need the watcher; so does a user's token while root has not
  // yet made the name's system record.
  const bool needsWatcher = delivery || (system_ && !file->system.load(std::memory_order_relaxed));
  if (needsWatcher && !startWatcherLocked()) return NOTIFY_STATUS_FAILED;

  uint32_t index;
  if (!freeIndices_.empty()) {
    index = freeIndices_.front();
    freeIndices_.pop_front();
  } else if (nextIndex_ < (1u << kIndexBits)) {
    index = nextIndex_++;
  } else {
    return NOTIFY_STATUS_FAILED;
  }
  std::atomic<Slot*>& chunk = chunks_[index / kChunkSize];
  if (!chunk.load(std::memory_order_relaxed)) chunk.store(new Slot[kChunkSize], std::memory_order_release);
  Slot& slot = chunk.load(std::memory_order_relaxed)[index % kChunkSize];
  // The token's high bits count the slot's uses (1 … 2047), so a cancelled
  // token stays invalid for the next 2046 registrations in its slot.
  slot.reuse = slot.reuse % 2047 + 1;
  const int token = static_cast<int>((slot.reuse << kIndexBits) | index);
  slot.file.store(file, std::memory_order_relaxed);
  const uint64_t now = file->observed();
  slot.lastChecked.store(now, std::memory_order_relaxed);
  slot.lastDelivered = now;
  if (delivery) file->dispatchSlots.push_back(&slot);
  slot.delivery = std::move(delivery);
  slot.token.store(token, std::memory_order_release);
  *outToken = token;
  return NOTIFY_STATUS_OK;
}

uint32_t Center::check(int token, int* outChanged) {
  if (!outChanged) return NOTIFY_STATUS_INVALID_REQUEST;
  Slot* slot = lookup(token);
  if (!slot) return NOTIFY_STATUS_INVALID_TOKEN;
  const uint64_t now = slot->file.load(std::memory_order_relaxed)->observed();
  const bool changed = now != slot->lastChecked.load(std::memory_order_relaxed);
  if (changed) slot->lastChecked.store(now, std::memory_order_relaxed);
  *outChanged = changed ? 1 : 0;
  return NOTIFY_STATUS_OK;
}

uint32_t Center::setState(int token, uint64_t state) {
  Slot* slot = lookup(token);
  if (!slot) return NOTIFY_STATUS_INVALID_TOKEN;
  slot->file.load(std::memory_order_relaxed)->own.record->stateRef().store(state, std::memory_order_release);
  return NOTIFY_STATUS_OK;
}

uint32_t Center::getState(int token, uint64_t* outState) {
  if (!outState) return NOTIFY_STATUS_INVALID_REQUEST;
  Slot* slot = lookup(token);
  if (!slot) return NOTIFY_STATUS_INVALID_TOKEN;
  *outState = slot->file.load(std::memory_order_relaxed)->own.record->stateRef().load(std::memory_order_acquire);
  return NOTIFY_STATUS_OK;
}

uint32_t Center::cancel(int token) {
  std::lock_guard guard(lock_);
  Slot* slot = lookup(token);
  if (!slot) return NOTIFY_STATUS_INVALID_TOKEN;
  slot->token.store(-1, std::memory_order_release);
  if (slot->delivery) {
    slot->delivery->active.store(false, std::memory_order_release);
    auto& slots = slot->file.load(std::memory_order_relaxed)->dispatchSlots;
    slots.erase(std::find(slots.begin(), slots.end(), slot));
    slot->delivery.reset();
  }
  freeIndices_.push_back(static_cast<uint32_t>(token) & ((1u << kIndexBits) - 1));
  return NOTIFY_STATUS_OK;
}

// Submits one delivery to every dispatch token of the files whose generation
// moved since that token's last delivery.
void Center::deliver(const std::vector<NameFile*>& files) {
  struct Due {
    std::shared_ptr<Delivery> delivery;
    int token;
  };
  std::vector<Due> due;
  {
    std::lock_guard guard(lock_);
    for (NameFile* file : files) {
      attachSystemLocked(file);
      const uint64_t now = file->observed();
      for (Slot* slot : file->dispatchSlots) {
        if (slot->lastDelivered == now) continue;
        slot->lastDelivered = now;
        due.push_back({slot->delivery, slot->token.load(std::memory_order_relaxed)});
      }
    }
  }
  for (Due& d : due) {
    d.delivery->queue.async([delivery = std::move(d.delivery), token = d.token] {
      if (delivery->active.load(std::memory_order_acquire)) delivery->handler(token);
    });
  }
}

void Center::deliverAll() {
  std::vector<NameFile*> files;
  {
    std::lock_guard guard(lock_);
    files.reserve(names_.size());
    for (auto& [fileName, file] : names_) files.push_back(file);
  }
  deliver(files);
}

bool Center::startWatcherLocked() {
  if (watcherRunning_) return true;
  inotify_ = inotify_init1(IN_CLOEXEC);
  // Watched through the descriptors opened and checked before, never the
  // paths, which may have been replaced since.
  if (inotify_ >= 0 && inotify_add_watch(inotify_, procPath(own_->fd()).c_str(), kWatchMask) < 0) {
    close(inotify_);
    inotify_ = -1;
  }
  if (inotify_ < 0)
    QB_LOG_ERROR(notifyLog(), "inotify is not available (%{kestovar.errno}d); polling for notifications", errno);
  // Without a watch on the system folder only root's posts go unseen until
  // the next change of one of our own names.
  if (inotify_ >= 0 && system_) inotify_add_watch(inotify_, procPath(system_->fd()).c_str(), kWatchMask);
  try {
    std::thread([this] { inotify_ >= 0 ? watch() : poll(); }).detach();
  } catch (const std::system_error&) {
    return false;
  }
  watcherRunning_ = true;
  return true;
}

// The watcher thread: wakes on every change in the watched folders and
// delivers the names that changed.
void Center::watch() {
  alignas(inotify_event) char buffer[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
  for (;;) {
    ssize_t n = read(inotify_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      QB_LOG_ERROR(notifyLog(), "Reading inotify failed (%{kestovar.errno}d); polling for notifications", errno);
      return poll();
    }
    std::vector<NameFile*> changed;
    bool overflow = false;
    {
      std::lock_guard guard(lock_);
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        if (event->mask & IN_Q_OVERFLOW) overflow = true;
        if (!event->len) continue;
        auto it = names_.find(event->name);
        if (it != names_.end() && std::find(changed.begin(), changed.end(), it->second) == changed.end())
          changed.push_back(it->second);
      }
    }
    if (overflow) deliverAll();
    else deliver(changed);
  }
}

// Without inotify: look at every name a few times a second.
void Center::poll() {
  for (;;) {
    std::this_thread::sleep_for(kPollInterval);
    deliverAll();
  }
}

}  // namespace notify
