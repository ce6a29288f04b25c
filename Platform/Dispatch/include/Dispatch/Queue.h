// Queue.h — serial and concurrent work queues over one shared thread pool.
//
// Ordering. A serial queue runs one block at a time, in the order the blocks
// were submitted (FIFO), whatever thread submitted them; blocks submitted from
// one thread run in that thread's order on any queue kind. A concurrent queue
// starts its blocks in FIFO order and runs them side by side; a barrier block
// starts only when every block submitted before it has finished, runs alone,
// and the blocks submitted after it wait until it has finished.
//
// Memory visibility. A block sees everything its submitter wrote before the
// submitting call; whatever a block of a serial queue wrote is seen by the
// blocks that run after it on that queue, and by the caller of sync when sync
// returns. The same holds for barriers on a concurrent queue.
//
// Threads. Blocks run on the pool's worker threads (up to 64; a thread that
// stays idle for five seconds ends), except that sync runs its block on the
// calling thread, and the main queue's blocks run on the main thread when it
// drains them (main(), or the main thread's run loop of Kelvane).
//
// Deadlocks. sync onto a serial queue that the calling thread is already
// running (directly, or through nested syncs or a target queue) can never
// finish; it is detected, reported on standard error with the queue's label,
// and the process aborts. The same holds for barrierSync from a block of the
// same concurrent queue and for sync onto the main queue from the main thread.
//
// Lifetime. Queue is a reference-counted handle (copying retains). A queue
// stays alive while blocks are pending on it, so a handle may be dropped right
// after submitting. Blocks must not throw.
#pragma once

#include "Dispatch/Block.h"
#include "Dispatch/QoS.h"
#include "Dispatch/Time.h"

#include <cstddef>
#include <optional>
#include <type_traits>

namespace dispatch {

class Group;
namespace detail {
class QueueImpl;
}

enum class QueueKind : uint8_t { Serial, Concurrent };

class DQ_EXPORT Queue {
 public:
  Queue() noexcept = default;
  Queue(const Queue& o) noexcept;
  Queue(Queue&& o) noexcept : impl_(o.impl_) { o.impl_ = nullptr; }
  Queue& operator=(Queue o) noexcept {
    std::swap(impl_, o.impl_);
    return *this;
  }
  ~Queue();

  // A new queue with a copy of `label` (null: ""). `target`, when given, is
  // the queue this one's work runs on: a serial queue (whose blocks then
  // exclude this queue's), a global queue, or (for a serial queue only) a
  // concurrent queue. Without one, the global queue of `qos` is the target.
  static Queue serial(const char* label, QoS qos = QoS::Unspecified);
  static Queue serial(const char* label, QoS qos, const Queue& target);
  static Queue concurrent(const char* label, QoS qos = QoS::Unspecified);
  static Queue concurrent(const char* label, QoS qos, const Queue& target);

  explicit operator bool() const noexcept { return impl_ != nullptr; }
  friend bool operator==(const Queue& a, const Queue& b) noexcept { return a.impl_ == b.impl_; }

  const char* label() const noexcept;
  QueueKind kind() const noexcept;
  // The queue's class, raised to its floor; Unspecified when neither is set.
  QoS qos() const noexcept;
  // Records a minimum class for the queue's blocks (relativePriority ignored).
  void setQoSFloor(QoS floor, int relativePriority = 0) const noexcept;

  // Submits `block` and returns at once.
  void async(Block block) const;
  // As async, inside `group`: the group is entered now and left when the
  // block has finished.
  void async(const Group& group, Block block) const;
  // Submits `block` to run at `when` (kTimeForever: never).
  void after(Time when, Block block) const;
  // On a concurrent queue, a block that runs alone (see Ordering); on a
  // serial or global queue the same as async.
  void barrierAsync(Block block) const;

  // Runs `f` on the calling thread once the queue would run it (after the
  // blocks submitted before it; alone on a serial queue) and returns its
  // result. Nothing is allocated.
  template <class F>
  auto sync(F&& f) const {
    return syncCall(f, false);
  }
  // sync as a barrier (see barrierAsync).
  template <class F>
  auto barrierSync(F&& f) const {
    return syncCall(f, true);
  }

  // Queue-specific values: `value` under `key` (compared by address). A
  // value that is replaced, or that the queue holds when it is destroyed, is
  // handed to `destructor` when one is given. getSpecific answers this
  // queue's own value.
  void setSpecific(const void* key, void* value, void (*destructor)(void*) = nullptr) const;
  void* getSpecific(const void* key) const;

  detail::QueueImpl* impl() const noexcept { return impl_; }
  explicit Queue(detail::QueueImpl* retained) noexcept : impl_(retained) {}

 private:
  template <class F>
  auto syncCall(F& f, bool barrier) const {
    using R = std::decay_t<std::invoke_result_t<F&>>;
    if constexpr (std::is_void_v<R>) {
      syncRef(detail::FunctionRef<void()>(f), barrier);
    } else {
      std::optional<R> result;
      auto store = [&] { result.emplace(f()); };
      syncRef(detail::FunctionRef<void()>(store), barrier);
      return std::move(*result);
    }
  }
  void syncRef(detail::FunctionRef<void()> f, bool barrier) const;

  detail::QueueImpl* impl_ = nullptr;
};

// The serial queue of the main thread.
DQ_EXPORT Queue mainQueue() noexcept;
// The global concurrent queue of a class (Unspecified: Default).
DQ_EXPORT Queue globalQueue(QoS qos) noexcept;
// The global queue for a priority (2 high, 0 default, -2 low, -32768
// background) or a QoS value (0x09 … 0x21); anything else: the default one.
DQ_EXPORT Queue globalQueue(long identifier) noexcept;

// The value under `key` for the block that is running: that of its queue,
// else of the queue it targets, and so on. Null outside any queue.
DQ_EXPORT void* getSpecific(const void* key) noexcept;
// The label of the queue whose block is running; on the main thread outside
// any block the main queue's label; "" elsewhere.
DQ_EXPORT const char* currentQueueLabel() noexcept;

// Runs `body(i)` for every i in [0, iterations) and returns when all have
// finished. On a concurrent or global queue the iterations run in parallel
// on the pool (the calling thread takes part); on a serial queue they run
// one after another inside one sync.
DQ_EXPORT void apply(size_t iterations, const Queue& queue, detail::FunctionRef<void(size_t)> body);
template <class F, class = std::enable_if_t<std::is_invocable_v<F&, size_t>>>
void apply(size_t iterations, const Queue& queue, F&& body) {
  apply(iterations, queue, detail::FunctionRef<void(size_t)>(body));
}

// Drains the main queue on the main thread for ever; never returns (a block
// ends the process with exit()).
[[noreturn]] DQ_EXPORT void main();

}  // namespace dispatch
