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
//   std::lock_guard and std::unique_lock; UnfairLock::Guard is the marked
//   guard the analysis below can follow.
// RecursiveLock — the same, but the owner may take it again; it is free
//   once every lock() has been matched by unlock().
// RWLock — many readers or one writer. A waiting writer holds off new
//   readers, so writers are not starved; in turn a reader must not take the
//   read lock again while it holds it (it would wait behind a writer that
//   waits for it). Usable with std::shared_lock and std::lock_guard;
//   ReadGuard and WriteGuard are the marked guards.
//
// Under clang the locks are capabilities for -Wthread-safety: a member
// declared QB_GUARDED_BY(lock_) may be touched only where the analysis sees
// lock_ held. It follows lock()/unlock(), the guards below (Guard,
// ReadGuard, WriteGuard) and functions marked QB_REQUIRES; it cannot follow
// std::lock_guard or std::unique_lock, whose library types carry no marks.
// Under other compilers the marks expand to nothing.
#pragma once

#include "Dispatch/Base.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <pthread.h>
#include <shared_mutex>

#if defined(__clang__)
#define QB_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QB_THREAD_ANNOTATION(x)
#endif

// A type that is a lock (the name shows in warnings: "mutex", "role", ...).
#define QB_CAPABILITY(x) QB_THREAD_ANNOTATION(capability(x))
// An RAII type that holds a lock for its lifetime.
#define QB_SCOPED_CAPABILITY QB_THREAD_ANNOTATION(scoped_lockable)
// A member read or written only with the lock held.
#define QB_GUARDED_BY(x) QB_THREAD_ANNOTATION(guarded_by(x))
// A pointer member whose pointee is read or written only with the lock held.
#define QB_PT_GUARDED_BY(x) QB_THREAD_ANNOTATION(pt_guarded_by(x))
// The function takes / releases the lock (none named: the object itself).
#define QB_ACQUIRE(...) QB_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define QB_ACQUIRE_SHARED(...) QB_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define QB_RELEASE(...) QB_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define QB_RELEASE_SHARED(...) QB_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
// The function takes the lock when it returns the given value.
#define QB_TRY_ACQUIRE(...) QB_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define QB_TRY_ACQUIRE_SHARED(...) QB_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
// The caller must hold / must not hold the lock.
#define QB_REQUIRES(...) QB_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define QB_EXCLUDES(...) QB_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// The function checks at run time that the caller holds the lock.
#define QB_ASSERT_CAPABILITY(x) QB_THREAD_ANNOTATION(assert_capability(x))
// The function's body is not checked (its locking is beyond the analysis).
#define QB_NO_THREAD_SAFETY_ANALYSIS QB_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace dispatch {

// Holds a lock from construction to destruction, like std::lock_guard, but
// marked so that the analysis knows the lock is held in its scope.
template <class Lock>
class QB_SCOPED_CAPABILITY ScopedLock {
 public:
  explicit ScopedLock(Lock& lock) noexcept QB_ACQUIRE(lock) : lock_(lock) { lock_.lock(); }
  // Takes over a lock the caller already holds.
  ScopedLock(Lock& lock, std::adopt_lock_t) noexcept QB_REQUIRES(lock) : lock_(lock) {}
  ~ScopedLock() QB_RELEASE() { lock_.unlock(); }
  ScopedLock(const ScopedLock&) = delete;
  ScopedLock& operator=(const ScopedLock&) = delete;

 private:
  Lock& lock_;
};

// The same for a lock's shared (read) side.
template <class Lock>
class QB_SCOPED_CAPABILITY SharedScopedLock {
 public:
  explicit SharedScopedLock(Lock& lock) noexcept QB_ACQUIRE_SHARED(lock) : lock_(lock) { lock_.lock_shared(); }
  ~SharedScopedLock() QB_RELEASE() { lock_.unlock_shared(); }
  SharedScopedLock(const SharedScopedLock&) = delete;
  SharedScopedLock& operator=(const SharedScopedLock&) = delete;

 private:
  Lock& lock_;
};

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

class DQ_EXPORT QB_CAPABILITY("mutex") UnfairLock {
 public:
  using Guard = ScopedLock<UnfairLock>;

