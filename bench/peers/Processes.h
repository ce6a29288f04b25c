// Processes.h — the processes both sides of the harness start: programs run
// to their end, this program again in a child role, and the polling process
// of the "another process sees the new default" question, which starts, asks
// once, says "ready", waits for "go" and then reports the monotonic time at
// which it first read the new default.
#pragma once

#include "Samples.h"
#include "Support/SignalProcess.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace qbpeers {

// Starts the program (found on PATH), its standard output and error
// appended to `output` when one is named, else to /dev/null when `quiet`.
// Starts the program with the file actions (which it destroys); -1 when it
// cannot.
using qbtest::signalProcess;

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

// Whole-process times of `program` minus those of `baseline` run just
// before it, `times` pairs (a pair's difference below zero, noise, counts as
// zero); `failed` counts the runs of `program` that failed, and `note` says
// both medians, `programName` and `baselineName` naming them.
inline Figures wholeProcessOver(const std::vector<std::string>& program, const std::vector<std::string>& baseline,
                                int times, int& failed, std::string& note, const std::string& programName,
                                const std::string& baselineName) {
  std::vector<double> over, ran, difference;
  for (int t = 0; t < times; ++t) {
    for (bool asking : {false, true}) {
      const int64_t start = nowNanoseconds();
      const int rc = run(asking ? program : baseline);
      (asking ? ran : over).push_back(double(nowNanoseconds() - start));
      if (asking && rc != 0) ++failed;
    }
    difference.push_back(std::max(0.0, ran.back() - over.back()));
  }
  const Figures r = figures(ran), b = figures(over);
  note = programName + " " + std::to_string(int64_t(r.median / 1000)) + " us, " + baselineName + " " +
         std::to_string(int64_t(b.median / 1000)) + " us";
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

// The first query of a fresh process: whole-process times of this program
// asking once ("--first-query <target>") minus those of it doing nothing
// ("--empty") run just before it.
inline Figures firstQueryFigures(const std::string& target, int times, int& failed, std::string& note) {
  return wholeProcessOver({"/proc/self/exe", "--first-query", target}, {"/proc/self/exe", "--empty"}, times, failed,
                          note, "whole process", "empty one");
}

// The first query timed inside fresh processes of this program
// ("--first-query-inside <target>" prints the nanoseconds from before the
// query to its answer, the library already loaded), `times` of them.
inline Figures firstQueryInsideFigures(const std::string& target, int times, int& failed) {
  std::vector<double> inside;
  for (int t = 0; t < times; ++t) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC)) {
      ++failed;
      continue;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    char* argv[] = {const_cast<char*>("/proc/self/exe"), const_cast<char*>("--first-query-inside"),
                    const_cast<char*>(target.c_str()), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    char line[32] = {};
    const ssize_t got = pid > 0 ? ::read(out[0], line, sizeof line - 1) : -1;
    ::close(out[0]);
    if (waitFor(pid) != 0 || got <= 0) {
      ++failed;
      continue;
    }
    inside.push_back(std::atof(line));
  }
  return figures(inside);
}

// The child's side of firstQueryInsideFigures: times `ask` (true when it
// answered) and prints the nanoseconds.
template <typename Ask>
int timeInside(Ask&& ask) {
  const int64_t start = nowNanoseconds();
  const bool answered = ask();
  const int64_t took = nowNanoseconds() - start;
  std::printf("%lld\n", (long long)took);
  return answered ? 0 : 1;
}

// Keeps the machine's cores busy while it lives: a child process with two
// spinning threads per core (a load of about twice the core count besides
// whatever else runs), ended when the object goes.
class BusyMachine {
 public:
  BusyMachine() {
    pid_ = ::fork();
    if (pid_ == 0) {
      const unsigned threads = 2 * std::max(1u, std::thread::hardware_concurrency());
      std::vector<std::thread> spinners;
      for (unsigned i = 0; i < threads; ++i)
        spinners.emplace_back([] {
          volatile uint64_t x = 0;
          for (;;) x = x + 1;
        });
      // Ends with its parent at the latest.
      for (;;) {
        if (::getppid() == 1) ::_exit(0);
        ::sleep(1);
      }
    }
    ::usleep(200000);  // until the spinners run
  }
  ~BusyMachine() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      waitFor(pid_);
    }
  }
  BusyMachine(const BusyMachine&) = delete;
  BusyMachine& operator=(const BusyMachine&) = delete;

 private:
  pid_t pid_ = -1;
};

