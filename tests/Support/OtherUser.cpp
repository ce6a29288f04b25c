#include "Support/OtherUser.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

namespace qbtest {

namespace {

namespace fs = std::filesystem;

// One question for the kernel: may the user access path this way?
struct Check {
  std::string path;
  int mode;            // X_OK or R_OK
  const char* verb;    // what the user must do: "enter", "execute" or "read"
  std::string target;  // the file that the check is on the way to
};

// The folders on the way to target (each to be entered), then target itself.
void addChecks(std::vector<Check>& checks, std::set<std::string>& seen, const fs::path& target, int mode,
               const char* verb) {
  const fs::path absolute = fs::absolute(target).lexically_normal();
  fs::path prefix;
  for (auto it = absolute.begin(); it != absolute.end(); ++it) {
    prefix /= *it;
    const bool last = std::next(it) == absolute.end();
    const std::string path = prefix.string();
    if (last)
      checks.push_back({path, mode, verb, absolute.string()});
    else if (seen.insert(path).second)
      checks.push_back({path, X_OK, "enter", absolute.string()});
  }
}

struct Answer {
  int32_t failed;  // index of the check that failed; -1: switching user failed
  int32_t error;
};

// Runs the checks in a child that has switched to uid; nothing when all
// pass. advice follows the reason when a check fails.
std::optional<std::string> tryAs(uid_t uid, const std::vector<Check>& checks, const char* advice = "") {
  if (geteuid() != 0) return "needs root to run a process as user " + std::to_string(uid);
  int answer[2];
  if (pipe2(answer, O_CLOEXEC) != 0) return std::string("cannot make a pipe: ") + std::strerror(errno);
  const pid_t pid = fork();
  if (pid == 0) {
    // Only calls that are safe in the copy of a threaded process.
    Answer a{-1, 0};
    if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) {
      a.error = errno;
    } else {
      for (size_t i = 0; i < checks.size(); ++i) {
        if (access(checks[i].path.c_str(), checks[i].mode) != 0) {
          a = {static_cast<int32_t>(i), errno};
          break;
        }
      }
      if (a.failed < 0) _exit(0);
    }
    ssize_t ignored = write(answer[1], &a, sizeof a);
    (void)ignored;
    _exit(1);
  }
  close(answer[1]);
  Answer a{};
  const bool answered = pid > 0 && read(answer[0], &a, sizeof a) == static_cast<ssize_t>(sizeof a);
  close(answer[0]);
  int status = 0;
  if (pid > 0) waitpid(pid, &status, 0);
  if (pid < 0) return std::string("cannot fork: ") + std::strerror(errno);
  if (!answered) {
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
    return "the child that tried user " + std::to_string(uid) + " gave no answer";
  }
  if (a.failed < 0) return "cannot switch to user " + std::to_string(uid) + ": " + std::strerror(a.error);
  const Check& c = checks[static_cast<size_t>(a.failed)];
  std::ostringstream why;
  why << "user " << uid << " cannot " << c.verb << " " << c.path << " (" << std::strerror(a.error) << ")";
  if (c.path != c.target) why << ", a folder on the way to " << c.target;
  why << advice;
  return why.str();
}

const char kPrivateTreeAdvice[] =
    "; the build tree lies where that user cannot go (a private home folder, say): build under a folder every "
    "user can enter, as CI does, to run this test";

}  // namespace

std::optional<std::string> whyUserCannotRunThisProgram(uid_t uid) {
  std::vector<Check> checks;
  std::set<std::string> seen;
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (error) return "cannot read /proc/self/exe: " + error.message();
  addChecks(checks, seen, self, X_OK, "execute");
  // Every file mapped executable: the program, the dynamic loader and each
  // shared object the loader will have to open again in the new program.
  std::ifstream maps("/proc/self/maps");
  std::set<std::string> objects;
  for (std::string line; std::getline(maps, line);) {
    std::istringstream fields(line);
    std::string range, perms, offset, device, inode, path;
    fields >> range >> perms >> offset >> device >> inode;
    std::getline(fields >> std::ws, path);
    if (perms.size() >= 3 && perms[2] == 'x' && !path.empty() && path[0] == '/' &&
        path.find(" (deleted)") == std::string::npos && path != self.string())
      objects.insert(path);
  }
  for (const std::string& object : objects) addChecks(checks, seen, object, R_OK, "read");
  return tryAs(uid, checks, kPrivateTreeAdvice);
}

std::optional<std::string> whyUserCannotReach(uid_t uid, const std::string& path) {
  std::vector<Check> checks;
  std::set<std::string> seen;
  struct stat st;
  const bool folder = stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  addChecks(checks, seen, path, folder ? X_OK : R_OK, folder ? "enter" : "read");
  return tryAs(uid, checks);
}

}  // namespace qbtest
