// Monotonic time.
#include "Dispatch/Time.h"

#include <cmath>
#include <ctime>

namespace dispatch {

// Reads the monotonic clock in nanoseconds and offsets times, clamping to 1 or kTimeForever
// instead of wrapping round.
Time now() noexcept {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  Time t = static_cast<Time>(ts.tv_sec) * kNSecPerSec + static_cast<Time>(ts.tv_nsec);
  return t == kTimeNow ? 1 : t;
}

Time time(Time when, int64_t delta) noexcept {
  if (when == kTimeForever) return kTimeForever;
  Time base = when == kTimeNow ? now() : when;
  if (delta >= 0) {
    Time d = static_cast<Time>(delta);
    return base >= kTimeForever - d ? kTimeForever : base + d;
  }
  Time d = static_cast<Time>(-(delta + 1)) + 1;  // |delta| without overflow
  // Going back 10 from 5 gives 1, not a huge wrapped value.
  return base <= d ? 1 : base - d;
}

Time timeAfterSeconds(double seconds) noexcept {
  if (std::isnan(seconds) || seconds <= 0) return now();
  double ns = seconds * static_cast<double>(kNSecPerSec);
  // Just under the int64_t limit of about 9.22e18, so the cast below stays in range.
  if (ns >= 9.2e18) return kTimeForever;
  return time(kTimeNow, static_cast<int64_t>(ns));
}

}  // namespace dispatch
