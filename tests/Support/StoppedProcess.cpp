#include "StoppedProcess.h"

#include <chrono>
#include <csignal>
#include <fstream>
#include <string>
#include <thread>

namespace qbtest {
namespace {

// The state letter of /proc/<pid>/stat: the field after the command name,
// which is in parentheses and may itself hold spaces or parentheses.
char processState(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return '\0';
  const auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return '\0';
  return line[close + 2];
}

}  // namespace

bool stopProcess(pid_t pid) {
  if (::kill(pid, SIGSTOP) != 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    const char state = processState(pid);
    if (state == 'T' || state == 't') return true;
    if (state == '\0') return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

}  // namespace qbtest
