// KRDataSpan.h — a data object's bytes and length in one call, for hot paths
// that read many small data objects (KRDataGetBytePtr and KRDataGetLength
// are a call each).
//
// The bytes stay valid, unchanged, while the caller holds the data object
// (a mutable data object: until it is changed). Not a data object: the
// programming error of KRDataGetLength.
#pragma once

#include "Kelvane/KRData.h"

KR_EXTERN_C_BEGIN

// The bytes, with their count in *outLength.
KR_EXPORT const uint8_t* _KRDataGetSpan(KRDataRef theData, KRIndex* outLength);

KR_EXTERN_C_END
