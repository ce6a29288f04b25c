// QBSessionNeighbours.h — what the connection, serial-number, check-in and
// launch code of the session subsystem calls in its other parts (the shared
// page, application information, the front application, notifications,
// reconnection and the agent connection). Until a part lands, its functions
// are stand-ins in QBSessionPageStandIns.cpp or
// QBSessionNotificationStandIns.cpp that answer as an absent part would.
#pragma once

#include "DWQ/DWQBase.h"
#include "Quaybell/session/QBApplicationInformation.h"
#include "Quaybell/session/QBSessionASN.h"
// _QBSharedMemoryInvalidateCachedSharedMemoryPages (-4: of every session).
#include "Quaybell/session/QBSharedMemory.h"

#include <sys/types.h>

// _QBNotificationReleaseAllNotifications and _QBSendNotification.
#include "Quaybell/session/QBNotifications.h"

QB_EXTERN_C_BEGIN
// The session's front application (owned) or NULL.
QB_EXPORT QBASNRef _QBCopyFrontUIApplication(QBSessionID session);
// After a handshake whose version matched.
QB_EXPORT void _QBSetUpClientSideReconnectionServices(void);
// When the daemon asked this process to be its reconnection helper.
QB_EXPORT void _QBClientSideRegisterAsReconnectionHelper(uint64_t flags);
QB_EXPORT bool _QBClientSideReconnectionPhase1(bool registerAsHelper);
// The UI agent's connection (borrowed) or NULL.
QB_EXPORT dwq_connection_t _QBAgentGetConnection(void);
QB_EXTERN_C_END

namespace Quaybell::Session {
// The session page's system-process low half (0 when none); with
// `askDaemon` the page may be fetched from the daemon first.
uint32_t pageSystemProcessLowHalf(QBSessionID session, bool askDaemon);
// The process ID of the application with this low half on the session's
// page as it is cached (0 when not there).
pid_t pageApplicationPid(QBSessionID session, uint32_t low);
}  // namespace Quaybell::Session
