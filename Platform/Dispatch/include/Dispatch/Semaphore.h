// Semaphore.h — a counting semaphore with time-outs.
//
// signal() adds one to the count and wakes one waiter; wait() takes one away,
// blocking while the count is zero, until a deadline. Waiters are woken in no
// particular order. Everything written before signal() is seen by the waiter
// that it wakes. Signal and wait on an available count are a single atomic
// operation each; only a wait that must block enters the kernel. The
// semaphore is a handle (copies share it) and may be used from any thread.
#pragma once

#include "Dispatch/Time.h"

#include <utility>

namespace dispatch {

namespace detail {
class SemaphoreImpl;
}

class DQ_EXPORT Semaphore {
 public:
  Semaphore() noexcept = default;  // a null handle
  Semaphore(const Semaphore& o) noexcept;
  Semaphore(Semaphore&& o) noexcept : impl_(o.impl_) { o.impl_ = nullptr; }
  Semaphore& operator=(Semaphore o) noexcept {
    std::swap(impl_, o.impl_);
    return *this;
  }
  ~Semaphore();

  // A semaphore whose count starts at `value` (0 or more; a negative value
  // gives a null handle).
  static Semaphore create(long value);

  explicit operator bool() const noexcept { return impl_ != nullptr; }

  // Returns non-zero when a waiter was woken.
  long signal() const noexcept;
  // Returns 0 when the count was taken, non-zero when `timeout` passed first.
  long wait(Time timeout = kTimeForever) const noexcept;

 private:
  detail::SemaphoreImpl* impl_ = nullptr;
};

}  // namespace dispatch
