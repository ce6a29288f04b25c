// qbtool's "db" command: open the user's database (or a store file) the way
// any client of the library does, and describe its header.
#pragma once

#include <string>

namespace qbtool {

// Opens a database context (on the store file at path when it is not empty,
// else on the default database of this process's user) and writes the
// header's facts to out. Returns 0, or 1 with a message in err.
int printDatabase(const std::string& path, std::string& out, std::string& err);

// For the commands that answer from the database: with a daemon, this
// process never builds a database of its own, so that nothing is answered
// from an empty one while the daemon starts or is down; the daemon is
// waited for within the library's bound. Returns 0 once the database can be
// had (the daemon's, or with QB_NO_SERVER=1 this process's own), else 1
// with a line in err.
int reachDatabase(std::string& err);

// The socket file this user's clients reach the database daemon (qbd) at,
// and the session daemon (quaybelld, or the service __QBDWQSERVICENAME
// names), for the lines that say no daemon answers there.
std::string databaseSocket();
std::string sessionSocket();


}  // namespace qbtool
