// QBReconnection.h — re-establishing a client's session state after the
// session daemon restarted (QBReconnection.cpp).
//
// Every client registers once, after its first matching handshake, for the
// daemon's notification of its session ("com.orvane.stratabase.quaybell.
// session.<id>", or ".root" for a root session); when it is posted, the
// cached pages are dropped, the connection may be made again at once, the
// process checks in again and every notification subscription is sent again.
//
// The session's reconnection helper (a process the daemon names in its
// greeting) keeps the last session information the daemon sent it, wakes a
// daemon that died (98) and hands the information back when the new daemon
// announces its start ("com.orvane.stratabase.quaybell.startup", 599).
#pragma once

#include "session/QBSessionNeighbours.h"

#include <cstdint>
#include <string>

// _QBSetUpClientSideReconnectionServices and
// _QBClientSideRegisterAsReconnectionHelper: QBSessionNeighbours.h.
// With true, first registers as the helper; then sets up the services. True.
bool _QBClientSideReconnectionPhase1(bool registerAsHelper);

namespace Quaybell::Session {

// The name of this process's session notification.
std::string sessionNotificationName();
bool haveSavedSessionInformationForTesting();

}  // namespace Quaybell::Session
