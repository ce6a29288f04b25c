// KRDate.h — points in time.
//
// A date is an immutable absolute time: seconds since 1 January 2001 00:00:00
// UTC, as a double. Dates are equal when their absolute times are equal. A
// date's description is its time in UTC, "2001-01-01 00:00:00 +0000".
#pragma once

#include "Kelvane/KRBase.h"

KR_EXTERN_C_BEGIN

KR_EXPORT extern const KRTimeInterval kKRAbsoluteTimeIntervalSince1970;  // 978307200
KR_EXPORT extern const KRTimeInterval kKRAbsoluteTimeIntervalSince1904;  // 3061152000

// The current time of the system clock.
KR_EXPORT KRAbsoluteTime KRAbsoluteTimeGetCurrent(void);

KR_EXPORT KRTypeID KRDateGetTypeID(void);
KR_EXPORT KRDateRef KRDateCreate(KRAllocatorRef allocator, KRAbsoluteTime at);
KR_EXPORT KRAbsoluteTime KRDateGetAbsoluteTime(KRDateRef theDate);
// theDate minus otherDate, in seconds.
KR_EXPORT KRTimeInterval KRDateGetTimeIntervalSinceDate(KRDateRef theDate, KRDateRef otherDate);
KR_EXPORT KRComparisonResult KRDateCompare(KRDateRef theDate, KRDateRef otherDate, void* context);

KR_EXTERN_C_END
