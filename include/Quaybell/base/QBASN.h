// QBASN.h — application serial numbers: the core-object type "QBASN" that
// names a running application by a high and a low 32-bit part.
//
// This header holds only what the base utilities use of serial numbers (the
// type, its two parts, and making one); the application-session subsystem
// adds the rest of their interface (packing, comparison, information items).
//
// A serial number is immutable and may be shared between threads. Two serial
// numbers are equal when both parts are; the hash follows the parts.
#pragma once

#include "Quaybell/base/QBBase.h"

#include <stdint.h>

typedef const struct __QBASN* QBASNRef;

QB_EXTERN_C_BEGIN

// The runtime type of serial numbers; the class is registered once, on the
// first call.
QB_EXPORT KRTypeID _QBASNGetTypeID(void);
// A new serial number (owned), or NULL when it cannot be made.
QB_EXPORT QBASNRef _QBASNCreate(KRAllocatorRef allocator, uint32_t high, uint32_t low);
// For a serial number, stores its parts in the out-parameters that are given
// and answers true; for NULL or a value of another type stores 0 in them and
// answers false.
QB_EXPORT Boolean _QBASNExtractHighAndLowParts(KRTypeRef value, uint32_t* outHigh, uint32_t* outLow);

QB_EXTERN_C_END
