// QBSessionNeighbours.h — what the connection and serial-number code of the
// session subsystem calls in its other parts: the shared page's cache and
// look-ups, the notifications and the reconnection services.
#pragma once

#include "Quaybell/session/QBSessionASN.h"
// _QBSharedMemoryInvalidateCachedSharedMemoryPages (-4: of every session).
#include "Quaybell/session/QBSharedMemory.h"

#include <sys/types.h>

// Releases every session notification of the process
// (_QBNotificationReleaseAllNotifications).
#include "Quaybell/session/QBNotifications.h"
// After a handshake whose version matched.
void _QBSetUpClientSideReconnectionServices();
// When the daemon asked this process to be its reconnection helper.
void _QBClientSideRegisterAsReconnectionHelper(uint64_t flags);

namespace Quaybell::Session {
// The session page's system-process low half (0 when none); with
// `askDaemon` the page may be fetched from the daemon first.
uint32_t pageSystemProcessLowHalf(QBSessionID session, bool askDaemon);
// The process ID of the application with this low half on the session's
// page as it is cached (0 when not there).
pid_t pageApplicationPid(QBSessionID session, uint32_t low);
}  // namespace Quaybell::Session
