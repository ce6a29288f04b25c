// DWQServiceFolder.h — where named services live: one Unix socket per
// service name in a folder per user, and one folder for the system instance.
//
// Folders:
//   system instance (and user 0)  /run/quaybell-services, owned by root,
//                                 mode 0755 (every user may connect)
//   user <uid>                    $XDG_RUNTIME_DIR/quaybell-services for the
//                                 calling user, else /run/user/<uid>/
//                                 quaybell-services when that runtime folder
//                                 exists, else the user's private fallback
//                                 folder "quaybell-services" in its own home
//                                 (Kelvane/KRPlaces.h; none for a user
//                                 without a home); owned by the user, mode
//                                 0700
// When the environment variable QBD_SERVICE_BASE names a folder (read at
// every call), the system folder is <base>/system and a user's folder is
// <base>/uid-<uid>, so that a test runs its own services without touching the
// machine's. The system folder is root's under any base: a user who makes a
// base cannot answer for the system's services. A privileged program
// (set-user-ID and the like) ignores the environment (Kelvane/
// KREnvironment.h), so its caller cannot move the services it reaches.
//
// A folder is used only when it is a real directory (not a symbolic link),
// owned as above, and not writable by anyone else (a user's folder not even
// readable by anyone else), checked as Kelvane/KROwnedFolder.h checks; a
// user's folder is made with the folders missing above it. Sockets are bound
// and connected through the verified folder's descriptor
// (/proc/self/fd/<n>/<file>), so a folder that is replaced after the check is
// never used.
//
// Service names are encoded into file names that cannot reach outside the
// folder: letters, digits, '-', '_' and '.' (except a leading '.') stand for
// themselves and every other byte is written %XX. An encoded name longer than
// kMaxPlainFileName is replaced by "~" and 32 hexadecimal digits of the
// SHA-256 of the name. A listener also keeps a lock file "." + file + ".lock"
// (no encoded name begins with '.'), which it holds locked for its life.
#pragma once

#include "Kelvane/KRBase.h"

#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

namespace dwq {

struct ServiceLocation {
  std::string folder;
  uid_t owner = 0;
  bool system = false;  // mode 0755 rather than 0700
};

inline constexpr size_t kMaxServiceNameLength = 1024;
inline constexpr size_t kMaxPlainFileName = 80;

KR_EXPORT ServiceLocation systemServiceLocation();
// The folder of a user's services; the system's for user 0.
KR_EXPORT ServiceLocation userServiceLocation(uid_t uid);

// The file name of a service; empty for an empty name, one longer than
// kMaxServiceNameLength, or one holding a NUL.
KR_EXPORT std::string serviceFileName(std::string_view name);
KR_EXPORT std::string lockFileName(const std::string& serviceFile);

// Opens the folder (creating it first when `create` is true and it is
// missing) and checks it; returns a directory descriptor (close-on-exec) or
// -1 with the reason in `error` (also for a location without a folder).
KR_EXPORT int openServiceFolder(const ServiceLocation& location, bool create, std::string* error);

// The address of `file` inside the folder open at `folderFD`.
KR_EXPORT bool serviceAddress(int folderFD, const std::string& file, sockaddr_un& address, socklen_t& length);

// Whether a listener of this process could take the service name now (the
// calling user's folder, or the system's when `privileged`): the name can
// be a service, its folder is usable (made when missing) and no other
// process holds its lock. False with the reason in `why` otherwise, in the
// words a listener's start uses ("another process listens on <name>", or the
// folder's fault). It holds nothing afterwards: a daemon asks before it
// starts work that a second instance must not do, then listens.
KR_EXPORT bool serviceNameIsFree(const std::string& name, bool privileged, std::string* why);
// Takes the lock of the service `name` whose socket file is `file` in the
// folder open at `folderFD`: the lock's descriptor (held locked while it is
// open), or -1 with the reason in `why`.
KR_EXPORT int lockServiceFile(int folderFD, const std::string& file, const std::string& name, std::string* why);

}  // namespace dwq
