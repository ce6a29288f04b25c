// The slow paths of the locks, thread IDs, thread-specific keys and the
// report of programming errors.
#include "Dispatch/Locks.h"
#include "Dispatch/ThreadSpecific.h"

#include "Fatal.h"
#include "Futex.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace dispatch::detail {

// Holds the contended paths of a futex lock whose word is zero when free and otherwise carries the
// owner's thread ID, with kWaiters added once threads may be asleep on it. Ownership checks
// compare that ID with one cached per thread, filled on first use and cleared in a forked child.
// Misuse ends the process through fatal(), which cuts long messages to its fixed buffer.
__thread uint32_t tCurrentThreadID __attribute__((tls_model("initial-exec"))) = 0;

namespace {

// A forked child's thread has a new ID; forget the parent's.
__attribute__((constructor)) void forgetThreadIDInChild() {
  pthread_atfork(nullptr, nullptr, [] { tCurrentThreadID = 0; });
}

}  // namespace

uint32_t currentThreadIDSlow() noexcept {
  if (!tCurrentThreadID) tCurrentThreadID = static_cast<uint32_t>(gettid());
  return tCurrentThreadID;
}

bool isMainThread() noexcept { return currentThreadID() == static_cast<uint32_t>(getpid()); }

void fatal(const char* format, ...) {
  char message[512];
  va_list ap;
  va_start(ap, format);
  vsnprintf(message, sizeof message, format, ap);
  va_end(ap);
  fprintf(stderr, "Dispatch: %s\n", message);
  fflush(stderr);
  abort();
}

}  // namespace dispatch::detail

namespace dispatch {

using detail::currentThreadID;
using detail::fatal;

void UnfairLock::lockSlow() noexcept {
  const uint32_t me = currentThreadID();
  for (int spin = 0; spin < 100; ++spin) {
    uint32_t v = word_.load(std::memory_order_relaxed);
    if ((v & ~kWaiters) == me) fatal("an UnfairLock was locked again by the thread that holds it");
    if (v == 0 && word_.compare_exchange_weak(v, me, std::memory_order_acquire, std::memory_order_relaxed)) return;
    detail::cpuRelax();
  }
  // From now on take the lock with the waiters bit: other threads may still
  // be asleep behind this one.
  for (;;) {
    uint32_t v = word_.load(std::memory_order_relaxed);
    if (v == 0) {
      // With A and B asleep, unlockSlow() zeroes the word and wakes only A. Because A takes the
      // lock with kWaiters set, its own unlock wakes B; without the bit B would sleep on. The
      // price is at most a needless wake when nobody is left.
      if (word_.compare_exchange_weak(v, me | kWaiters, std::memory_order_acquire, std::memory_order_relaxed))
        return;
      continue;
    }
    // The bit has to be in the word before sleeping, since unlockSlow() wakes nobody without it.
    // If the word changes after this, futexWait() returns at once because it no longer equals v.
    if (!(v & kWaiters)) {
      if (!word_.compare_exchange_weak(v, v | kWaiters, std::memory_order_relaxed, std::memory_order_relaxed))
        continue;
      v |= kWaiters;
    }
    detail::futexWait(&word_, v);
  }
}

void UnfairLock::unlockSlow() noexcept {
  const uint32_t me = currentThreadID();
  uint32_t v = word_.load(std::memory_order_relaxed);
  if ((v & ~kWaiters) != me) {
    if (v == 0) fatal("an UnfairLock that is not locked was unlocked");
    fatal("an UnfairLock held by thread %u was unlocked by thread %u", v & ~kWaiters, me);
  }
  // One exchange drops the owner and the bit together, so no waiter can set the bit unnoticed
  // between a check and the release.
  if (word_.exchange(0, std::memory_order_release) & kWaiters) detail::futexWake(&word_, 1);
}

void UnfairLock::assertOwner() const noexcept {
  uint32_t v = word_.load(std::memory_order_relaxed);
  if ((v & ~kWaiters) != currentThreadID()) fatal("an UnfairLock is not held by the calling thread");
}

void UnfairLock::assertNotOwner() const noexcept {
  uint32_t v = word_.load(std::memory_order_relaxed);
  if ((v & ~kWaiters) == currentThreadID()) fatal("an UnfairLock is held by the calling thread");
}

ThreadSpecificKey::ThreadSpecificKey(void (*destructor)(void*)) noexcept : destructor_(destructor) {
  if (int err = pthread_key_create(&key_, destructor_)) fatal("no thread-specific key is left (error %d)", err);
}

ThreadSpecificKey::~ThreadSpecificKey() { pthread_key_delete(key_); }

}  // namespace dispatch
