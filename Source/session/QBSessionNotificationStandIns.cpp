// Stand-ins of the notification, reconnection and agent services for the
// connection and check-in code, until they land: nothing to release, set up
// or post, no agent. Delete each one with the real one.
#include "session/QBSessionNeighbours.h"

void _QBNotificationReleaseAllNotifications(void) {}
void _QBSetUpClientSideReconnectionServices(void) {}
void _QBClientSideRegisterAsReconnectionHelper(uint64_t) {}
bool _QBClientSideReconnectionPhase1(bool) { return true; }
OSStatus _QBSendNotification(QBSessionID, int32_t, const void*, QBASNRef, double) { return 0; }
dwq_connection_t _QBAgentGetConnection(void) { return nullptr; }
