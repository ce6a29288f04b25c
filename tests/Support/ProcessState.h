// ProcessState.h — what the kernel says a process or thread is doing.
//
//   ASSERT_TRUE(qbtest::waitUntil([&] { return qbtest::threadSleeps(tid); }));
//
// The state is the letter of a /proc stat file (R running, S sleeping, T
// stopped, ...), 0 when the process is gone. A test that must know that
// another thread of its own has reached a blocking wait (a lock, a
// condition, a queue) before it asserts that the thread did not go on asks
// threadSleeps with the thread's ::gettid().
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace qbtest {

// The state letter in the stat file at statPath: the field after the
// command name, which is in parentheses and may itself hold spaces or
// parentheses; 0 when it cannot be read.
inline char kernelState(const std::string& statPath) {
  std::ifstream stat(statPath);
  std::string line;
  std::getline(stat, line);
  const size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() ? line[close + 2] : '\0';
}

inline bool threadSleeps(pid_t tid) {
  return kernelState("/proc/" + std::to_string(::getpid()) + "/task/" + std::to_string(tid) + "/stat") == 'S';
}

}  // namespace qbtest
