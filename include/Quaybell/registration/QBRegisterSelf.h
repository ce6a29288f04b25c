// QBRegisterSelf.h — an application's registration of itself when it checks
// in with its session.
//
// _QBRegisterSelf(info dictionary) → 0, always:
// - When this process may use the modify service (its audit token), it sends
//   the one-way registerSelf (a failure is logged: "Failed to register self:
//   %{public}@") and drops its mapped database, which the daemon changes.
// - When "QBFileQuarantineEnabled" reads true, the process's quarantine
//   properties become its bundle name and identifier (each only when a
//   string) and the expression of "QBFileQuarantineExcludedPathPatterns"
//   (QBQuarantinePathExpression.h), when there is one.
// Callers run it on the serial check-in registration queue "qb.registerq"
// (_QBGetCheckInRegistrationQueue), made once per process.
#pragma once

#include "Dispatch/Queue.h"
#include "Quaybell/base/QBBase.h"

QB_EXTERN_C_BEGIN

QB_NODISCARD QB_EXPORT OSStatus _QBRegisterSelf(KRDictionaryRef infoDictionary);

QB_EXTERN_C_END

QB_EXPORT dispatch::Queue _QBGetCheckInRegistrationQueue(void);
