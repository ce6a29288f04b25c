// DaemonProcess.h — the daemons (qbd, quaybelld, qbagent) and qbtool run as
// a person runs them, in a place of the test's own: a copy of the build's
// platform root, the service base, runtime, data, configuration and state
// folders, all below one temporary folder, none of the machine's.
#pragma once

#include "Support/ChildProcess.h"
#include "Support/PlatformRootCopy.h"
#include "Platform/TestSupport.h"

#include <cstdlib>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace daemontest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The place: every folder the programs write, and the environment naming them.
class Place {
 public:
  Place() {
    if (!qbtest::copyPlatformContent(QB_PLATFORM_ROOT, root())) std::abort();
    for (const char* folder : {"data", "config", "cache", "state", "runtime"}) fs::create_directories(dir_.path() / folder);
    ::chmod((dir_.path() / "runtime").c_str(), 0700);
  }
  fs::path path() const { return dir_.path(); }
  fs::path root() const { return dir_.path() / "root"; }
  std::string base() const { return (dir_.path() / "services").string(); }
  // The folder of this user's services under the base (root's: the system's).
  fs::path serviceFolder() const {
    return fs::path(base()) / (::geteuid() == 0 ? "system" : "uid-" + std::to_string(::geteuid()));
  }
  // The variables the programs get; `changes` replace or add some (an empty
  // value removes one).
  std::vector<std::string> environment(const std::map<std::string, std::string>& changes = {}) const {
    std::map<std::string, std::string> all = {
        {"QB_ROOT", root().string()},
        {"QBD_SERVICE_BASE", base()},
        {"XDG_DATA_HOME", (dir_.path() / "data").string()},
        {"XDG_CONFIG_HOME", (dir_.path() / "config").string()},
        {"XDG_CACHE_HOME", (dir_.path() / "cache").string()},
        {"XDG_STATE_HOME", (dir_.path() / "state").string()},
        {"XDG_RUNTIME_DIR", (dir_.path() / "runtime").string()},
        {"TMPDIR", dir_.path().string()},
    };
    for (const auto& [name, value] : changes) all[name] = value;
    std::vector<std::string> out;
    for (char** variable = environ; *variable; ++variable) {
      const std::string entry = *variable;
      const std::string name = entry.substr(0, entry.find('='));
      if (!all.count(name) && name.rfind("LISTEN_", 0) != 0) out.push_back(entry);
    }
    for (const auto& [name, value] : all)
      if (!value.empty()) out.push_back(name + "=" + value);
    return out;
  }

 private:
  testsupport::TempDir dir_;
};

// A program started in the place, its standard output and error in one pipe
// the test reads. Killed (SIGKILL) and reaped when the object ends.
class Process : public qbtest::ChildProcess {
 public:
  // `handed` become descriptors 3, 4, … with LISTEN_PID and LISTEN_FDS, as
  // the service manager hands listening sockets over.
  Process(const std::string& program, const std::vector<std::string>& arguments, const std::vector<std::string>& env,
          const std::vector<int>& handed = {})
      : ChildProcess(program, {.arguments = arguments, .environment = env, .handed = handed}) {}

  // Whether it wrote a line holding `needle` within `limit` (any line, from
  // its first).
  bool waitForLine(const std::string& needle, std::chrono::milliseconds limit = 20s) { return wroteLine(needle, limit); }
};

// A command run to its end: its exit status and everything it wrote.
struct Ran {
  int status;
  std::string output;
};
inline Ran run(const std::string& program, const std::vector<std::string>& arguments, const std::vector<std::string>& env,
               std::chrono::milliseconds limit = 60s) {
  Process process(program, arguments, env);
  const int status = process.waitForExit(limit);
  return {status, process.output()};
}

}  // namespace daemontest
