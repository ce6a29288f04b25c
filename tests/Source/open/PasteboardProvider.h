// PasteboardProvider.h — a promise provider in a child process for the
// pasteboard tests: this test program run again with
// QB_TEST_PASTEBOARD_PROVIDER naming the pasteboard it serves.
//
// The child answers:
// - the paste location: remembers the folder, writes "location-set" there
//   (or the name in QB_TEST_PROVIDER_MARKER),
//   and after QB_TEST_PROVIDER_DELAY_MS (default 20) writes every name of
//   QB_TEST_PROVIDER_WRITE (separated by ','; "a->b" makes a symbolic link a
//   to b instead) into it;
// - "com.orvane.pasteboard.promised-file-url": writes the file
//   "promised-<item>.<QB_TEST_PROVIDER_EXTENSION or txt>" into the folder and
//   answers its file URL (-43 before a paste location was set);
// - any other flavor: "provided:<flavor>:<item>".
// It prints "ready" once it serves and ends when its input closes.
#pragma once

#include "Kelvane/KRPasteboard.h"
#include "Support/SpawnSelf.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace pasteboardtest {

inline std::string environmentOr(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value ? value : fallback;
}

inline int runProvider(const std::string& pasteboard) {
  static std::mutex lock;
  static std::string folder;
  kr::PasteboardPromiseProvider provider;
  provider.setPasteLocation = [](uint64_t, const std::string& where) -> int32_t {
    {
      std::lock_guard<std::mutex> guard(lock);
      folder = where;
    }
    std::ofstream(std::filesystem::path(where) / environmentOr("QB_TEST_PROVIDER_MARKER", "location-set")) << "set\n";
    const std::string names = environmentOr("QB_TEST_PROVIDER_WRITE", "");
    const int delay = std::atoi(environmentOr("QB_TEST_PROVIDER_DELAY_MS", "20").c_str());
    std::thread([where, names, delay] {
      // The promised files come a while after the location: the wait under test.
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      std::stringstream list(names);
      for (std::string name; std::getline(list, name, ',');) {
        const size_t arrow = name.find("->");
        std::error_code ec;
        if (arrow != std::string::npos)
          std::filesystem::create_symlink(name.substr(arrow + 2), std::filesystem::path(where) / name.substr(0, arrow),
                                          ec);
        else
          std::ofstream(std::filesystem::path(where) / name) << "promised\n";
      }
    }).detach();
    return 0;
  };
  provider.provideData = [](uint64_t, uint64_t item, const std::string& flavor, std::vector<uint8_t>& data) -> int32_t {
    std::string answer;
    if (flavor == "com.orvane.pasteboard.promised-file-url") {
      std::string where;
      {
        std::lock_guard<std::mutex> guard(lock);
        where = folder;
      }
      if (where.empty()) return -43;
      const std::filesystem::path file = std::filesystem::path(where) /
                                         ("promised-" + std::to_string(item) + "." +
                                          environmentOr("QB_TEST_PROVIDER_EXTENSION", "txt"));
      std::ofstream(file) << "promised\n";
      answer = "file://" + file.string();
    } else {
      answer = "provided:" + flavor + ":" + std::to_string(item);
    }
    data.assign(answer.begin(), answer.end());
    return 0;
  };
  const std::shared_ptr<void> serving = kr::registerPasteboardPromiseProvider(pasteboard, provider);
  if (!serving) return 3;
  if (::write(1, "ready\n", 6) != 6) return 4;
  char byte;
  while (::read(0, &byte, 1) > 0) {
  }
  return 0;
}

// The child's mode, chosen before main.
inline const bool kProviderChild = [] {
  if (const char* name = std::getenv("QB_TEST_PASTEBOARD_PROVIDER")) ::_exit(runProvider(name));
  return false;
}();

// The provider child of a test: serving once constructed (ready()), ended
// when destroyed.
class ProviderProcess {
 public:
  explicit ProviderProcess(const std::string& pasteboard, std::vector<std::string> env = {}) {
    env.push_back("QB_TEST_PASTEBOARD_PROVIDER=" + pasteboard);
    child_ = qbtest::spawnSelf(env);
    if (child_.pid < 0) return;
    std::string line;
    char c;
    while (::read(child_.output, &c, 1) == 1 && c != '\n') line += c;
    ready_ = line == "ready";
  }
  ~ProviderProcess() {
    if (child_.input >= 0) ::close(child_.input);
    if (child_.output >= 0) ::close(child_.output);
    if (child_.pid > 0) {
      int status = 0;
      ::waitpid(child_.pid, &status, 0);
    }
  }
  ProviderProcess(const ProviderProcess&) = delete;
  ProviderProcess& operator=(const ProviderProcess&) = delete;
  bool ready() const { return ready_; }

 private:
  qbtest::SpawnedSelf child_;
  bool ready_ = false;
};

}  // namespace pasteboardtest
