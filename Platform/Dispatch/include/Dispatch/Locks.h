// Locks.h — small locks for data shared between threads.
//
// Each lock guards whatever its owner declares next to it; write there, too,
// which locks may be taken while it is held (lock order). None of these locks
// is fair: a thread that releases a lock may take it again before a waiter
// wakes. All are constant-initialised, so a static lock may be used from
// static constructors, and none allocates.
//
// UnfairLock — a 4-byte mutual-exclusion lock holding its owner's thread ID.
//   Taking it again on the owning thread, or releasing it on another thread,
//   is a programming error: it is reported and the process aborts.
//   assertOwner()/assertNotOwner() check the calling thread. Usable with
//   std::lock_guard and std::unique_lock (UnfairLock::Guard).
// RecursiveLock — the same, but the owner may take it again; it is free
//   once every lock() has been matched by unlock().
// RWLock — many readers or one writer. A waiting writer holds off new
//   readers, so writers are not starved; in turn a reader must not take the
//   read lock again while it holds it (it would wait behind a writer that
//   waits for it). Usable with std::shared_lock (ReadGuard) and
//   std::lock_guard (WriteGuard).
#pragma once

#include "Dispatch/Base.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <pthread.h>
#include <shared_mutex>

namespace dispatch {

namespace detail {
// The calling thread's kernel thread ID once known, else 0 (initial-exec:
// the library is loaded with the program, so reading it is one load).
extern DQ_EXPORT __thread uint32_t tCurrentThreadID __attribute__((tls_model("initial-exec")));
// Looks the ID up and caches it.
DQ_EXPORT uint32_t currentThreadIDSlow() noexcept;
// The calling thread's kernel thread ID, cached.
inline uint32_t currentThreadID() noexcept {
  const uint32_t id = tCurrentThreadID;
  return id ? id : currentThreadIDSlow();
}
}  // namespace detail

class DQ_EXPORT UnfairLock {
 public:
  using Guard = std::lock_guard<UnfairLock>;

  constexpr UnfairLock() noexcept = default;
  UnfairLock(const UnfairLock&) = delete;
  UnfairLock& operator=(const UnfairLock&) = delete;

  void lock() noexcept {
    uint32_t expected = 0;
    if (!word_.compare_exchange_strong(expected, detail::currentThreadID(), std::memory_order_acquire,
                                       std::memory_order_relaxed))
      lockSlow();
  }
  bool try_lock() noexcept {
    uint32_t expected = 0;
    return word_.compare_exchange_strong(expected, detail::currentThreadID(), std::memory_order_acquire,
                                         std::memory_order_relaxed);
  }
  void unlock() noexcept {
    uint32_t expected = detail::currentThreadID();
    if (!word_.compare_exchange_strong(expected, 0, std::memory_order_release, std::memory_order_relaxed))
      unlockSlow();
  }

  // Abort unless the calling thread holds / does not hold the lock.
  void assertOwner() const noexcept;
  void assertNotOwner() const noexcept;

 private:
  static constexpr uint32_t kWaiters = 0x80000000u;
  void lockSlow() noexcept;
  void unlockSlow() noexcept;

  // 0 when free; else the owner's thread ID, with kWaiters when a thread may
  // be asleep waiting for it.
  std::atomic<uint32_t> word_{0};
};

class RecursiveLock {
 public:
  using Guard = std::lock_guard<RecursiveLock>;

  constexpr RecursiveLock() noexcept = default;
  RecursiveLock(const RecursiveLock&) = delete;
  RecursiveLock& operator=(const RecursiveLock&) = delete;

  void lock() noexcept {
    if (reenter()) return;
    lock_.lock();
    take();
  }
  bool try_lock() noexcept {
    if (reenter()) return true;
    if (!lock_.try_lock()) return false;
    take();
    return true;
  }
  void unlock() noexcept {
    lock_.assertOwner();
    if (--depth_ == 0) {
      owner_.store(0, std::memory_order_relaxed);
      lock_.unlock();
    }
  }
  void assertOwner() const noexcept { lock_.assertOwner(); }
  void assertNotOwner() const noexcept { lock_.assertNotOwner(); }

 private:
  bool reenter() noexcept {
    if (owner_.load(std::memory_order_relaxed) != detail::currentThreadID()) return false;
    ++depth_;
    return true;
  }
  void take() noexcept {
    owner_.store(detail::currentThreadID(), std::memory_order_relaxed);
    depth_ = 1;
  }

  UnfairLock lock_;
  // Written only by the owner; another thread reading it sees either 0 or a
  // thread ID that is not its own, which is all lock() needs.
  std::atomic<uint32_t> owner_{0};
  uint32_t depth_ = 0;
};

class RWLock {
 public:
  using ReadGuard = std::shared_lock<RWLock>;
  using WriteGuard = std::lock_guard<RWLock>;

  constexpr RWLock() noexcept = default;
  RWLock(const RWLock&) = delete;
  RWLock& operator=(const RWLock&) = delete;
  ~RWLock() { pthread_rwlock_destroy(&lock_); }

  void lock_shared() noexcept { pthread_rwlock_rdlock(&lock_); }
  bool try_lock_shared() noexcept { return pthread_rwlock_tryrdlock(&lock_) == 0; }
  void unlock_shared() noexcept { pthread_rwlock_unlock(&lock_); }
  void lock() noexcept { pthread_rwlock_wrlock(&lock_); }
  bool try_lock() noexcept { return pthread_rwlock_trywrlock(&lock_) == 0; }
  void unlock() noexcept { pthread_rwlock_unlock(&lock_); }

 private:
  pthread_rwlock_t lock_ = PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP;
};

}  // namespace dispatch
