// The runnable-thread count of /proc/loadavg's text: no crash on any text,
// and a count found is the digits just before the first "/" after the
// third space.
#include "Dispatch/MachineLoad.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto runnable = dispatch::runnableThreadsInLoadAverage(text)) {
    size_t at = 0;
    for (int field = 0; field < 3; ++field) at = text.find(' ', at) + 1;
    const size_t slash = text.find('/', at);
    if (slash == std::string_view::npos || slash == at) std::abort();
    uint64_t value = 0;
    for (size_t i = at; i < slash; ++i) {
      if (text[i] < '0' || text[i] > '9') std::abort();
      value = value * 10 + uint64_t(text[i] - '0');
      if (value > UINT32_MAX) std::abort();
    }
    if (value != *runnable) std::abort();
  }
  return 0;
}
