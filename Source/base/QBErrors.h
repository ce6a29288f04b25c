// QBErrors.h — the engine's side of the error conversions.
#pragma once

#include "Quaybell/base/QBErrors.h"

namespace Quaybell {

// The user-info keys that every error made by _QBMakeRZErrorImpl carries.
KRStringRef functionErrorKey() noexcept;  // "_QBFunction"
KRStringRef lineErrorKey() noexcept;      // "_QBLine"

// The status of a platform POSIX number by the conversion table alone (no
// errno, no logging); -1 is not a row here.
QB_NODISCARD OSStatus statusForPOSIXNumber(int32_t number) noexcept;

}  // namespace Quaybell
