// ProcessesBelow.h — ends the processes whose program lies below a folder:
// applications a test launched from bundles of its own folder, which live
// on after the launch has answered and must not outlive the test. A script
// application runs in its interpreter: its program is the script the
// interpreter was given (a path, or /dev/fd/<n> when it was started from a
// descriptor of the script, as the launch engine does), so that counts too.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

namespace qbtest {

// Whether the process at /proc/<pid> runs a program whose path begins with
// `prefix`: its executable, or the script its interpreter runs (its first
// argument).
inline bool runsProgramBelow(const std::filesystem::path& process, const std::string& prefix) {
  const auto below = [&](const std::string& path) { return path.compare(0, prefix.size(), prefix) == 0; };
  std::error_code exeError, scriptError;
  if (below(std::filesystem::read_symlink(process / "exe", exeError).string()) && !exeError) return true;
  std::ifstream in(process / "cmdline", std::ios::binary);
  const std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t first = cmdline.find('\0');
  if (first == std::string::npos) return false;
  std::string script = cmdline.substr(first + 1, cmdline.find('\0', first + 1) - first - 1);
  const std::string descriptors = "/dev/fd/";
  if (script.compare(0, descriptors.size(), descriptors) == 0)
    script = std::filesystem::read_symlink(process / "fd" / script.substr(descriptors.size()), scriptError).string();
  return !scriptError && below(script);
}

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
    if (!runsProgramBelow(it->path(), prefix)) continue;
    if (::kill(pid, SIGKILL) == 0) ++killed;
  }
  return killed;
}

}  // namespace qbtest
