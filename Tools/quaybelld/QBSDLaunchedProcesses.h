// QBSDLaunchedProcesses.h — what quaybelld keeps of a launched process and
// how it lets a stopped one run.
//
// A launcher announces (600) a process it started stopped, with its audit
// token under "QBAuditToken" and "QBStoppedState" true. The token is kept
// only when it names the announced process itself, and no client may set it
// afterwards. When a client sets "QBStoppedState" to anything but true (the
// launcher starting the application, 510, or an announcement saying so),
// quaybelld sends SIGCONT through a pidfd of the process — checked against
// the kept token, so that a process ID reused since is never hit.
//
// Call with the state's lock held.
#pragma once

#include "Kelvane/KRBase.h"
#include "QBSDaemon.h"

namespace qbsd {

// Keys a client may not set on an application's record: the daemon's own
// ("QBASN", "pid", "ChangeCount") and the announced "QBAuditToken".
bool daemonOwnedKey(KRTypeRef key);

// Sets the client's keys on the record, but the daemon's own; a
// "QBStoppedState" that is not true lets the process run.
void mergeClientInformation(Application& application, KRDictionaryRef information);

// The announcement's token: kept when it is audit-token data of the
// announced process, still running; anything else (or none) leaves the
// record as it is.
void keepLaunchAuditToken(Application& application, KRTypeRef token);

}  // namespace qbsd
