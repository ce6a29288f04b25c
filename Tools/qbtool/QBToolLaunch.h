// qbtool's "launch" command: launch an application bundle through the
// library's launch entry, as the open machinery does for a handler that is
// not running.
#pragma once

#include <string>
#include <vector>

namespace qbtool {

// The bundle is its folder or a registered application's bundle
// identifier. Finds the bundle's unit in the database (registering the bundle first,
// through the daemon when there is one, when the database does not know it),
// then launches it asynchronously with the given arguments and this
// process's environment (as an open launches an application); with a non-empty
// `stdoutPath` the application's standard output goes to that file. Writes
// "launched as 0x<high>-0x<low>" (or "already running as ..." when an
// instance was reused), then "pid <pid>" when the session knows it. Returns
// 0, or 1 with one line in err: the failure's status and its error.
int launchBundle(const std::string& named, const std::string& stdoutPath, const std::vector<std::string>& arguments,
                 std::string& out, std::string& err);

}  // namespace qbtool
