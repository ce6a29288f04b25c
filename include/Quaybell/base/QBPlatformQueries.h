// QBPlatformQueries.h — the platform answers that the library exports: the
// machine's CPU type.
//
// _QBGetCPUType is determined once per process and may be called from any
// thread.
#pragma once

#include "Quaybell/base/QBBase.h"

QB_EXTERN_C_BEGIN

// The ARM64 type when this process runs under binary translation; otherwise
// the machine's CPU type (x86-64 for an x86 machine); 0 when it cannot be told.
QB_EXPORT int32_t _QBGetCPUType(void);

QB_EXTERN_C_END
