// QBLaunchSession.h — what a launch asks of the session daemon around the
// process it starts: the launch-modifier keys, a serial number before the
// process exists (120), ending an application by serial number, and letting
// a process that was started stopped run.
#pragma once

#include "Quaybell/base/QBASN.h"
#include "Quaybell/base/QBBase.h"
#include "Quaybell/session/QBSessionASN.h"

#include <stdint.h>

QB_EXTERN_C_BEGIN

// Launch-modifier keys (values are the boolean true unless said otherwise).
QB_EXPORT extern const KRStringRef _kQBLaunchModifierRefConKey;                          // "QBLaunchRefCon" (int64)
QB_EXPORT extern const KRStringRef _kQBLaunchModifierDoNotMakeFrontmostWhenReadyKey;     // "QBLaunchDoNotBringFrontmost"
QB_EXPORT extern const KRStringRef _kQBLaunchModifierAsyncKey;                           // "QBLaunchAsync"
QB_EXPORT extern const KRStringRef _kQBLaunchModifierNewCopyKey;                         // "QBLaunchNewCopy"
QB_EXPORT extern const KRStringRef _kQBLaunchModifierLaunchInStoppedStateKey;            // "QBLaunchStopped"
QB_EXPORT extern const KRStringRef _kQBLaunchModifiersLaunchedBecauseOfPersistenceKey;   // "QBLaunchModifiersLaunchedBecauseOfPersistence"
QB_EXPORT extern const KRStringRef _kQBLaunchModifierLaunchedHiddenKey;                  // "QBLaunchedHidden"
QB_EXPORT extern const KRStringRef _kQBLaunchModifierLaunchAndHideOthersKey;             // "QBLaunchAndHideOthers"
QB_EXPORT extern const KRStringRef _kQBLaunchModifierDoNotAddToRecentApplicationsKey;    // "QBLaunchModifierDoNotAddToRecentApplications"

// Kill options.
enum : uint32_t {
  kQBKillApplicationUseSIGKILL = 2,
  kQBKillApplicationMarkAsQuit = 4,
};

// A new serial number (owned) from the session daemon, or NULL.
QB_EXPORT QBASNRef _QBAllocatePSN(QBSessionID session);
// 0 when the signal went out, its error number when it failed, -13054 for a
// session resolving to 0, -50 without asn or a valid process ID, -13056 when
// the session daemon may not be used.
QB_NODISCARD QB_EXPORT OSStatus _QBKillApplication(QBSessionID session, QBASNRef asn, uint32_t options);
// Lets the process named by the information's "pid" run: -50 for a missing
// pid or one below 2, -10810 when no SIGCONT could be delivered.
QB_NODISCARD QB_EXPORT OSStatus _QBStartLaunchedApplication(QBSessionID session, KRDictionaryRef information);

QB_EXTERN_C_END
