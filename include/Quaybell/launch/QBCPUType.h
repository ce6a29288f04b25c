// QBCPUType.h — the machine's CPU type and the ordering of CPU types that
// launching uses to choose among an executable's slices.
//
// _QBGetCPUType is determined once per process and may be called from any
// thread. The score is a constant-time table look-up.
#pragma once

#include "Quaybell/base/QBBase.h"

QB_EXTERN_C_BEGIN

// The ARM64 type when this process runs under binary translation; otherwise
// the machine's CPU type (x86-64 for an x86 machine); 0 when it cannot be told.
QB_EXPORT int32_t _QBGetCPUType(void);

// The preference of a CPU type, lower first: arm64 1, x86-64 2, x86 3,
// ppc64 4, ppc 5, arm 6, any other 0xFFFFFFFF.
QB_EXPORT uint32_t _QBScoreCPUType(int32_t type);

QB_EXTERN_C_END
