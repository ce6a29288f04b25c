// QBLaunchModifiers.h — the launch-modifier dictionary made from a request's
// launch flags and reference constant, and the signals a launch sends.
#pragma once

#include "Kelvane/KRBase.h"
#include "Quaybell/launch/QBLaunchFlags.h"

#include <stdint.h>
#include <sys/types.h>

namespace Quaybell::Launch {

// A new mutable dictionary (owned), possibly empty. `options` is not read.
KRMutableDictionaryRef createLaunchModifiers(QBLaunchFlags launchFlags, int64_t refCon, KRTypeRef options);

// Sends `signal` through a pidfd: a POSIX error number, 0 on success.
int sendSignalThroughPidfd(int pidfd, int signal) noexcept;

// A pidfd (owned, close-on-exec) for the process: when `token` is the
// session's "QBAuditToken" (audit-token data) it must name this very process
// still running, so a process ID reused since is never hit; without one the
// process ID alone names it. -1 with errno set otherwise.
int pidfdForProcess(pid_t pid, KRTypeRef token);

}  // namespace Quaybell::Launch
