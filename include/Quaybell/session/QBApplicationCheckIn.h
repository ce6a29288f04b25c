// QBApplicationCheckIn.h — an application's check-in with its session's
// daemon, its readiness and its quitting; launch synchronisation and named
// connections.
//
// Status codes: 0 success; -50 bad argument or refused reply; -600 no reply or
// "success" false; -13052 already checked in (a wait treats it as success);
// -13054 the session normalizes to 0; -13056 no connection to the daemon;
// -1 a wait that could not be set up, was told of an error, or timed out.
#pragma once

#include "Quaybell/base/QBBase.h"
#include "DWQ/DWQBase.h"
#include "Quaybell/session/QBSessionASN.h"

#include <sys/types.h>

QB_EXTERN_C_BEGIN

// The session's record of this process (owned) or NULL. A dictionary holding
// only "pid" asks for the record without checking in.
QB_EXPORT KRDictionaryRef _QBApplicationCheckIn(QBSessionID session, KRDictionaryRef info);
QB_NODISCARD QB_EXPORT OSStatus _QBSignalApplicationReady(QBSessionID session, QBASNRef asn);
QB_NODISCARD QB_EXPORT OSStatus _QBApplicationQuitting(QBSessionID session, QBASNRef asn, int32_t exitStatus);
// Checks in again from what the process kept (after a daemon restart).
QB_EXPORT void _QBReCheckinApplication(void);

// Tells the daemon of a launched application; *outResult (when given) gets
// its record (owned) or NULL.
QB_NODISCARD QB_EXPORT OSStatus _RQENotifyServerSideAboutLaunchedApplication(QBSessionID session, KRDictionaryRef info,
                                                                             int executableFD, KRDictionaryRef modifiers,
                                                                             int pid, bool rbExitNotification,
                                                                             KRDictionaryRef* outResult);
// Blocks (at most 30 seconds) until the application has checked in.
QB_NODISCARD QB_EXPORT OSStatus _QBWaitForApplicationCheckIn(QBSessionID session, QBASNRef asn);
// Registers `listener` under `name` with the daemon; `uid` (a number) is
// honoured only for a root caller.
QB_NODISCARD QB_EXPORT OSStatus _QBRegisterNamedDWQConnection(QBSessionID sessionID, KRStringRef name, KRNumberRef uid,
                                                              dwq_connection_t listener);
// A new connection (owned) to the listener registered under `name`, or NULL.
QB_EXPORT dwq_connection_t _QBCreateVXUIConnectionForLaunching(QBSessionID sessionID, KRStringRef name, KRNumberRef uid);
// The UI agent offers itself to the session as "vxuiagent", in the
// background, retrying; returns 0 at once.
QB_NODISCARD QB_EXPORT OSStatus _QBRegisterAsSessionLauncherClient(uid_t uid);
// Keeps the launch modifiers of an application with the daemon (380).
QB_NODISCARD QB_EXPORT OSStatus _QBPostLaunchModifiers(QBSessionID session, QBASNRef asn, KRDictionaryRef modifiers);

QB_EXTERN_C_END
