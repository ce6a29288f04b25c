// Helpers of the System tests: child processes that the test ends itself,
// and the shared temporary folders and environment changes.
#pragma once

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include "System/AuditToken.h"
#include "System/VerifiedProcess.h"
#include "Platform/TestSupport.h"
#include "Support/WaitUntil.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace systest {

namespace fs = std::filesystem;

using testsupport::ScopedEnv;
using testsupport::TempDir;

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

// The token of a child once it runs the executable (not the test program it
// was forked from).
inline audit_token_t tokenOnceRunning(const Child& child, const fs::path& executable) {
  EXPECT_TRUE(qbtest::waitUntil([&] {
    std::error_code ec;
    return fs::read_symlink("/proc/" + std::to_string(child.pid()) + "/exe", ec) == executable;
  })) << "the child never ran " << executable;
  auto token = sys::auditTokenForPid(child.pid());
  return token ? *token : audit_token_t{};
}

// An XML property list whose root dictionary holds body, and the bytes of a
// text.
inline std::string plistDictionary(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + body + "</dict></plist>\n";
}
inline std::span<const uint8_t> bytesOf(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace systest
