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

#include <atomic>
#include <cstdint>
#include <string>

// _QBSetUpClientSideReconnectionServices,
// _QBClientSideRegisterAsReconnectionHelper and
// _QBClientSideReconnectionPhase1 (with true, first registers as the helper;
// then sets up the services; true): QBSessionNeighbours.h.

namespace Quaybell::Session {

std::atomic<bool>& helperRefusedForTesting();

// The name of this process's session notification.
std::string sessionNotificationName();
bool haveSavedSessionInformationForTesting();
// Drops what the daemon handed this process as its session's helper, so that
// a later daemon under the same name is not given an earlier one's session.
void forgetSavedSessionInformationForTesting();
// Tests: a process that is never the helper, whatever the daemon asks (the
// test program itself, whose many daemons would otherwise hand it their
// sessions).
void refuseToBeReconnectionHelperForTesting(bool refuse);

}  // namespace Quaybell::Session
