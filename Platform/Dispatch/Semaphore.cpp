// Counting semaphores: an atomic count, with a kernel semaphore for the
// threads that must sleep.
#include "Dispatch/Semaphore.h"

#include "Futex.h"
#include "QueueImpl.h"

#include <atomic>
#include <cerrno>
#include <semaphore.h>

namespace dispatch::detail {

// count_ below zero is the number of threads that wait (or are about to).
// A signal that finds a waiter posts sleeper_ once for it; a waiter whose
// time runs out takes its place back unless a signal has already counted it,
// in which case it takes that post instead.
class SemaphoreImpl {
 public:
  explicit SemaphoreImpl(long value) noexcept : count_(value) { sem_init(&sleeper_, 0, 0); }
  ~SemaphoreImpl() { sem_destroy(&sleeper_); }

  void retain() noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
  void release() noexcept {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  long signal() noexcept {
    if (count_.fetch_add(1, std::memory_order_release) >= 0) return 0;
    sem_post(&sleeper_);
    return 1;
  }

  long wait(Time timeout) noexcept {
    if (count_.fetch_sub(1, std::memory_order_acquire) > 0) return 0;
    if (timeout != kTimeForever) {
      if (timeout != kTimeNow && sleep(timeout)) return 0;
      // Time is up: undo the decrement while no signal has counted on it.
      for (long c = count_.load(std::memory_order_relaxed); c < 0;)
        if (count_.compare_exchange_weak(c, c + 1, std::memory_order_relaxed)) return 1;
    }
    sleep(kTimeForever);
    return 0;
  }

 private:
  // Waits for a post until `deadline`; true when one was taken.
  bool sleep(Time deadline) noexcept {
    if (spinUntil([this] { return sem_trywait(&sleeper_) == 0; }, kSpinNanoseconds)) return woken();
    BlockingScope blocking;
    for (;;) {
      int r;
      if (deadline == kTimeForever) {
        r = sem_wait(&sleeper_);
      } else {
        timespec ts{static_cast<time_t>(deadline / kNSecPerSec), static_cast<long>(deadline % kNSecPerSec)};
        r = sem_clockwait(&sleeper_, CLOCK_MONOTONIC, &ts);
      }
      if (r == 0) return woken();
      if (errno != EINTR) return false;
    }
  }

  // A post was taken. The signal that made it added to count_ first (a
  // release); reading count_ with acquire orders the signaller's writes
  // before the waiter's reads in the language's own terms.
  bool woken() noexcept {
    (void)count_.load(std::memory_order_acquire);
    return true;
  }

  std::atomic<uint32_t> refs_{1};
  std::atomic<long> count_;
  sem_t sleeper_;
};

}  // namespace dispatch::detail

namespace dispatch {

Semaphore::Semaphore(const Semaphore& o) noexcept : impl_(o.impl_) {
  if (impl_) impl_->retain();
}

Semaphore::~Semaphore() {
  if (impl_) impl_->release();
}

Semaphore Semaphore::create(long value) {
  Semaphore s;
  if (value >= 0) s.impl_ = new detail::SemaphoreImpl(value);
  return s;
}

long Semaphore::signal() const noexcept { return impl_->signal(); }
long Semaphore::wait(Time timeout) const noexcept { return impl_->wait(timeout); }

}  // namespace dispatch
