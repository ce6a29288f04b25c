// qbtool's commands over the login session's daemon (quaybelld), each thin
// over the exported session functions:
//   checkin <bundle>  checks this process in as the bundle's application
//                     (its identifier and name, "ApplicationType"
//                     "Foreground", this pid), prints "checked in as
//                     0x<serial number>", signals ready and stays until
//                     SIGTERM or SIGINT; then tells the daemon it quits with
//                     exit status 0
//   running           one line per running application of the session, in
//                     the order the daemon's list gives them:
//                     "<mark> 0x<serial number> <pid> <bundle-id> <name>",
//                     the mark "*" for the front application, else " "; an
//                     item the record lacks prints as "-"
// Serial numbers print in their packed form (high half << 32 | low half).
#pragma once

#include <string>

namespace qbtool {

// Returns 0 after the signal and a quit the daemon accepted, else 1 with one
// line in err (no daemon, a folder that is no application bundle, a refused
// readiness or quit). Lines for standard output go out as they happen.
int checkInAndWait(const std::string& bundle, std::string& err);
// 0, or 1 with a line in err when no session daemon answers.
int printRunningApplications(std::string& out, std::string& err);

}  // namespace qbtool