// CPU time (user and system) used so far by the process `pid` (0: this
// one, all its threads), in nanoseconds.
inline double cpuNanoseconds(pid_t pid = 0) {
  if (pid == 0) {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e9 + double(t.tv_nsec);
  }
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
  FILE* f = std::fopen(path, "r");
  if (!f) return 0;
  char buffer[1024] = {};
  const size_t got = std::fread(buffer, 1, sizeof buffer - 1, f);
  std::fclose(f);
  buffer[got] = 0;
  // Fields 14 and 15 (utime, stime) follow the command name's closing
  // parenthesis, which may itself hold spaces.
  const char* p = std::strrchr(buffer, ')');
  unsigned long long user = 0, system = 0;
  if (!p || std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &user, &system) != 2) return 0;
  return double(user + system) * 1e9 / double(::sysconf(_SC_CLK_TCK));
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

// Pins every thread of the process `pid` (0: this one) to the CPUs of
// `cpus`; false when one could not be pinned.
inline bool pinProcess(pid_t pid, const cpu_set_t& cpus) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/task", pid ? int(pid) : int(::getpid()));
  DIR* tasks = ::opendir(path);
  if (!tasks) return false;
  bool all = true;
  while (dirent* entry = ::readdir(tasks))
    if (entry->d_name[0] != '.') all &= ::sched_setaffinity(pid_t(std::atoi(entry->d_name)), sizeof cpus, &cpus) == 0;
  ::closedir(tasks);
  return all;
}

// The three conditions of the round-trip questions: as the machine is, with
// every core kept busy besides (BusyMachine), and with both processes on
// one CPU (`server`, when above 0, pinned with this one; a server that
// `measure()` starts itself inherits the pinning). `measure()` answers the
// figures of one condition.
struct RoundTripConditions {
  Figures idle, loaded, oneCPU;
};
template <typename Measure>
RoundTripConditions roundTripConditions(pid_t server, Measure&& measure) {
  RoundTripConditions c;
  c.idle = measure();
  {
    BusyMachine busy;
    c.loaded = measure();
  }
  cpu_set_t all, one;
  CPU_ZERO(&all);
  CPU_ZERO(&one);
  if (::sched_getaffinity(0, sizeof all, &all) == 0) {
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
      if (CPU_ISSET(cpu, &all)) {
        CPU_SET(cpu, &one);
        break;
      }
    // A server started by `measure()` itself inherits the pinning.
    if (pinProcess(0, one) && (server <= 0 || pinProcess(server, one))) c.oneCPU = measure();
    (void)pinProcess(0, all);
    if (server > 0) (void)pinProcess(server, all);
  }
  return c;
}

// A round trip of one byte over a socket pair between this process and a
// child that echoes it: the floor of any request between two processes.
// Answers the wall figures per round trip over `batches` batches of
// `perBatch`, and in `cpu` the CPU time of both processes per round trip.
inline Figures socketPairRoundTrips(int batches, int perBatch, double& cpu) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair)) return {};
  const pid_t echo = ::fork();
  if (echo == 0) {
    ::close(pair[0]);  // so that the parent's close ends the loop
    char byte;
    while (::read(pair[1], &byte, 1) == 1)
      if (::write(pair[1], &byte, 1) != 1) break;
    ::_exit(0);
  }
  ::close(pair[1]);
  const double before = cpuNanoseconds() + cpuNanoseconds(echo);
  std::vector<double> samples;
  for (int b = 0; b < batches; ++b) {
    const int64_t start = nowNanoseconds();
    for (int i = 0; i < perBatch; ++i) {
      char byte = 'x';
      if (::write(pair[0], &byte, 1) != 1 || ::read(pair[0], &byte, 1) != 1) break;
    }
    samples.push_back(double(nowNanoseconds() - start) / perBatch);
  }
  cpu = (cpuNanoseconds() + cpuNanoseconds(echo) - before) / (double(batches) * perBatch);
  ::close(pair[0]);
  waitFor(echo);
  return figures(samples);
}

}  // namespace qbpeers
