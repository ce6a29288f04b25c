// Payload observers and the messages taken per folder (see
// NotifyPayloadObservers.h).
#include "NotifyPayloadObservers.h"

#include <algorithm>
#include <climits>

namespace notify {

namespace {

// Tracks payload observers in two maps, by number and by name, that share the same objects, so add
// and remove must change both. For each folder an inbox filters out message numbers already seen;
// collect then pairs a message with its observers, and submit puts each pair on that observer's
// queue. Each delivery holds its own references to the observer and the message, so both outlive a
// removal.
constexpr size_t kTakenKept = 2 * NOTIFY_MESSAGES_KEPT;

}  // namespace

void MessageInbox::restart(uint64_t counter) {
  floor_ = counter;
  taken_.clear();
}

bool MessageInbox::take(uint64_t sequence) {
  if (sequence <= floor_ || !taken_.insert(sequence).second) return false;
  while (taken_.size() > kTakenKept) {
    floor_ = *taken_.begin();
    taken_.erase(taken_.begin());
  }
  // The number just added may itself be the lowest and be trimmed at once. Were the limit 4, with
  // 5 to 8 taken and a floor of 3, taking 4 would raise the floor to 4 and answer false.
  return sequence > floor_;
}

bool PayloadObservers::observes(std::string_view name) const { return byName_.find(std::string(name)) != byName_.end(); }

int PayloadObservers::add(std::string name, const dispatch::Queue& queue, notify_payload_handler_t handler,
                          uint64_t sinceOwn, uint64_t sinceSystem) {
  // Numbers are never reused, so an old one cannot remove a later observer.
  if (nextId_ == INT_MAX) return -1;
  auto observer = std::make_shared<PayloadObserver>();
  observer->id = nextId_++;
  observer->name = std::move(name);
  observer->queue = queue;
  observer->handler = std::move(handler);
  observer->since[static_cast<int>(FolderKind::own)] = sinceOwn;
  observer->since[static_cast<int>(FolderKind::system)] = sinceSystem;
  byName_[observer->name].push_back(observer);
  byId_.emplace(observer->id, observer);
  return observer->id;
}

bool PayloadObservers::remove(int id) {
  auto it = byId_.find(id);
  if (it == byId_.end()) return false;
  // This reference keeps the observer, and the name looked up below, alive once both maps have
  // dropped it.
  std::shared_ptr<PayloadObserver> observer = std::move(it->second);
  byId_.erase(it);
  observer->active.store(false, std::memory_order_release);
  auto named = byName_.find(observer->name);
  std::erase(named->second, observer);
  if (named->second.empty()) byName_.erase(named);
  return true;
}

void PayloadObservers::restart(FolderKind folder, uint64_t counter) {
  inbox(folder).restart(counter);
  for (auto& [id, observer] : byId_) observer->since[static_cast<int>(folder)] = counter;
}

void PayloadObservers::collect(FolderKind folder, uint64_t sequence,
                               const std::shared_ptr<const ReceivedMessage>& message,
                               std::vector<PayloadDue>& due) const {
  auto named = byName_.find(message->name);
  if (named == byName_.end()) return;
  for (const std::shared_ptr<PayloadObserver>& observer : named->second)
    if (sequence > observer->since[static_cast<int>(folder)]) due.push_back({observer, message});
}

void PayloadObservers::submit(std::vector<PayloadDue>& due) {
  for (PayloadDue& d : due) {
    // The pointers are moved out of `due`, so a list can be submitted only once.
    d.observer->queue.async([observer = std::move(d.observer), message = std::move(d.message)] {
      if (!observer->active.load(std::memory_order_acquire)) return;
      const notify_payload_t payload = {message->name.c_str(), message->userInfo.get(), message->sender};
      observer->handler(payload);
    });
  }
}

}  // namespace notify
