// Whether the machine has more runnable threads than processors to run them.
#include "Dispatch/MachineLoad.h"

#include <atomic>
#include <charconv>
#include <ctime>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

namespace dispatch {

namespace {

// The affinity mask comes first because it counts just the processors this thread may run on:
// pinned to 2 of 16, it gives 2. The result is at least 1.
uint32_t usableProcessors() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return uint32_t(CPU_COUNT(&set));
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? uint32_t(online) : 1;
}

int64_t coarseMilliseconds() noexcept {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
  return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Opened for each refresh, not kept: a process's descriptors stay its own.
std::optional<uint32_t> readRunnableThreads() noexcept {
  const int fd = ::open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char text[128];
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  return n > 0 ? runnableThreadsInLoadAverage(std::string_view(text, size_t(n))) : std::nullopt;
}

// Halved so that the first call sees a long-expired check, while now - checked still fits in
// int64_t; subtracting INT64_MIN itself would overflow.
std::atomic<int64_t> gCheckedAt{INT64_MIN / 2};
std::atomic<bool> gOversubscribed{false};

}  // namespace

// For "0.20 0.18 0.12 3/512 9000" the loop steps past three spaces and the parse stops at the
// slash, giving 3.
std::optional<uint32_t> runnableThreadsInLoadAverage(std::string_view text) noexcept {
  // Three averages, then "runnable/total".
  size_t at = 0;
  for (int field = 0; field < 3; ++field) {
    at = text.find(' ', at);
    if (at == std::string_view::npos) return std::nullopt;
    ++at;
  }
  const char* first = text.data() + at;
  const char* last = text.data() + text.size();
  uint32_t runnable = 0;
  auto [end, error] = std::from_chars(first, last, runnable);
  if (error != std::errc{} || end == first || end == last || *end != '/') return std::nullopt;
  return runnable;
}

bool machineOversubscribed() noexcept {
  const int64_t now = coarseMilliseconds();
  int64_t checked = gCheckedAt.load(std::memory_order_relaxed);
  // The exchange lets one thread claim a refresh; the others return the previous answer without
  // waiting. The time is stamped before the read, so a failed read is not retried until the
  // interval has passed again.
  if (now - checked >= kLoadRefreshMilliseconds &&
      gCheckedAt.compare_exchange_strong(checked, now, std::memory_order_relaxed)) {
    static const uint32_t processors = usableProcessors();
    const std::optional<uint32_t> runnable = readRunnableThreads();
    // An unreadable count stores false, so workers go on spinning. Equality is not oversubscribed:
    // 8 runnable on 8 processors gives false, 9 gives true.
    gOversubscribed.store(runnable && *runnable > processors, std::memory_order_relaxed);
  }
  return gOversubscribed.load(std::memory_order_relaxed);
}

}  // namespace dispatch
