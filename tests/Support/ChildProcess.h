// ChildProcess.h — a program run as a child of a test, its standard output
// and error (or one of them) on a pipe the test reads. The child is killed
// (SIGKILL) and reaped when the object ends, so that no test leaves one
// behind.
//
//   qbtest::ChildProcess qbd(QB_QBD_PROGRAM, {.arguments = {"--user"}, .streams = qbtest::ChildStreams::Error});
//   const std::string line = qbd.waitForLine("Starting services:");
//
// Everything the child needs (its arguments, its environment, the copies of
// the handed descriptors) is made before the fork: between fork and exec the
// child makes only system calls, as a copy of a threaded process must.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace qbtest {

// Which of the child's standard streams go to the pipe; the other stays
// this process's.
enum class ChildStreams { OutputAndError, Output, Error };

struct ChildOptions {
  // What follows the program's path (the child's first argument).
  std::vector<std::string> arguments;
  // The child's whole environment ("NAME=value"); none: this process's.
  std::optional<std::vector<std::string>> environment;
  ChildStreams streams = ChildStreams::OutputAndError;
  // Passed as the service manager passes listening sockets: as descriptors
  // 3, 4, … with LISTEN_FDS, and LISTEN_PID naming the child (or this
  // process, with `handedToParent`, which the child must then refuse).
  std::vector<int> handed;
  bool handedToParent = false;
  // Run in the child just before exec, after its streams and descriptors are
  // in place: only async-signal-safe work, or _exit to end the child with a
  // status of the caller's.
  std::function<void()> beforeExec;
};

class ChildProcess {
 public:
  ChildProcess(const std::string& program, ChildOptions options) { start(program, std::move(options)); }
  ChildProcess(const std::string& program, std::vector<std::string> arguments = {})
      : ChildProcess(program, ChildOptions{.arguments = std::move(arguments)}) {}
  ~ChildProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The child's process ID while it runs (-1 once reaped, or when it could
  // not be started).
  pid_t pid() const { return pid_; }

  // Everything it wrote so far, waiting up to `limit` for more.
  const std::string& output(std::chrono::milliseconds limit = std::chrono::milliseconds(0)) {
    readUntil([] { return false; }, limit);
    return text_;
  }

  // The next whole line (without its newline) after the last one this or
  // waitForLine returned; none when none came within `limit` or the output
  // ended.
  std::optional<std::string> nextLine(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    if (!readUntil([this] { return text_.find('\n', next_) != std::string::npos; }, limit)) return std::nullopt;
    const size_t end = text_.find('\n', next_);
    std::string line = text_.substr(next_, end - next_);
    next_ = end + 1;
    return line;
  }

  // Reads on from the last line returned until a line holds `text`: that
  // line, or empty when none did within `limit`.
  std::string waitForLine(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return waitForLineWhere([&](const std::string& line) { return line.find(text) != std::string::npos; }, limit);
  }
  // The same for the first line that `matches`.
  std::string waitForLineWhere(const std::function<bool(const std::string&)>& matches,
                               std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::optional<std::string> line = nextLine(left(deadline)))
      if (matches(*line)) return *line;
    return {};
  }

  // Whether any whole line it wrote, from the first, holds `text`, waiting up
  // to `limit` for one. Returns no line and moves past none.
  bool wroteLine(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return readUntil(
        [&] {
          const size_t at = text_.find(text);
          return at != std::string::npos && text_.find('\n', at) != std::string::npos;
        },
        limit);
  }

  // The lines it wrote so far that hold `text`.
  std::vector<std::string> linesWith(const std::string& text) const {
    std::vector<std::string> lines;
    for (size_t start = 0, end; start < text_.size(); start = end + 1) {
      end = text_.find('\n', start);
      if (end == std::string::npos) end = text_.size();
      std::string line = text_.substr(start, end - start);
      if (line.find(text) != std::string::npos) lines.push_back(std::move(line));
    }
    return lines;
  }

  // Its exit status (128 + the signal's number when one ended it), waiting at
  // most `limit`; -1 while it still runs. What it writes meanwhile is read, so
  // that a full pipe does not hold it up, and once it has ended its output is
  // read to the end (for 2 s at the most: a child of its own may keep the
  // pipe open).
  int waitForExit(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) return -1;
      readUntil([] { return false; }, std::chrono::milliseconds(10));
    }
    readUntil([] { return false; }, std::chrono::seconds(2));
    return status_;
  }

  // Sends the signal and waits at most `limit` for its end: its exit status
  // as waitForExit gives it; -1 when it does not run.
  int stop(int signal, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    if (pid_ <= 0) return -1;
    ::kill(pid_, signal);
    return waitForExit(limit);
  }

 private:
  void start(const std::string& program, ChildOptions options) {
    std::vector<std::string> env;
    if (options.environment) env = std::move(*options.environment);
    else
      for (char** variable = environ; *variable; ++variable) env.emplace_back(*variable);
    // LISTEN_PID's digits are written in the child, which learns its own
    // process ID only there: room is made for them here.
    size_t listenPid = 0;
    if (!options.handed.empty()) {
      std::erase_if(env, [](const std::string& entry) {
        return entry.rfind("LISTEN_PID=", 0) == 0 || entry.rfind("LISTEN_FDS=", 0) == 0;
      });
      env.push_back("LISTEN_FDS=" + std::to_string(options.handed.size()));
      env.push_back("LISTEN_PID=" + (options.handedToParent ? std::to_string(::getpid()) : std::string(20, ' ')));
      if (!options.handedToParent) listenPid = env.size();
    }
    std::vector<char*> envp;
    for (std::string& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<std::string> args{program};
    args.insert(args.end(), options.arguments.begin(), options.arguments.end());
    std::vector<char*> argv;
    for (std::string& argument : args) argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<int> high(options.handed.size(), -1);

    int pipeFDs[2];
    if (::pipe2(pipeFDs, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      if (options.streams != ChildStreams::Error) ::dup2(pipeFDs[1], STDOUT_FILENO);
      if (options.streams != ChildStreams::Output) ::dup2(pipeFDs[1], STDERR_FILENO);
      // Out of the way first, so that moving one to 3, 4, … closes no other.
      for (size_t i = 0; i < high.size(); ++i) high[i] = ::fcntl(options.handed[i], F_DUPFD_CLOEXEC, 100);
      for (size_t i = 0; i < high.size(); ++i) ::dup2(high[i], 3 + int(i));
      if (listenPid) writePid(env[listenPid - 1].data() + std::char_traits<char>::length("LISTEN_PID="), ::getpid());
      if (options.beforeExec) options.beforeExec();
      ::execve(program.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(pipeFDs[1]);
    if (pid_ < 0) {
      ::close(pipeFDs[0]);
      return;
    }
    out_ = pipeFDs[0];
  }

  // The number's digits at `at`, ended there (async-signal-safe).
  static void writePid(char* at, pid_t pid) {
    char digits[20];
    int n = 0;
    do digits[n++] = char('0' + pid % 10);
    while ((pid /= 10) > 0);
    while (n > 0) *at++ = digits[--n];
    *at = '\0';
  }

  static std::chrono::milliseconds left(std::chrono::steady_clock::time_point deadline) {
    return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()),
                    std::chrono::milliseconds(0));
  }

  // Reads until `done`, the limit, or the end of its output: whether done.
  template <class Done>
  bool readUntil(Done done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (done()) return true;
      if (out_ < 0 || ended_) return false;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, int(left(deadline).count())) <= 0) return done();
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
  size_t next_ = 0;  // where the line after the last one returned begins
};

}  // namespace qbtest
