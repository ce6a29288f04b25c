// Helpers of the System tests: temporary folders, environment changes undone
// at scope end, and child processes that the test ends itself.
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include "System/VerifiedProcess.h"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace systest {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "qbsys.XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    // The kernel reports canonical paths; compare against the same form.
    path_ = fs::canonical(pattern);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      setenv(name_.c_str(), old_->c_str(), 1);
    else
      unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A running child started from an executable; killed and reaped at scope end
// unless the test does it first.
class Child {
 public:
  Child(const fs::path& executable, std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, executable.c_str(), nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      reap();
    }
  }
  pid_t pid() const { return pid_; }
  // Kills the child and waits until it has exited, leaving it unreaped.
  bool killAndAwaitExit() {
    int fd = sys::openPidfd(pid_);
    if (fd < 0) return false;
    kill(pid_, SIGKILL);
    pollfd p = {fd, POLLIN, 0};
    bool exited = poll(&p, 1, 10000) == 1;
    close(fd);
    return exited;
  }
  void reap() {
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

}  // namespace systest
