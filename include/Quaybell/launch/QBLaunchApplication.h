// QBLaunchApplication.h — the legacy launch entry, kept for callers that
// still link it; this platform does not support it.
#pragma once

#include "Quaybell/base/QBBase.h"

QB_EXTERN_C_BEGIN

// Answers -4 (not supported) at once, whatever it is given; the arguments
// are neither read nor kept.
QB_EXPORT int32_t _QBLaunchApplication(const void* parameters, ...);

QB_EXTERN_C_END
