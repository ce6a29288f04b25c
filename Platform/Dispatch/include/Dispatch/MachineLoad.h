// MachineLoad.h — whether the machine has more runnable threads than this
// process may use processors.
//
// A thread that runs out of work spins for a few microseconds before it
// sleeps, because waking it costs more; but when every processor already
// has a thread to run, the spin only takes the processor from the thread it
// waits for. The answer is the kernel's count of runnable threads
// (/proc/loadavg), read again at most every kLoadRefreshMilliseconds by
// whichever thread asks first, so asking costs a clock read.
#pragma once

#include "Dispatch/Base.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace dispatch {

inline constexpr int64_t kLoadRefreshMilliseconds = 10;

// True when more threads are runnable than the processors this process may
// run on; false when that is not known.
DQ_EXPORT bool machineOversubscribed() noexcept;

// The runnable threads in the text of /proc/loadavg ("0.52 0.58 0.59 3/412
// 1234": 3); nothing when the text is not of that form.
DQ_EXPORT std::optional<uint32_t> runnableThreadsInLoadAverage(std::string_view text) noexcept;

}  // namespace dispatch
