// Source.h — event sources: timers, file descriptors and process exits.
//
// A source watches for an event and submits its event handler to its queue
// when the event occurs. The handler never runs concurrently with itself,
// even on a concurrent queue: events that occur while it is pending or
// running are merged into its next call, and data() tells how many (for a
// timer, the number of expirations). A source is created inactive; resume()
// (or activate()) starts it. suspend() and resume() nest: while the count is
// above zero no handler is submitted (events are still merged). cancel()
// stops the source for good: no event handler is submitted afterwards, the
// watch on a descriptor is removed before cancel() returns, and the cancel
// handler runs exactly once on the queue, after any handler that is running
// has finished, whether or not the source is suspended. That is the place to
// close a watched descriptor.
//
// Lifetime. Source is a reference-counted handle. An active source that has
// not been cancelled stays alive without handles (a repeating timer keeps
// firing): cancel it to end it. A one-shot timer is released by the system
// after its one event.
//
// Timers. setTimer(start, interval, leeway): the first event at `start`
// (kTimeNow: at once), then every `interval` nanoseconds (kTimeForever: no
// repetition). `leeway` is how late an event may be delivered; the system
// aims for the deadline itself. Setting a new timer replaces the old one.
#pragma once

#include "Dispatch/Block.h"
#include "Dispatch/Time.h"

#include <cstdint>
#include <sys/types.h>
#include <utility>

namespace dispatch {

class Queue;
namespace detail {
class SourceImpl;
}

enum class SourceKind : uint8_t { Timer, Read, Write, ProcessExit };

// data() of a process-exit source.
inline constexpr uint64_t kProcessExit = 0x80000000ull;

class DQ_EXPORT Source {
 public:
  Source() noexcept = default;  // a null handle
  Source(const Source& o) noexcept;
  Source(Source&& o) noexcept : impl_(o.impl_) { o.impl_ = nullptr; }
  Source& operator=(Source o) noexcept {
    std::swap(impl_, o.impl_);
    return *this;
  }
  ~Source();

  static Source timer(const Queue& queue);
  // Readable / writable `fd` (the descriptor stays the caller's; close it in
  // the cancel handler). data(): the bytes ready to read when known, else 1.
  static Source read(int fd, const Queue& queue);
  static Source write(int fd, const Queue& queue);
  // The exit of process `pid`; null when no such process exists. data():
  // kProcessExit.
  static Source processExit(pid_t pid, const Queue& queue);

  explicit operator bool() const noexcept { return impl_ != nullptr; }

  SourceKind kind() const noexcept;
  // The descriptor or process ID being watched; 0 for a timer.
  uintptr_t handle() const noexcept;

  void setTimer(Time start, uint64_t interval, uint64_t leeway) const;
  void setEventHandler(Block handler) const;
  void setCancelHandler(Block handler) const;

  void activate() const;  // starts an inactive source; otherwise nothing
  void resume() const;    // resuming more often than suspending aborts
  void suspend() const;
  void cancel() const;
  bool isCancelled() const noexcept;

  // In the event handler: the merged events of this call.
  uint64_t data() const noexcept;

 private:
  explicit Source(detail::SourceImpl* retained) noexcept : impl_(retained) {}
  detail::SourceImpl* impl_ = nullptr;
};

}  // namespace dispatch
