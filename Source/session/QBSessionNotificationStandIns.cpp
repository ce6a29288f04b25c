// Stand-ins of the reconnection services for the connection and check-in
// code, until they land: nothing to set up. Delete each one with the real one.
#include "session/QBSessionNeighbours.h"

void _QBSetUpClientSideReconnectionServices(void) {}
void _QBClientSideRegisterAsReconnectionHelper(uint64_t) {}
bool _QBClientSideReconnectionPhase1(bool) { return true; }
