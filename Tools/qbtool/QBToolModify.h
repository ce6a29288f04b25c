// qbtool's commands that change the user's database or report on its
// daemon, each a thin layer over one exported client function (through the
// daemon when there is one, else in this process's own database):
//   unregister <bundle>            _QBUnregisterURL (the bundle's folder, or a
//                                  registered application's bundle
//                                  identifier)
//   default <type-or-scheme>       prints the handler the database records
//   default <type-or-scheme> <id>  makes <id> the handler (every role of a
//                                  content type)
//   default <type-or-scheme> --remove  removes the user's choice
//   status                         the daemon's status word
// A target is a content type (a type identifier: a name with a "."; a MIME
// type, standing for its declared type) or a URL scheme (a name of a
// scheme's characters; "x-scheme-handler/<scheme>"); output names it as the
// database keeps it. A handler must be the bundle identifier of a registered
// application. Each returns 0 on success, else 1 with one line in err naming
// the target and the status or what is wrong.
#pragma once

#include <string>

namespace qbtool {

int unregisterBundle(const std::string& path, std::string& out, std::string& err);
// bundleIdentifier empty: print ("<target>: <id or none>", or with `json`
// {"target": ..., "kind": "content-type" or "scheme", "handler": <id or null>});
// remove: remove the choice.
int defaultHandler(const std::string& target, const std::string& bundleIdentifier, bool remove, std::string& out,
                   std::string& err, bool json = false);
// "status 0x<word>" and the names of its flags ("seeding", "seeded",
// "manual-rebuild"), while it seeds followed by "<seeded>/<total>" (the items
// registered or tried, of those found so far); kStatusRunning, or
// kStatusSeeding while it seeds. "status 0x0 (no answer)" and kStatusAbsent
// when the daemon gave none.
int printStatus(std::string& out, std::string& err);
// The exit statuses of "qbtool status" (2 is every command's usage error).
inline constexpr int kStatusRunning = 0;
inline constexpr int kStatusAbsent = 1;
inline constexpr int kStatusSeeding = 3;
// After a change through the daemon: waits (at most kSaveWaitLimit) until
// the daemon has saved it to its store file, so that a change reported done
// survives a killed daemon. 0 once saved (at once without a daemon), else 1
// with a line in err: the change is made but not saved yet.
int waitUntilSaved(std::string& err);
// The daemon saves at its save interval (10 s) and again, later each time,
// after a failed write.
inline constexpr double kSaveWaitLimit = 60;

}  // namespace qbtool
