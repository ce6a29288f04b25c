// SessionBenchDaemon.h — quaybelld for the session benchmarks, in a
// temporary world of its own (service base, notify folder, service name,
// session), started once for the program and killed when it exits. Logging
// is cut to errors on both sides, as in production where the lines go to the
// system log.
#pragma once

#include "Log/Log.h"
#include "Quaybell/session/QBSessionProtocol.h"
#include "session/QBClientToServerConnection.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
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

}  // namespace sessionbench