  constexpr UnfairLock() noexcept = default;
  UnfairLock(const UnfairLock&) = delete;
  UnfairLock& operator=(const UnfairLock&) = delete;

  void lock() noexcept QB_ACQUIRE() {
    uint32_t expected = 0;
    if (!word_.compare_exchange_strong(expected, detail::currentThreadID(), std::memory_order_acquire,
                                       std::memory_order_relaxed))
      lockSlow();
  }
  bool try_lock() noexcept QB_TRY_ACQUIRE(true) {
    uint32_t expected = 0;
    return word_.compare_exchange_strong(expected, detail::currentThreadID(), std::memory_order_acquire,
                                         std::memory_order_relaxed);
  }
  void unlock() noexcept QB_RELEASE() {
    uint32_t expected = detail::currentThreadID();
    if (!word_.compare_exchange_strong(expected, 0, std::memory_order_release, std::memory_order_relaxed))
      unlockSlow();
  }

  // Abort unless the calling thread holds / does not hold the lock.
  void assertOwner() const noexcept QB_ASSERT_CAPABILITY(this);
  void assertNotOwner() const noexcept;

 private:
  static constexpr uint32_t kWaiters = 0x80000000u;
  void lockSlow() noexcept;
  void unlockSlow() noexcept;

  // 0 when free; else the owner's thread ID, with kWaiters when a thread may
  // be asleep waiting for it.
  std::atomic<uint32_t> word_{0};
};

// Its own bodies are not checked: whether they take the inner lock depends
// on the depth, which the analysis cannot follow.
class QB_CAPABILITY("mutex") RecursiveLock {
 public:
  using Guard = ScopedLock<RecursiveLock>;

  constexpr RecursiveLock() noexcept = default;
  RecursiveLock(const RecursiveLock&) = delete;
  RecursiveLock& operator=(const RecursiveLock&) = delete;

  void lock() noexcept QB_ACQUIRE() QB_NO_THREAD_SAFETY_ANALYSIS {
    if (reenter()) return;
    lock_.lock();
    take();
  }
  bool try_lock() noexcept QB_TRY_ACQUIRE(true) QB_NO_THREAD_SAFETY_ANALYSIS {
    if (reenter()) return true;
    if (!lock_.try_lock()) return false;
    take();
    return true;
  }
  void unlock() noexcept QB_RELEASE() QB_NO_THREAD_SAFETY_ANALYSIS {
    lock_.assertOwner();
    if (--depth_ == 0) {
      owner_.store(0, std::memory_order_relaxed);
      lock_.unlock();
    }
  }
  void assertOwner() const noexcept QB_ASSERT_CAPABILITY(this) { lock_.assertOwner(); }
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

  UnfairLock lock_;  // held from the outermost lock() to the last unlock()
  // Written only by the owner; another thread reading it sees either 0 or a
  // thread ID that is not its own, which is all lock() needs.
  std::atomic<uint32_t> owner_{0};
  uint32_t depth_ = 0;
};

class QB_CAPABILITY("mutex") RWLock {
 public:
  using ReadGuard = SharedScopedLock<RWLock>;
  using WriteGuard = ScopedLock<RWLock>;

  constexpr RWLock() noexcept = default;
  RWLock(const RWLock&) = delete;
  RWLock& operator=(const RWLock&) = delete;
  ~RWLock() { pthread_rwlock_destroy(&lock_); }

  void lock_shared() noexcept QB_ACQUIRE_SHARED() { pthread_rwlock_rdlock(&lock_); }
  bool try_lock_shared() noexcept QB_TRY_ACQUIRE_SHARED(true) { return pthread_rwlock_tryrdlock(&lock_) == 0; }
  void unlock_shared() noexcept QB_RELEASE_SHARED() { pthread_rwlock_unlock(&lock_); }
  void lock() noexcept QB_ACQUIRE() { pthread_rwlock_wrlock(&lock_); }
  bool try_lock() noexcept QB_TRY_ACQUIRE(true) { return pthread_rwlock_trywrlock(&lock_) == 0; }
  void unlock() noexcept QB_RELEASE() { pthread_rwlock_unlock(&lock_); }

 private:
  pthread_rwlock_t lock_ = PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP;
};

}  // namespace dispatch
