// ChildProcess.h — a child process that waits for a signal, for tests that
// signal applications by their recorded process ID.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace launchtest {

// A child that waits for a signal; the parent reaps it and reads how it
// ended.
struct Child {
  pid_t pid = -1;
  explicit Child(bool stopSelf = false) {
    pid = ::fork();
    if (pid == 0) {
      if (stopSelf) ::raise(SIGSTOP);
      for (;;) ::pause();
    }
    if (stopSelf) {
      int status = 0;
      ::waitpid(pid, &status, WUNTRACED);
    }
  }
  // The signal that ended the child, 0 when it still ran after the wait.
  int endingSignal(int milliseconds = 2000) {
    for (int i = 0; i < milliseconds / 10; ++i) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
      }
      ::usleep(10000);
    }
    return 0;
  }
  bool continued() {
    int status = 0;
    for (int i = 0; i < 200; ++i) {
      if (::waitpid(pid, &status, WCONTINUED | WNOHANG) == pid && WIFCONTINUED(status)) return true;
      ::usleep(10000);
    }
    return false;
  }
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

}  // namespace launchtest
