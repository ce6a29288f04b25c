// Helpers shared by the Dispatch tests.
#pragma once

#include "Dispatch/Dispatch.h"

#include <atomic>
#include <chrono>

namespace dqtest {

// Bounds are generous: a test waits on a condition, never for a fixed time,
// and a bound only stops a broken test from hanging.
inline dispatch::Time deadline(double seconds = 10) { return dispatch::timeAfterSeconds(seconds); }

inline double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Keeps the thread busy for a moment without sleeping.
inline void busyWork(int steps) {
  std::atomic<int> x{0};
  for (int i = 0; i < steps; ++i) x.fetch_add(1, std::memory_order_relaxed);
}

// Counts how many callers are inside at once and remembers the most.
class Occupancy {
 public:
  void enter() {
    int now = inside_.fetch_add(1) + 1;
    for (int m = most_.load(); now > m && !most_.compare_exchange_weak(m, now);) {
    }
  }
  void leave() { inside_.fetch_sub(1); }
  int most() const { return most_.load(); }
  int inside() const { return inside_.load(); }

 private:
  std::atomic<int> inside_{0};
  std::atomic<int> most_{0};
};

}  // namespace dqtest
