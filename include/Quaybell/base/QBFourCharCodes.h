// QBFourCharCodes.h — four-character codes (type and creator codes, bundle
// signatures) read from strings.
//
// A code packs up to four characters of the platform's 8-bit Roman encoding
// into 32 bits, the first character in the most significant byte; a shorter
// string leaves the low bytes 0. Both functions are pure, allocate nothing
// and are thread-safe.
#pragma once

#include "Quaybell/base/QBBase.h"

QB_EXTERN_C_BEGIN

// The code of a string's first up to four characters; 0 when the value is
// not a string or one of those characters has no 8-bit Roman form.
QB_EXPORT OSType _QBGetRawOSTypeForPossibleString(KRTypeRef value);
// The same, except that "????" (the code of no code, 0x3F3F3F3F) gives 0.
QB_EXPORT OSType _QBGetOSTypeForPossibleString(KRTypeRef value);

QB_EXTERN_C_END
