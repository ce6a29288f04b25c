// SessionBenchDaemon.h — quaybelld for the session benchmarks, in a
// temporary world of its own (service base, notify folder, service name,
// session), started once for the program and killed when it exits. Logging
// is cut to errors on both sides, as in production where the lines go to the
// system log.
#pragma once

#include "Log/Log.h"
#include "Quaybell/session/QBSessionProtocol.h"
#include "session/QBClientToServerConnection.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>

namespace sessionbench {

namespace fs = std::filesystem;

// quaybelld in a folder of its own, started once for the program.
class BenchDaemon {
 public:
  BenchDaemon() {
    std::string pattern = (fs::temp_directory_path() / "qbsessionbench.XXXXXX").string();
    dir_ = mkdtemp(pattern.data());
    fs::create_directories(dir_ / "notify");
    setenv("QBD_SERVICE_BASE", (dir_ / "services").c_str(), 1);
    setenv("QB_NOTIFY_DIR", (dir_ / "notify").c_str(), 1);
    setenv(kQBSessionServiceNameVariable, "com.orvane.stratabase.quaybelld.bench", 1);
    setenv("QB_SECURITY_SESSION", "434343", 1);
    setenv("QB_LOG_LEVEL", "error", 1);
    Log::reloadEnvironment();
    pid_ = fork();
    if (pid_ == 0) {
      const int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, STDOUT_FILENO);
      execl(QB_QUAYBELLD_PROGRAM, QB_QUAYBELLD_PROGRAM, nullptr);
      _exit(127);
    }
    for (int i = 0; i < 500 && !IsQBServerConnected(-1, true); ++i) {
      Quaybell::Session::noteSessionDaemonRestarted();  // try again at once while it starts
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~BenchDaemon() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
};

inline BenchDaemon& daemon() {
  static BenchDaemon d;  // ended (and its quaybelld killed) when the program exits
  return d;
}

// CLOCK_MONOTONIC in nanoseconds: both sides of a cross-process benchmark
// read it, so a time is taken whole.
inline int64_t monotonicNow() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// This program started again as a child that writes 64-bit values to a pipe
// (the number of its write end in the environment variable `variable`): 0
// once it is ready, then, say, the time of each event it got. Killed when the
// object goes.
class TimingChild {
 public:
  TimingChild(const char* variable, const char* programName) {
    int ends[2];
    if (::pipe(ends) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ends[0]);
      const std::string value = std::to_string(ends[1]);
      ::setenv(variable, value.c_str(), 1);
      ::execl("/proc/self/exe", programName, nullptr);
      _exit(127);
    }
    ::close(ends[1]);
    fd_ = ends[0];
    int64_t first = -1;
    ready_ = read(&first) && first == 0;
  }
  ~TimingChild() {
    if (pid_ > 0) ::kill(pid_, SIGKILL), ::waitpid(pid_, nullptr, 0);
    if (fd_ >= 0) ::close(fd_);
  }
  TimingChild(const TimingChild&) = delete;
  TimingChild& operator=(const TimingChild&) = delete;

  bool ready() const { return ready_; }
  pid_t pid() const { return pid_; }
  // The child's next value, waiting at most 5 seconds.
  bool read(int64_t* value) const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 5000) == 1 && ::read(fd_, value, sizeof *value) == sizeof *value;
  }

 private:
  int fd_ = -1;
  pid_t pid_ = -1;
  bool ready_ = false;
};

// The main of a program with a TimingChild: the child's body when this
// process is the child (it must start once static initialisation is over,
// since it talks to quaybelld through the session client), else the
// benchmarks.
inline int benchmarkMainWithChild(int argc, char** argv, const char* variable, void (*child)(int fd)) {
  if (const char* fd = std::getenv(variable)) child(std::atoi(fd));
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace sessionbench
