// Helpers of the platform tests that run server roles in processes of their
// own: the test program started again with a role in its environment.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace testsupport {

// Starts this program again with the current environment, less the entries
// beginning with `dropPrefix`, plus `extra`; descriptor 3 of the child is
// the write end of a pipe. Answers the child's pid (-1 on failure) and
// whether it wrote "ready" there within 10 s (a role says so once it
// listens). As user `uid` when given (the caller must be root).
inline std::pair<pid_t, bool> startSelf(const char* dropPrefix, const std::vector<std::string>& extra,
                                        std::optional<uid_t> uid = std::nullopt) {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return {-1, false};
  // Everything the child needs is made before fork: after it, only the
  // calls that are safe in a copy of a threaded process.
  std::vector<std::string> env;
  size_t dropLength = std::strlen(dropPrefix);
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, dropPrefix, dropLength) != 0) env.emplace_back(*e);
  env.insert(env.end(), extra.begin(), extra.end());
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) {
    ::close(ready[0]);
    ::close(ready[1]);
    return {-1, false};
  }
  self[n] = 0;
  char* argv[] = {self, nullptr};
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::dup2(ready[1], 3) < 0) _exit(120);
    if (uid && (::setgroups(0, nullptr) != 0 || ::setgid(*uid) != 0 || ::setuid(*uid) != 0)) _exit(121);
    ::execve(self, argv, envp.data());
    _exit(122);
  }
  ::close(ready[1]);
  bool isReady = false;
  if (pid > 0) {
    pollfd p{ready[0], POLLIN, 0};
    char buf[8] = {};
    isReady = ::poll(&p, 1, 10000) == 1 && ::read(ready[0], buf, sizeof buf) >= 5 && std::strncmp(buf, "ready", 5) == 0;
  }
  ::close(ready[0]);
  return {pid, isReady};
}

// Kills and reaps a child started by startSelf; sets pid to -1.
inline void killAndReap(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

// Writes "ready" to the descriptor named by the environment variable, for
// the process that started this role.
inline void signalReady(const char* variable) {
  if (const char* fd = std::getenv(variable)) {
    int n = std::atoi(fd);
    ssize_t ignored = ::write(n, "ready\n", 6);
    (void)ignored;
    ::close(n);
  }
}

}  // namespace testsupport
