// StoppedProcess.h — stopping a test's peer process and knowing it has
// stopped. kill(SIGSTOP) returns once the signal is queued; on a loaded
// machine the process can run on for a while, and a test that means to talk
// to a stopped peer would then be answered.
#pragma once

#include <sys/types.h>

namespace qbtest {

// Sends SIGSTOP to pid and waits (up to 10 s) until the kernel shows every
// thread of the process stopped. False when the signal could not be sent or the process
// did not stop in time.
bool stopProcess(pid_t pid);

// The process's state letter from /proc ('T' stopped, 't' stopped while
// traced), '\0' when it is gone.
char processState(pid_t pid);

}  // namespace qbtest
