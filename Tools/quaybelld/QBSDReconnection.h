// QBSDReconnection.h — quaybelld's announcements of restarts
// (QBSDReconnectionCommands.cpp).
#pragma once

#include "Quaybell/session/QBSessionASN.h"

namespace qbsd {

// Posts "com.orvane.stratabase.quaybell.startup": helpers hand back what they
// kept. Called once the service is served.
void announceStartup();
// Posts the session's notification ("com.orvane.stratabase.quaybell.session.
// <id>", and ".root" too for a root session): its clients check in and
// subscribe again.
void announceSession(QBSessionID session, bool rootSession);

}  // namespace qbsd
