// SourceImpl.h — the state behind a Source handle.
//
// Delivery: an event adds to pending_ and, unless a handler call is already
// queued or running (delivering_), the source is suspended, or it is
// cancelled, queues one handler call on its queue. When that call ends it
// queues the next if more events came meanwhile, so calls never overlap.
// A descriptor watch is one-shot: it is armed again after each call.
//
// References: each handle holds one; the manager holds one while a timer is
// in its heap (or being fired) and while a descriptor is watched; each queued
// call holds one.
#pragma once

#include "Dispatch/Block.h"
#include "Dispatch/Source.h"
#include "Dispatch/Time.h"
#include "Manager.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace dispatch::detail {

class QueueImpl;

class SourceImpl final : private TimerEntry {
 public:
  SourceImpl(SourceKind kind, uintptr_t handle, int fd, QueueImpl* queue);

  void retain() noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
  void release() noexcept {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  SourceKind kind() const noexcept { return kind_; }
  uintptr_t handle() const noexcept { return handle_; }
  uint64_t data() const noexcept { return data_.load(std::memory_order_relaxed); }
  bool isCancelled() const noexcept { return cancelled_.load(std::memory_order_acquire); }

  void setTimer(Time start, uint64_t interval, uint64_t leeway);
  void setEventHandler(Block&& handler);
  void setCancelHandler(Block&& handler);
  void activate();
  void resume();
  void suspend();
  void cancel();

  // Called by the manager thread.
  void fdReady(uint32_t events);

 private:
  ~SourceImpl();
  void fire() override;  // the timer's deadline has come
  void armLocked();
  void deliverLocked();
  void runHandler();
  [[nodiscard]] std::shared_ptr<Block> queueCancelLocked();
  uint32_t epollEvents() const noexcept;

  std::atomic<uint32_t> refs_{1};
  const SourceKind kind_;
  const uintptr_t handle_;
  const int fd_;             // the watched descriptor; -1 for a timer
  QueueImpl* const queue_;   // retained
  std::mutex lock_;          // guards the fields below; the manager's lock nests inside
  std::shared_ptr<Block> handler_;
  std::shared_ptr<Block> cancelHandler_;
  uint32_t suspended_ = 1;   // starts at one: inactive
  bool inactive_ = true;
  bool delivering_ = false;
  bool watching_ = false;    // the descriptor is in the manager's epoll set
  bool sleeping_ = false;    // watched, but its one-shot event was taken
  bool cancelQueued_ = false;
  std::atomic<bool> cancelled_{false};
  uint64_t pending_ = 0;     // events not yet handed to a handler call
  uint64_t pendingData_ = 0;
  std::atomic<uint64_t> data_{0};
  Time start_ = kTimeForever;
  uint64_t interval_ = kTimeForever;
  uint64_t leeway_ = 0;
};

}  // namespace dispatch::detail
