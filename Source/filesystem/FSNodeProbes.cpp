// The QBFSNode probes as a switch and a debug line.
#include "filesystem/FSNodeProbes.h"

#include "Kelvane/KREnvironment.h"
#include "Quaybell/base/QBLogging.h"

#include <atomic>
#include <cstring>

namespace Quaybell::FSNodeProbes {

namespace {

// Reads the environment once to set the initial state of a single flag, which setEnabled can
// overwrite and both probes test before they log.
bool enabledByEnvironment() noexcept {
  const char* value = kr::environment::value("QB_TRACE_FSNODE");
  // Unset, empty and exactly "0" mean off; "00" or "no" means on.
  return value && *value && std::strcmp(value, "0") != 0;
}

std::atomic<bool> gEnabled{enabledByEnvironment()};

}  // namespace

// Relaxed order is enough because no other data is published through the flag.
bool enabled() noexcept { return gEnabled.load(std::memory_order_relaxed); }
void setEnabled(bool on) noexcept { gEnabled.store(on, std::memory_order_relaxed); }

void useFSRef(uint8_t reason) {
  if (enabled()) QB_LOG_DEBUG(_QBDefaultLog(), "QBFSNode:UseFSRef(%d)", int(reason));
}

void useResourceFork(uint8_t reason) {
  if (enabled()) QB_LOG_DEBUG(_QBDefaultLog(), "QBFSNode:UseResourceFork(%d)", int(reason));
}

}  // namespace Quaybell::FSNodeProbes
