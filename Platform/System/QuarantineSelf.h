// QuarantineSelf.h — this process's quarantine record, for System's own
// sources (the hand-over to launched processes).
#pragma once

#include "System/Quarantine.h"

#include <optional>

namespace sys {

// A copy of this process's record; none when it has none.
std::optional<ProcessQuarantineRecord> selfQuarantineRecord();
// Makes the record this process's.
void setSelfQuarantineRecord(ProcessQuarantineRecord record);

}  // namespace sys
