// SignalProcess.h — a signal to one child of a test. A process ID below 1
// (a child that could not start, or one already reaped) is refused: kill(-1)
// would signal every process of the user running the tests, and kill(0)
// the test's own process group.
#pragma once

#include <errno.h>
#include <signal.h>
#include <sys/types.h>

namespace qbtest {

inline int signalProcess(pid_t pid, int signal) {
  if (pid <= 0) {
    errno = ESRCH;
    return -1;
  }
  return ::kill(pid, signal);
}

}  // namespace qbtest
