// Processes.h — the processes both sides of the harness start: programs run
// to their end, this program again in a child role, and the polling process
// of the "another process sees the new default" question, which starts, asks
// once, says "ready", waits for "go" and then reports the monotonic time at
// which it first read the new default.
#pragma once

#include "Samples.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace qbpeers {

// Starts the program (found on PATH), its standard output and error
// appended to `output` when one is named, else to /dev/null when `quiet`.
// Starts the program with the file actions (which it destroys); -1 when it
// cannot.
inline pid_t spawnWith(const std::vector<std::string>& args, posix_spawn_file_actions_t& actions) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

inline pid_t spawn(const std::vector<std::string>& args, const std::string& output = {}, bool quiet = false) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const char* to = !output.empty() ? output.c_str() : quiet ? "/dev/null" : nullptr;
  if (to) {
    posix_spawn_file_actions_addopen(&actions, 1, to, O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  return spawnWith(args, actions);
}

// Its exit status, 128 + the signal for one that was killed, 127 for none.
inline int waitFor(pid_t pid) {
  if (pid < 0) return 127;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

inline int run(const std::vector<std::string>& args, bool quiet = true) { return waitFor(spawn(args, {}, quiet)); }

// The first query of a fresh process: whole-process times of this program
// asking once ("--first-query <target>") minus those of it doing nothing
// ("--empty") run just before it, `times` pairs (a pair's difference below
// zero, noise, counts as zero); `failed` counts the queries that failed.
inline Figures firstQueryFigures(const std::string& target, int times, int& failed, std::string& note) {
  std::vector<double> empty, query, difference;
  for (int t = 0; t < times; ++t) {
    for (bool asking : {false, true}) {
      const int64_t start = nowNanoseconds();
      const int rc = asking ? run({"/proc/self/exe", "--first-query", target}) : run({"/proc/self/exe", "--empty"});
      (asking ? query : empty).push_back(double(nowNanoseconds() - start));
      if (rc != 0) ++failed;
    }
    difference.push_back(std::max(0.0, query.back() - empty.back()));
  }
  const Figures q = figures(query), e = figures(empty);
  note = "whole process " + std::to_string(int64_t(q.median / 1000)) + " us, empty one " +
         std::to_string(int64_t(e.median / 1000)) + " us";
  return figures(difference);
}

// The output of a program: what it wrote to its standard output, and its
// exit status through `rc`.
inline std::string outputOf(const std::vector<std::string>& args, int& rc) {
  int pipeEnds[2];
  rc = 127;
  if (::pipe2(pipeEnds, O_CLOEXEC)) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 1);
  const pid_t pid = spawnWith(args, actions);
  ::close(pipeEnds[1]);
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = ::read(pipeEnds[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    out.append(buffer, size_t(n));
  }
  ::close(pipeEnds[0]);
  rc = waitFor(pid);
  return out;
}

// A fresh process's first list of the handlers of `type` and its second
// ("--first-lists <type>" of this program), in nanoseconds.
inline bool firstAndSecondList(const std::string& type, int64_t& first, int64_t& second) {
  int rc = 0;
  const std::string out = outputOf({"/proc/self/exe", "--first-lists", type}, rc);
  long long a = 0, b = 0;
  if (rc != 0 || std::sscanf(out.c_str(), "%lld %lld", &a, &b) != 2) return false;
  first = a;
  second = b;
  return true;
}

// The child's side: asks once with `ask` (which answers the current default
// and runs whatever keeps the process's view fresh), says "ready", waits for
// a line, then polls until the answer is `expected` and prints the time.
template <typename Ask>
int pollUntil(Ask&& ask, const std::string& expected) {
  (void)ask();
  std::printf("ready\n");
  std::fflush(stdout);
  char line[16];
  if (!std::fgets(line, sizeof line, stdin)) return 1;
  const int64_t limit = nowNanoseconds() + 10'000'000'000;
  while (nowNanoseconds() < limit)
    if (ask() == expected) {
      std::printf("%lld\n", (long long)nowNanoseconds());
      return 0;
    }
  return 1;
}

// The parent's side: this program started as "--poll <target> <expected>".
class Poller {
 public:
  Poller(const std::string& target, const std::string& expected) {
    int toChild[2], fromChild[2];
    if (::pipe2(toChild, O_CLOEXEC) || ::pipe2(fromChild, O_CLOEXEC)) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(toChild[0], 0);
      ::dup2(fromChild[1], 1);
      ::close(toChild[1]);
      ::close(fromChild[0]);
      char* argv[] = {const_cast<char*>("/proc/self/exe"), const_cast<char*>("--poll"),
                      const_cast<char*>(target.c_str()), const_cast<char*>(expected.c_str()), nullptr};
      ::execve("/proc/self/exe", argv, environ);
      ::_exit(127);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    go_ = toChild[1];
    from_ = ::fdopen(fromChild[0], "r");
    char line[16];
    ready_ = from_ && std::fgets(line, sizeof line, from_);
  }
  ~Poller() {
    if (from_) std::fclose(from_);
    if (go_ >= 0) ::close(go_);
    waitFor(pid_);
  }
  // Whether it asked once and waits.
  bool ready() const { return ready_; }
  bool go() { return ::write(go_, "go\n", 3) == 3; }
  // The monotonic time it saw the expected answer, or -1.
  int64_t seen() {
    char line[32];
    return from_ && std::fgets(line, sizeof line, from_) ? std::atoll(line) : -1;
  }

 private:
  pid_t pid_ = -1;
  int go_ = -1;
  FILE* from_ = nullptr;
  bool ready_ = false;
};

}  // namespace qbpeers
