// QBBundleViability.h — the engine's side of bundle viability: the format
// rule over given machine facts, and the facts the exported predicates use.
//
// The facts are the machine's (_QBGetCPUType and the processor's AVX2 test,
// each read once) unless a test installs its own; reading them is one
// relaxed atomic load when none is installed after the first read.
#pragma once

#include <optional>

#include "Quaybell/tables/QBBundleViability.h"

namespace Quaybell::BundleViability {

struct MachineFacts {
  int32_t cpuType;       // as _QBGetCPUType answers it
  bool supportsHaswell;  // _QBPlatformSupportsHaswell
};

// The facts in force: the installed ones, else the machine's.
MachineFacts machineFacts() noexcept;
// Installs facts for the rest of the process (tests); nullopt goes back to
// the machine's.
void setMachineFactsForTesting(std::optional<MachineFacts> facts) noexcept;

// _QBBundleDataGetUnsupportedFormatFlag on a machine of those facts.
QBBundleItemFlags unsupportedFormatFlag(_QBDatabase* db, const QBBundleData* data, const MachineFacts& machine);

}  // namespace Quaybell::BundleViability
