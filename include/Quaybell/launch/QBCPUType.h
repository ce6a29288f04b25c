// QBCPUType.h — the ordering of CPU types that launching uses to choose
// among an executable's slices. The machine's own type, _QBGetCPUType, is a
// platform answer of the base utilities (Quaybell/base/QBPlatformQueries.h).
//
// The score is a constant-time table look-up; the machine's architecture
// name is worked out once per process.
#pragma once

#include "Quaybell/base/QBBase.h"
#include "Quaybell/base/QBPlatformQueries.h"

QB_EXTERN_C_BEGIN

// The preference of a CPU type, lower first: arm64 1, x86-64 2, x86 3,
// ppc64 4, ppc 5, arm 6, any other 0xFFFFFFFF.
QB_EXPORT uint32_t _QBScoreCPUType(int32_t type);

// The machine's architecture name from its CPU type: "arm64", "x86_64" or
// "armv7" (borrowed, immortal); NULL for any other type.
QB_EXPORT KRStringRef _QBGetCPUArchitecture(void);

QB_EXTERN_C_END
