// Notify.h — named notifications between processes, without a daemon.
//
// A name (such as "com.orvane.Quaybell.database") has a generation counter and
// a 64-bit state, kept in one small file per name in the process's notify
// folder and changed atomically through a shared mapping of that file.
// notify_post increments the generation; every process registered for the
// name is told: a check token sees the change at its next notify_check (one
// load from the mapping, no system call), a dispatch token has its handler
// submitted to its queue. Posts that arrive before a delivery has started may
// be delivered once (coalesced). A post in this process is delivered to this
// process's tokens before notify_post returns (the handlers are submitted, not
// run); posts in other processes are delivered by the process's one watcher
// thread, woken by inotify.
//
// Folders. A process uses:
//   - QB_NOTIFY_DIR when it is set (tests);
//   - as root, the system folder /run/quaybell-notify (mode 0755, files 0644);
//   - otherwise $XDG_RUNTIME_DIR/quaybell-notify (mode 0700, files 0600);
//   - without a runtime folder, a folder of the user's own in the home:
//     $XDG_STATE_HOME/quaybell-notify, else ~/.local/state/quaybell-notify
//     (the home from the user database, under QB_ROOT), never a fixed name in
//     a folder that other users can write.
// A program started set-user-ID or with raised capabilities ignores all of
// these variables (they are read with secure_getenv), as it does QB_ROOT.
// Only the last component is created, except in the home, where the missing
// folders below the home (never the home itself) are made too, mode 0700; a
// missing $XDG_STATE_HOME is made as well. A folder that is a symbolic link,
// is not a directory, is not owned by the effective user, or is writable by
// group or others (in the home: whose mode is not exactly 0700) is refused:
// every call then fails with NOTIFY_STATUS_FAILED. A process that is not
// root also watches the system folder (QB_NOTIFY_SYSTEM_DIR when set; none
// when only QB_NOTIFY_DIR is set), read-only: its tokens see the posts of root
// as well as those of its own user. Only root posts into the system folder;
// states are kept per folder (a user's notify_set_state and notify_get_state
// use the user's own file).
//
// Names are 1 to 512 bytes without '/'; each is encoded into a file name that
// stays inside the folder (see NotifyName.cpp). Tokens are non-negative; -1 is
// never a valid token. A token is cancelled once; after notify_cancel returns,
// its handler is not started again. The first notify_check after
// registration reports whether the name was posted since registration.
//
// A folder, or a name's file, that is removed or replaced while processes use
// it is followed: each process opens the folder at the path again (a post or
// a registration makes it when it is missing) and moves every name to its
// file there. A file made anew keeps the name's state and a generation past
// the old one, and every token of a moved name reports one change (a
// dispatch token gets one delivery), as posts may have been missed meanwhile.
// A post that cannot reach the folder at the path fails with
// NOTIFY_STATUS_FAILED instead of reaching nobody: at once after the folder
// was removed, and as soon as the watcher has seen it after the folder was
// renamed or replaced.
//
// A process keeps no descriptor per name, and releases the names that no
// token uses any more. All functions are thread-safe.
#pragma once

#include "Dispatch/Queue.h"
#include "Kelvane/KRBase.h"

#include <cstdint>
#include <functional>

enum : uint32_t {
  NOTIFY_STATUS_OK = 0,
  NOTIFY_STATUS_INVALID_NAME = 1,     // empty, longer than 512 bytes, or holding '/'
  NOTIFY_STATUS_INVALID_TOKEN = 2,    // -1, never issued, or cancelled
  NOTIFY_STATUS_INVALID_REQUEST = 3,  // a missing out-parameter, queue or handler
  NOTIFY_STATUS_FAILED = 4,           // the folder or the name's file cannot be used
  NOTIFY_STATUS_INVALID_PAYLOAD = 5,  // a user info that is no property list, or too large (NotifyPayload.h)
};

enum { NOTIFY_NAME_MAX = 512 };

// A dispatch handler; it receives the token it was registered with.
using notify_handler_t = std::function<void(int token)>;

KR_EXTERN_C_BEGIN

KR_EXPORT uint32_t notify_post(const char* name);
KR_EXPORT uint32_t notify_register_check(const char* name, int* out_token);
KR_EXPORT uint32_t notify_register_dispatch(const char* name, int* out_token, const dispatch::Queue& queue,
                                            notify_handler_t handler);
// *out_changed becomes 1 when the name was posted since the last check (or
// since registration), otherwise 0.
KR_EXPORT uint32_t notify_check(int token, int* out_changed);
KR_EXPORT uint32_t notify_set_state(int token, uint64_t state);
KR_EXPORT uint32_t notify_get_state(int token, uint64_t* out_state);
KR_EXPORT uint32_t notify_cancel(int token);
KR_EXPORT bool notify_is_valid_token(int token);

KR_EXTERN_C_END
