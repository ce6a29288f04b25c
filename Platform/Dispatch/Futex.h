// Futex.h — waiting on a 32-bit word without a lock.
//
// A wake may arrive for a word whose owner has already gone (the waker's
// last step); waits therefore always re-check their condition in a loop, and
// the address is never dereferenced by these calls.
#pragma once

#include <atomic>
#include <climits>
#include <cstdint>
#include <ctime>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace dispatch::detail {

inline void futexWait(std::atomic<uint32_t>* word, uint32_t expected) noexcept {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

inline void futexWake(std::atomic<uint32_t>* word, int count = INT_MAX) noexcept {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

inline void cpuRelax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Spins until `done()` or until about `nanoseconds` have passed; returns
// whether done() became true. Waking a sleeping thread costs microseconds,
// so a wait that is about to end is better spent spinning briefly.
template <class Done>
bool spinUntil(Done done, uint64_t nanoseconds) noexcept {
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (unsigned i = 1;; ++i) {
    if (done()) return true;
    cpuRelax();
    if ((i & 63) == 0) {
      timespec t;
      clock_gettime(CLOCK_MONOTONIC, &t);
      uint64_t spent = static_cast<uint64_t>(t.tv_sec - start.tv_sec) * 1000000000ull +
                       static_cast<uint64_t>(t.tv_nsec) - static_cast<uint64_t>(start.tv_nsec);
      if (spent >= nanoseconds) return done();
    }
  }
}

// A few microseconds: enough for a hand-off already under way, short
// enough that spinning threads do not delay, on a busy machine, the thread
// they wait for.
inline constexpr uint64_t kSpinNanoseconds = 3000;

}  // namespace dispatch::detail
