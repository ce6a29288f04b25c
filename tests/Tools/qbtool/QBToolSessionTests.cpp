// qbtool checkin and running against the built session daemon, in a world of
// the session tests' own (service base, root, runtime folder, session).
// The tests run qbtool as a child process; this program keeps no session
// state of its own.
#define QB_SESSION_WORLD_WITHOUT_PROCESS_STATE
#include "Source/session/SessionProcesses.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <regex>
#include <string>
#include <thread>

namespace {

const std::string kHello = std::string(QB_SOURCE_DIR) + "/examples/Hello.app";

// Drops the library's log lines, which begin with their date.
std::string toolLines(const std::string& text) {
  std::string kept;
  for (size_t start = 0, end; start < text.size(); start = end + 1) {
    end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (text.compare(start, 2, "20") != 0) kept += text.substr(start, end - start) + "\n";
  }
  return kept;
}

// Runs qbtool to its end: its exit status and its own lines of standard
// output and error.
std::pair<int, std::string> qbtool(const std::string& arguments) {
  const std::string command = std::string(QB_QBTOOL_PATH) + " " + arguments + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string out;
  char buffer[4096];
  while (pipe && std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
  const int status = pipe ? ::pclose(pipe) : -1;
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, toolLines(out)};
}

// "qbtool checkin <bundle>" as a child, its standard output and error read
// through one pipe.
class CheckedInTool {
 public:
  explicit CheckedInTool(const std::string& bundle) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::dup2(out[1], STDERR_FILENO);
      ::execl(QB_QBTOOL_PATH, QB_QBTOOL_PATH, "checkin", bundle.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    output_ = out[0];
  }
  ~CheckedInTool() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (output_ >= 0) ::close(output_);
  }
  pid_t pid() const { return pid_; }

  // The first line of its own, or "" when none came in time.
  std::string readLine(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      for (size_t end; (end = buffer_.find('\n')) != std::string::npos;) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        if (line.compare(0, 2, "20") != 0) return line;
      }
      pollfd p{output_, POLLIN, 0};
      if (::poll(&p, 1, 100) != 1) continue;
      char chunk[256];
      const ssize_t n = ::read(output_, chunk, sizeof chunk);
      if (n <= 0) return "";
      buffer_.append(chunk, size_t(n));
    }
    return "";
  }
  // Sends the signal and waits for the exit status (-1: it did not exit).
  int stop(int signal) {
    ::kill(pid_, signal);
    int status = 0;
    const pid_t waited = ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return waited > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int output_ = -1;
  std::string buffer_;
};

TEST(QBToolSession, RunningListsACheckedInApplicationUntilItQuits) {
  // Either stop signal ends the application with a quit the daemon hears.
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGINT");
    sessiontest::SessionWorld world;
    world.startDaemon();
    EXPECT_EQ(qbtool("running"), std::make_pair(0, std::string())) << "nothing has checked in yet";

    CheckedInTool app(kHello);
    const std::string checkedIn = app.readLine();
    std::smatch serial;
    ASSERT_TRUE(std::regex_match(checkedIn, serial, std::regex("checked in as (0x[0-9a-f]+)"))) << checkedIn;
    EXPECT_NE(serial[1], "0x0");

    // The only application, so the front one.
    const std::string listed = "* " + serial[1].str() + " " + std::to_string(app.pid()) + " com.example.hello Hello\n";
    EXPECT_EQ(qbtool("running"), std::make_pair(0, listed));

    EXPECT_EQ(app.stop(signal), 0);
    EXPECT_EQ(qbtool("running"), std::make_pair(0, std::string())) << "a quit application is not running";
  }
}

TEST(QBToolSession, RunningMarksOnlyTheFrontApplication) {
  sessiontest::SessionWorld world;
  world.startDaemon();
  CheckedInTool first(kHello);
  ASSERT_EQ(first.readLine().compare(0, 14, "checked in as "), 0);
  CheckedInTool second(kHello);
  ASSERT_EQ(second.readLine().compare(0, 14, "checked in as "), 0);
  // Two lines, the newest check-in in front; each names its own process.
  auto [code, listed] = qbtool("running");
  EXPECT_EQ(code, 0);
  const std::string firstPid = " " + std::to_string(first.pid()) + " ", secondPid = " " + std::to_string(second.pid()) + " ";
  std::istringstream lines(listed);
  int fronts = 0, count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    const bool front = line.compare(0, 2, "* ") == 0;
    fronts += front;
    if (front) EXPECT_NE(line.find(secondPid), std::string::npos) << line;
    else EXPECT_NE(line.find(firstPid), std::string::npos) << line;
  }
  EXPECT_EQ(count, 2) << listed;
  EXPECT_EQ(fronts, 1) << listed;
}

TEST(QBToolSession, CheckInAndRunningFailWithAMessage) {
  sessiontest::SessionWorld world;  // no daemon started in it
  testsupport::TempDir dir;
  const struct {
    std::string arguments, output;
  } cases[] = {
      {"checkin " + kHello, "qbtool: cannot check in " + kHello + ": the session daemon does not answer\n"},
      {"checkin " + (dir.path() / "Missing.app").string(),
       "qbtool: cannot check in " + (dir.path() / "Missing.app").string() +
           ": no application bundle with an identifier\n"},
      {"running", "qbtool: no running applications: the session daemon does not answer\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(qbtool(c.arguments), std::make_pair(1, c.output));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << "it does not wait for a daemon";
  }
}

}  // namespace
