// QBErrors.h — the engine's side of the error conversions.
#pragma once

#include <string_view>

#include "Quaybell/base/QBErrors.h"

namespace Quaybell {

// The user-info keys that every error made by _QBMakeRZErrorImpl carries.
KRStringRef functionErrorKey() noexcept;  // "_QBFunction"
KRStringRef lineErrorKey() noexcept;      // "_QBLine"

// The status of a platform POSIX number by the conversion table alone (no
// errno, no logging); -1 is not a row here.
QB_NODISCARD OSStatus statusForPOSIXNumber(int32_t number) noexcept;

// An error of domain and code whose user info holds debugDescription under
// RZDebugDescriptionErrorKey (no entry when it is empty), made as by function.
kr::Ref<const RZError> makeRZErrorWithDebugDescription(KRStringRef domain, int64_t code, const char* function,
                                                       int32_t line, std::string_view debugDescription);

}  // namespace Quaybell
