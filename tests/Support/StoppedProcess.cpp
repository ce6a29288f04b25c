#include "StoppedProcess.h"

#include "ProcessState.h"
#include "WaitUntil.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

namespace qbtest {
namespace {

char stateIn(const std::filesystem::path& stat) { return kernelState(stat.string()); }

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
  std::optional<bool> stopped;
  qbtest::waitUntil([&] { return !(stopped = allThreadsStopped(pid)) || *stopped; });
  return stopped.value_or(false);
}

char processState(pid_t pid) { return stateIn("/proc/" + std::to_string(pid) + "/stat"); }

}  // namespace qbtest
