// QBEventRouting.h — the session daemon's part in delivering inter-application
// events: a process registers the listener on which it receives them (1100),
// and a sender asks for the listener of its target (1110), named by serial
// number, process ID, bundle path or bundle identifier.
//
// The daemon holds a look-up whose target has no listener yet until the
// target registers one, the time-out passes (-1712), or the target quits or
// dies (-600); so these calls block their caller for up to the time-out and
// must not run where the target's registration depends on them.
#pragma once

#include "DWQ/DWQBase.h"
#include "Quaybell/base/QBBase.h"

#include <sys/types.h>

#include <cstdint>

namespace Quaybell::Session {

// Registers `endpoint` (of an anonymous listener of this process) as this
// process's event listener, replacing an earlier one. 0; -13056 without a
// daemon; -600 when it did not answer; else the daemon's refusal. The
// endpoint is kept for reRegisterEventListener.
QB_NODISCARD OSStatus registerEventListener(dwq_object_t endpoint);
// Registers the kept endpoint again: a restarted daemon knows no listener
// (reconnection calls it).
void reRegisterEventListener();

// The endpoint (+1, into `endpoint`) of the event listener of the
// application with the packed serial number `packedASN`, else of the process
// `pid`, else (both 0) of the running application of the caller's session
// whose bundle is at `bundlePath`, else (no path) of the first application
// of the caller's session, in launch order, that runs with the bundle
// identifier `bundleIdentifier` (compared exactly); `timeoutMs` bounds the
// wait for a target that has none yet (negative: the daemon's longest).
// `targetPid` (may be null) receives the target's process ID. Statuses as
// above, and -1712, -600.
QB_NODISCARD OSStatus copyEventListener(uint64_t packedASN, pid_t pid, const char* bundlePath, const char* bundleIdentifier,
                           int64_t timeoutMs, dwq_object_t* endpoint, pid_t* targetPid);

}  // namespace Quaybell::Session
