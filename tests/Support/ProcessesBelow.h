// ProcessesBelow.h — ends the processes whose program lies below a folder:
// applications a test launched from bundles of its own folder, which live
// on after the launch has answered and must not outlive the test.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace qbtest {

// Sends SIGKILL to every process of this user whose executable lies below
// `folder`; answers how many it signalled.
inline int killProcessesRunningBelow(const std::filesystem::path& folder) {
  const std::string prefix = folder.string() + "/";
  int killed = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::atoi(name.c_str()));
    if (pid == ::getpid()) continue;
    std::error_code linkError;
    const std::string program = std::filesystem::read_symlink(it->path() / "exe", linkError).string();
    if (linkError || program.compare(0, prefix.size(), prefix) != 0) continue;
    if (::kill(pid, SIGKILL) == 0) ++killed;
  }
  return killed;
}

}  // namespace qbtest
