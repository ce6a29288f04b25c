// RunSelf.h — runs this program again in a role and collects what it says.
//
// A role is chosen by the environment variable QB_TEST_ROLE, which the
// program checks before main (QB_TEST_ROLE_MAIN below); the child gets this
// process's environment changed by `env` ("NAME=value" sets NAME, "NAME="
// removes it). runSelf waits for the child to end (killing it after 30 s)
// and gives its exit status and standard output.
//
// A set-user-ID copy (SetUIDCopy) is this program copied into a folder of
// its own, owned by root with mode 04755: whoever starts it runs it with
// root's rights, in the kernel's secure-execution mode. Making one needs
// root and a file system that honours set-user-ID bits; a role run from it
// begins its output with sayExecutionMode(), so that a test can tell a kernel
// that did not raise the rights (skip) from a fault.
#pragma once

#include "Support/SpawnSelf.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/auxv.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qbtest {

struct RoleOutcome {
  int exitStatus = -1;  // -1 when the child did not exit by itself
  std::string output;
};

// Runs `executable` (this program by default) with the changed environment,
// as user `uid` (with that group and no supplementary groups) when given; the
// caller must then be root. `arguments` follow the program's name.
inline RoleOutcome runSelf(const std::vector<std::string>& env, std::optional<uid_t> uid = std::nullopt,
                           const std::string& executable = "/proc/self/exe",
                           std::vector<std::string> arguments = {}) {
  std::vector<std::string> entries = changedEnvironment(env);
  std::vector<char*> envp;
  for (std::string& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string path = executable;
  char name[] = "role";
  std::vector<char*> argv = {name};
  for (std::string& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);

  RoleOutcome outcome;
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return outcome;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    if (uid && (setgroups(0, nullptr) != 0 || setgid(*uid) != 0 || setuid(*uid) != 0)) _exit(121);
    execve(path.c_str(), argv.data(), envp.data());
    _exit(122);
  }
  close(out[1]);
  if (pid < 0) {
    close(out[0]);
    return outcome;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  char buffer[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{out[0], POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, int(left.count())) <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    outcome.output.append(buffer, size_t(n));
  }
  close(out[0]);
  int status = 0;
  if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) outcome.exitStatus = WEXITSTATUS(status);
  return outcome;
}

// Writes the text to standard output, whole.
inline void say(const std::string& text) {
  for (size_t at = 0; at < text.size();) {
    ssize_t n = write(STDOUT_FILENO, text.data() + at, text.size() - at);
    if (n <= 0) return;
    at += size_t(n);
  }
}

// Says, as a role's first line, whether the kernel runs this process in
// secure-execution mode ("secure 1") or not ("secure 0").
inline void sayExecutionMode() { say(getauxval(AT_SECURE) ? "secure 1\n" : "secure 0\n"); }

class SetUIDCopy {
 public:
  SetUIDCopy() {
    namespace fs = std::filesystem;
    if (geteuid() != 0) {
      why_ = "needs root to make a set-user-ID program";
      return;
    }
    std::string pattern = (fs::temp_directory_path() / "qbsetuid.XXXXXX").string();
    if (!mkdtemp(pattern.data())) {
      why_ = std::string("cannot make a folder: ") + std::strerror(errno);
      return;
    }
    folder_ = pattern;
    struct statvfs volume {};
    if (statvfs(folder_.c_str(), &volume) == 0 && (volume.f_flag & ST_NOSUID)) {
      why_ = "the temporary folder's file system ignores set-user-ID bits";
      return;
    }
    path_ = folder_ + "/setuid-copy";
    std::error_code ec;
    fs::copy_file("/proc/self/exe", path_, ec);
    if (ec || chmod(folder_.c_str(), 0755) != 0 || chown(path_.c_str(), 0, 0) != 0 || chmod(path_.c_str(), 04755) != 0)
      why_ = "cannot make the set-user-ID copy: " + (ec ? ec.message() : std::string(std::strerror(errno)));
  }
  ~SetUIDCopy() {
    std::error_code ec;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ec);
  }
  SetUIDCopy(const SetUIDCopy&) = delete;
  SetUIDCopy& operator=(const SetUIDCopy&) = delete;

  // Empty when the copy is ready; else why it could not be made.
  const std::string& whyNot() const { return why_; }
  const std::string& path() const { return path_; }

 private:
  std::string folder_, path_, why_;
};

// Runs the role from a set-user-ID copy of this program as `uid`. Nothing,
// with the reason in `whyNot`, where this machine cannot run one: no root, a
// file system without set-user-ID, or a kernel that did not raise the rights.
inline std::optional<RoleOutcome> runPrivileged(const std::vector<std::string>& env, uid_t uid, std::string& whyNot) {
  SetUIDCopy copy;
  if (!copy.whyNot().empty()) {
    whyNot = copy.whyNot();
    return std::nullopt;
  }
  RoleOutcome outcome = runSelf(env, uid, copy.path());
  if (outcome.output.rfind("secure 0\n", 0) == 0) {
    whyNot = "the kernel did not run the set-user-ID copy in secure-execution mode";
    return std::nullopt;
  }
  return outcome;
}

}  // namespace qbtest

// The roles of a test program: a process started with QB_TEST_ROLE naming
// one of them runs it instead of the tests, from the program's main (after
// the library's bodies are installed, before GoogleTest prints anything),
// and exits with its status. A name that is none of the program's roles runs
// the tests.
namespace qbtest {
using RoleBody = int (*)();
bool registerTestRole(const char* name, RoleBody body);
void runChosenTestRole();
}  // namespace qbtest

// Declares the body of a role; its result is the process's exit status.
#define QB_TEST_ROLE_MAIN(role)                                                               \
  static int role##Role();                                                                   \
  [[maybe_unused]] static const bool role##RoleRegistered = ::qbtest::registerTestRole(#role, &role##Role); \
  static int role##Role()
