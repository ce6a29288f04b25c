// StatusError.h — the error object that the "WithErrors" calls give for a
// failure status. Not exported.
#pragma once

#include "Kelvane/KRBase.h"
#include "Kelvane/KRErrorFactory.h"

namespace sec {

// Sets *errors (when errors is not NULL) to NULL for status 0, else to an
// owned error of the OSStatus domain with the status as its code (NULL when
// the object layer that makes errors is not loaded). Returns status.
inline OSStatus reportStatus(OSStatus status, KRErrorRef* errors) {
  if (!errors) return status;
  *errors = nullptr;
  if (status == 0) return status;
  KRErrorInfo info{KRSTR("RZOSStatusErrorDomain"), status, FALSE, FALSE, nullptr, nullptr};
  *errors = _KRErrorCreateWithInfo(&info);
  return status;
}

}  // namespace sec
