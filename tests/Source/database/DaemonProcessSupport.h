// DaemonProcessSupport.h — a database daemon and its clients as processes
// of their own: this test program started again in a role, driven by one
// command per line on its standard input and answering one line per
// command (and one line per event) on its standard output.
//
// Roles (QBDB_TEST_ROLE):
//   daemon  opens or creates its store file, serves "mapdb" and says
//           "ready". Commands: status, seed-begin, seed-end, save,
//           save-with <flags>, arm-twice, change <seq>, grow <units>, save-in-save,
//           exhaust-descriptors (the next open fails with EMFILE),
//           release-descriptors, quit. Its save hooks say "kernel" and "prefs"
//           (which fails, -54). Errors print as "<code> <debug description>
//           [<localized description>]".
//   client  maps the daemon's store through contexts. Commands:
//           context <options>, context-bg, listen <service> (installs the
//           databases pushed to it), push <service>, push-foreign <service>
//           (a store of its own), quit.
//   standalone  a process without a daemon (start it with QB_NO_SERVER=1):
//           context, copies, quit.
#pragma once

#include "Support/SpawnSelf.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace dbprocess {

class Child {
 public:
  explicit Child(const std::string& role, std::vector<std::string> env = {}) {
    env.push_back("QBDB_TEST_ROLE=" + role);
    self_ = qbtest::spawnSelf(env);
  }
  ~Child() { kill(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool running() const { return self_.pid > 0; }
  pid_t pid() const { return self_.pid; }

  void send(const std::string& command) {
    std::string line = command + "\n";
    ssize_t ignored = ::write(self_.input, line.data(), line.size());
    (void)ignored;
  }
  // The next line, or nothing within the time.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (size_t end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{self_.output, POLLIN, 0};
      if (::poll(&p, 1, int(left.count())) != 1) return std::nullopt;
      char chunk[512];
      ssize_t n = ::read(self_.output, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, size_t(n));
    }
  }
  // Sends a command and answers its reply line.
  std::string ask(const std::string& command, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    send(command);
    return readLine(timeout).value_or("(no reply)");
  }
  // Reads lines until one begins with prefix; that line, or nothing.
  std::optional<std::string> waitFor(const std::string& prefix,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      std::optional<std::string> line = readLine(left);
      if (!line) return std::nullopt;
      if (line->rfind(prefix, 0) == 0) return line;
    }
    return std::nullopt;
  }
  void kill() {
    if (self_.pid <= 0) return;
    ::kill(self_.pid, SIGKILL);
    ::waitpid(self_.pid, nullptr, 0);
    ::close(self_.input);
    ::close(self_.output);
    self_.pid = -1;
  }

 private:
  qbtest::SpawnedSelf self_;
  std::string buffer_;
};

}  // namespace dbprocess
