// ChildProcess.h — a child process that waits for a signal, for tests that
// signal applications by their recorded process ID.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

#include "Support/WaitUntil.h"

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
  // The signal that ended the child (-1: it exited), waited for up to the
  // deadline; 0 when it still runs then.
  int endingSignal(std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    int status = 0;
    if (!qbtest::waitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, deadline)) return 0;
    pid = -1;
    return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
  }
  // Whether the child runs with no signal on its way to it. Asked right after
  // a call that signals before it returns, it tells that the call sent none:
  // a signal sent is pending, being acted on (the child blocks none), or has
  // ended the child.
  bool runsUnsignalled() const {
    siginfo_t info{};
    if (::waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == pid) return false;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    bool read = false;
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("State:", 0) == 0 && line.find('Z') != std::string::npos) return false;
      if (line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0) {
        read = true;
        if (std::stoull(line.substr(7), nullptr, 16) != 0) return false;
      }
    }
    return read;
  }
  // Whether a SIGCONT reached the child within the deadline. The kernel
  // reports one the moment it is sent: after a call that sends it before it
  // returns, a zero deadline tells that none came.
  bool continued(std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    int status = 0;
    return qbtest::waitUntil(
        [&] { return ::waitpid(pid, &status, WCONTINUED | WNOHANG) == pid && WIFCONTINUED(status); }, deadline);
  }
  void reap() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

}  // namespace launchtest
