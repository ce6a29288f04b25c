// Stand-ins of the notification and reconnection services for the
// connection code, until they land: nothing to release or set up.
#include "session/QBSessionNeighbours.h"

void _QBSetUpClientSideReconnectionServices() {}
void _QBClientSideRegisterAsReconnectionHelper(uint64_t) {}
