// NotifyPayloadObservers.h — the process's payload observers, and which
// messages of each folder it has taken.
//
// Guarantees:
// - Guarded by the center's lock: nothing here locks, and nothing here calls
//   a handler; deliveries are collected under the lock and submitted after
//   it is released (submit), so a handler may call back into Notify.
// - An observer is given only the messages numbered after the folder's
//   counter at the moment it was added (or last restarted, when the folder
//   or its counter was replaced).
// - A message is taken once per folder (MessageInbox::take), so the watcher's
//   events, a rescan after lost events and this process's own posts never
//   deliver it twice. The record of taken messages is bounded: it keeps the
//   last 2 × NOTIFY_MESSAGES_KEPT numbers, and anything below them counts as
//   taken (the folder has removed those messages by then).
// - After remove() the observer's handler is not started again: a submitted
//   delivery that has not started yet finds the observer inactive.
#pragma once

#include "Notify/NotifyPayload.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace notify {

// The two folders a process reads messages from.
enum class FolderKind : uint8_t { own = 0, system = 1 };

struct PayloadObserver {
  int id = -1;
  std::string name;
  dispatch::Queue queue;
  notify_payload_handler_t handler;
  uint64_t since[2] = {0, 0};  // by FolderKind: the counter when it was added
  std::atomic<bool> active{true};
};

// A message as its observers get it, shared by all of its deliveries.
struct ReceivedMessage {
  std::string name;
  kr::Ref<KRDictionaryRef> userInfo;
  uid_t sender = 0;
};

struct PayloadDue {
  std::shared_ptr<PayloadObserver> observer;
  std::shared_ptr<const ReceivedMessage> message;
};

class MessageInbox {
 public:
  // From now on only messages numbered after `counter` are taken.
  void restart(uint64_t counter);
  // Whether the message is new; it is taken from now on.
  [[nodiscard]] bool take(uint64_t sequence);

 private:
  uint64_t floor_ = 0;        // everything up to here counts as taken
  std::set<uint64_t> taken_;  // numbers above floor_
};

class PayloadObservers {
 public:
  bool empty() const noexcept { return byId_.empty(); }
  bool observes(std::string_view name) const;
  // The new observer's number; -1 when every number is in use.
  int add(std::string name, const dispatch::Queue& queue, notify_payload_handler_t handler, uint64_t sinceOwn,
          uint64_t sinceSystem);
  [[nodiscard]] bool remove(int id);
  MessageInbox& inbox(FolderKind folder) noexcept { return inboxes_[static_cast<int>(folder)]; }
  // The folder's counter moved to `counter` (its file was made anew or
  // replaced): the inbox and every observer start from there.
  void restart(FolderKind folder, uint64_t counter);
  // A delivery for every observer of the message's name that it is new to.
  void collect(FolderKind folder, uint64_t sequence, const std::shared_ptr<const ReceivedMessage>& message,
               std::vector<PayloadDue>& due) const;
  static void submit(std::vector<PayloadDue>& due);

 private:
  std::unordered_map<std::string, std::vector<std::shared_ptr<PayloadObserver>>> byName_;
  std::unordered_map<int, std::shared_ptr<PayloadObserver>> byId_;
  int nextId_ = 0;
  MessageInbox inboxes_[2];
};

}  // namespace notify
