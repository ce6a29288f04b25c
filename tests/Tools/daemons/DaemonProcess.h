// DaemonProcess.h — the daemons (qbd, quaybelld, qbagent) and qbtool run as
// a person runs them, in a place of the test's own: a copy of the build's
// platform root, the service base, runtime, data, configuration and state
// folders, all below one temporary folder, none of the machine's.
#pragma once

#include "Support/PlatformRootCopy.h"
#include "Platform/TestSupport.h"

#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace daemontest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The place: every folder the programs write, and the environment naming them.
class Place {
 public:
  Place() {
    if (!qbtest::copyPlatformContent(QB_PLATFORM_ROOT, root())) std::abort();
    for (const char* folder : {"data", "config", "cache", "state", "runtime"}) fs::create_directories(dir_.path() / folder);
    ::chmod((dir_.path() / "runtime").c_str(), 0700);
  }
  fs::path path() const { return dir_.path(); }
  fs::path root() const { return dir_.path() / "root"; }
  std::string base() const { return (dir_.path() / "services").string(); }
  // The folder of this user's services under the base (root's: the system's).
  fs::path serviceFolder() const {
    return fs::path(base()) / (::geteuid() == 0 ? "system" : "uid-" + std::to_string(::geteuid()));
  }
  // The variables the programs get; `changes` replace or add some (an empty
  // value removes one).
  std::vector<std::string> environment(const std::map<std::string, std::string>& changes = {}) const {
    std::map<std::string, std::string> all = {
        {"QB_ROOT", root().string()},
        {"QBD_SERVICE_BASE", base()},
        {"XDG_DATA_HOME", (dir_.path() / "data").string()},
        {"XDG_CONFIG_HOME", (dir_.path() / "config").string()},
        {"XDG_CACHE_HOME", (dir_.path() / "cache").string()},
        {"XDG_STATE_HOME", (dir_.path() / "state").string()},
        {"XDG_RUNTIME_DIR", (dir_.path() / "runtime").string()},
        {"TMPDIR", dir_.path().string()},
    };
    for (const auto& [name, value] : changes) all[name] = value;
    std::vector<std::string> out;
    for (char** variable = environ; *variable; ++variable) {
      const std::string entry = *variable;
      const std::string name = entry.substr(0, entry.find('='));
      if (!all.count(name) && name.rfind("LISTEN_", 0) != 0) out.push_back(entry);
    }
    for (const auto& [name, value] : all)
      if (!value.empty()) out.push_back(name + "=" + value);
    return out;
  }

 private:
  testsupport::TempDir dir_;
};

// A program started in the place, its standard output and error in one pipe
// the test reads. Killed (SIGKILL) and reaped when the object ends.
class Process {
 public:
  // `handed` become descriptors 3, 4, … with LISTEN_PID and LISTEN_FDS, as
  // the service manager hands listening sockets over.
  Process(const std::string& program, const std::vector<std::string>& arguments, const std::vector<std::string>& env,
          const std::vector<int>& handed = {}) {
    int pipeFDs[2];
    if (::pipe2(pipeFDs, O_CLOEXEC) != 0) return;
    std::vector<std::string> variables = env;
    if (!handed.empty()) variables.push_back("LISTEN_FDS=" + std::to_string(handed.size()));
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(pipeFDs[1], STDOUT_FILENO);
      ::dup2(pipeFDs[1], STDERR_FILENO);
      std::vector<int> high;
      for (int fd : handed) high.push_back(::fcntl(fd, F_DUPFD, 100));
      for (size_t i = 0; i < high.size(); ++i) ::dup2(high[i], 3 + int(i));
      const std::string listenPid = "LISTEN_PID=" + std::to_string(::getpid());
      if (!handed.empty()) variables.push_back(listenPid);
      std::vector<char*> args, vars;
      for (std::string& a : argv) args.push_back(a.data());
      for (std::string& v : variables) vars.push_back(v.data());
      args.push_back(nullptr);
      vars.push_back(nullptr);
      ::execve(program.c_str(), args.data(), vars.data());
      ::_exit(127);
    }
    ::close(pipeFDs[1]);
    out_ = pipeFDs[0];
  }
  ~Process() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // Everything it wrote so far (waiting up to `limit` for more).
  const std::string& output(std::chrono::milliseconds limit = 0ms) {
    readFor(limit, [] { return false; });
    return text_;
  }
  // Whether it wrote a line holding `needle` within `limit`.
  bool waitForLine(const std::string& needle, std::chrono::milliseconds limit = 20s) {
    return readFor(limit, [&] { return hasLine(needle); });
  }
  // Its exit status (128 + the signal's number when one ended it), waiting at
  // most `limit`; -1 while it still runs. What it wrote is read to its end.
  int waitForExit(std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) return -1;
      readFor(10ms, [] { return false; });
    }
    readFor(2s, [] { return false; });
    return status_;
  }
  // The lines it wrote that hold `needle`.
  std::vector<std::string> linesWith(const std::string& needle) const {
    std::vector<std::string> lines;
    for (size_t start = 0, end; start < text_.size(); start = end + 1) {
      end = text_.find('\n', start);
      if (end == std::string::npos) end = text_.size();
      const std::string line = text_.substr(start, end - start);
      if (line.find(needle) != std::string::npos) lines.push_back(line);
    }
    return lines;
  }

 private:
  bool hasLine(const std::string& needle) const {
    const size_t at = text_.find(needle);
    return at != std::string::npos && text_.find('\n', at) != std::string::npos;
  }
  // Reads until `done` or the limit or the end of its output.
  template <class Done>
  bool readFor(std::chrono::milliseconds limit, Done done) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (done()) return true;
      if (out_ < 0 || ended_) return false;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{out_, POLLIN, 0};
      const int ready = ::poll(&p, 1, int(std::max<long long>(left.count(), 0)));
      if (ready <= 0) return done();
      char buffer[4096];
      const ssize_t n = ::read(out_, buffer, sizeof buffer);
      if (n <= 0) {
        ended_ = true;
        return done();
      }
      text_.append(buffer, size_t(n));
    }
  }

  pid_t pid_ = -1;
  int out_ = -1;
  bool ended_ = false;
  int status_ = -1;
  std::string text_;
};

// A command run to its end: its exit status and everything it wrote.
struct Ran {
  int status;
  std::string output;
};
inline Ran run(const std::string& program, const std::vector<std::string>& arguments, const std::vector<std::string>& env,
               std::chrono::milliseconds limit = 60s) {
  Process process(program, arguments, env);
  const int status = process.waitForExit(limit);
  return {status, process.output()};
}

}  // namespace daemontest
