// AgentProcess.h — the built qbagent as a process of a test: started under
// the test's service base with a policy of the test's (none: no --policy),
// recording its questions in a file the test reads line by line.
#pragma once

#include "DWQ/DWQServiceFolder.h"
#include "Platform/TestSupport.h"
#include "Support/WaitUntil.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace sessiontest {

namespace fs = std::filesystem;

class AgentProcess {
 public:
  // Starts qbagent with QBD_SERVICE_BASE=base and waits until its service's
  // socket is there. An empty policy starts it without --policy.
  // `program`: another copy of qbagent (a signed one, say).
  AgentProcess(const fs::path& base, const std::string& policyXML = {}, const std::string& program = QB_QBAGENT_PROGRAM)
      : record_(base / "questions.log") {
    std::vector<std::string> args = {program, "--record", record_.string()};
    if (!policyXML.empty()) {
      const fs::path policy = base / "policy.plist";
      std::ofstream(policy) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\">" << policyXML
                            << "</plist>";
      args.push_back("--policy");
      args.push_back(policy.string());
    }
    const std::string env = "QBD_SERVICE_BASE=" + base.string();
    // The folder of this user's services under the base (the system's for root).
    const testsupport::ScopedEnv inBase("QBD_SERVICE_BASE", base.c_str());
    const fs::path socket = fs::path(dwq::userServiceLocation(::geteuid()).folder) /
                            dwq::serviceFileName("com.orvane.stratabase.quarantine-resolver");
    // An agent that was killed leaves its socket behind: this one serves
    // once the socket is its own.
    struct stat stale {};
    const bool hadStale = ::stat(socket.c_str(), &stale) == 0;
    const auto served = [&] {
      struct stat now {};
      return ::stat(socket.c_str(), &now) == 0 && (!hadStale || now.st_ino != stale.st_ino);
    };
    pid_ = ::fork();
    if (pid_ == 0) {
      ::putenv(const_cast<char*>(env.c_str()));
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      _exit(127);
    }
    EXPECT_TRUE(qbtest::waitUntil([&] { return served(); }, std::chrono::seconds(30))) << "qbagent did not serve";
  }
  ~AgentProcess() { stop(); }
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  pid_t pid() const { return pid_; }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // The questions recorded so far, one line each.
  std::vector<std::string> questions() const {
    std::ifstream in(record_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // The first recorded question that begins with prefix, waiting for it.
  std::optional<std::string> waitForQuestion(const std::string& prefix,
                                             std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::optional<std::string> found;
    qbtest::waitUntil(
        [&] {
          for (const std::string& line : questions())
            if (line.rfind(prefix, 0) == 0) return bool(found = line);
          return false;
        },
        timeout);
    return found;
  }
  size_t count(const std::string& prefix) const {
    size_t n = 0;
    for (const std::string& line : questions()) n += line.rfind(prefix, 0) == 0;
    return n;
  }

 private:
  fs::path record_;
  pid_t pid_ = -1;
};

}  // namespace sessiontest
