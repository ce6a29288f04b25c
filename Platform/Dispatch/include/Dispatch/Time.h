// Time.h — points in time for deadlines, delays and timers.
//
// A Time is a count of nanoseconds on the monotonic clock (CLOCK_MONOTONIC):
// it never jumps when the wall clock is changed, and it does not advance
// while the machine sleeps. Two values are special: kTimeNow (0) stands for
// "the moment the call is made" and kTimeForever for "never" (a wait without
// limit, a timer that does not repeat).
#pragma once

#include "Dispatch/Base.h"

#include <cstdint>

namespace dispatch {

using Time = uint64_t;

inline constexpr Time kTimeNow = 0;
inline constexpr Time kTimeForever = ~0ull;

inline constexpr uint64_t kNSecPerSec = 1000000000ull;
inline constexpr uint64_t kNSecPerMSec = 1000000ull;
inline constexpr uint64_t kNSecPerUSec = 1000ull;
inline constexpr uint64_t kUSecPerSec = 1000000ull;
inline constexpr uint64_t kMSecPerSec = 1000ull;

// The current reading of the monotonic clock (never kTimeNow).
DQ_EXPORT Time now() noexcept;

// `when` (kTimeNow for the current time) moved by `delta` nanoseconds. The
// result saturates: it never wraps, never reaches kTimeNow by going
// backwards, and kTimeForever stays kTimeForever.
DQ_EXPORT Time time(Time when, int64_t delta) noexcept;

// kTimeNow moved by a number of seconds, truncated to whole nanoseconds.
// Infinity and values too large for the clock give kTimeForever; NaN and
// negative values give the current time.
DQ_EXPORT Time timeAfterSeconds(double seconds) noexcept;

}  // namespace dispatch
