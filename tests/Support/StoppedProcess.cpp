#include "StoppedProcess.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

namespace qbtest {
namespace {

// The state letter of a stat file: the field after the command name, which
// is in parentheses and may itself hold spaces or parentheses.
char stateIn(const std::filesystem::path& stat) {
  std::ifstream in(stat);
  std::string line;
  if (!std::getline(in, line)) return '\0';
  const auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return '\0';
  return line[close + 2];
}

bool isStopped(char state) { return state == 'T' || state == 't'; }

// Whether every thread of the process has stopped: the process's own state
// is its first thread's, and the others take the stop signal each in its
// turn, so a process shown stopped may still run other threads for a while.
// Nothing (no answer) when the process is gone.
std::optional<bool> allThreadsStopped(pid_t pid) {
  const std::filesystem::path process = "/proc/" + std::to_string(pid);
  if (stateIn(process / "stat") == '\0') return std::nullopt;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator(process / "task", error)) {
    const char state = stateIn(task.path() / "stat");
    if (state != '\0' && !isStopped(state)) return false;  // a thread that ended meanwhile does not count
  }
  if (error) return std::nullopt;
  return true;
}

}  // namespace

bool stopProcess(pid_t pid) {
  if (::kill(pid, SIGSTOP) != 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    const std::optional<bool> stopped = allThreadsStopped(pid);
    if (!stopped) return false;
    if (*stopped) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

char processState(pid_t pid) { return stateIn("/proc/" + std::to_string(pid) + "/stat"); }

}  // namespace qbtest
