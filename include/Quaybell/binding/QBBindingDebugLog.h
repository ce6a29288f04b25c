// QBBindingDebugLog.h — the two process-wide debug settings of binding
// evaluation: reason tracking (why each binding was chosen) and the plain
// text trace file. Both are plain globals, read without synchronisation;
// nothing in the library sets them.
#pragma once

#include <cstdio>

#include "Quaybell/base/QBBase.h"

QB_EXTERN_C_BEGIN

// Turns the recording of reasons on or off for every evaluation.
QB_EXPORT void _QBBindingSetReasonTrackingEnabled(bool enabled);
// Sets the trace file (NULL: none). The caller owns the stream and keeps it
// open while it is set.
QB_EXPORT void _QBBindingSetLogFile(FILE* file);

QB_EXTERN_C_END
