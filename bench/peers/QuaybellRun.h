// QuaybellRun.h — the real qbd for a world, as the harness and the soak run
// it: folders of the run's own below the world (run-quaybell/: services,
// notifications, the user's data, settings, caches, state), the world's
// applications as the platform root's (beside the build's system folder),
// the daemon started and waited for through its log, and the world's
// defaults set through it.
#pragma once

#include "Processes.h"
#include "WorldModel.h"

#include "Kelvane/Kelvane.h"
#include "Quaybell/base/QBVersionNumber.h"
#include "Quaybell/binding/QBHandlerChange.h"
#include "Quaybell/tables/QBClaimData.h"

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

namespace qbpeers {

// Sets this process's environment (inherited by every process it starts)
// to the run's folders, made anew.
inline std::filesystem::path prepareQuaybellRun(const std::filesystem::path& world,
                                                const std::filesystem::path& platformRoot) {
  namespace fs = std::filesystem;
  const fs::path run = world / "run-quaybell";
  std::error_code ec;
  fs::remove_all(run, ec);
  for (const char* sub : {"services", "notify", "data", "config", "cache", "state", "runtime", "home", "extra"})
    fs::create_directories(run / sub);
  fs::permissions(run / "runtime", fs::perms::owner_all, ec);
  fs::permissions(run / "services", fs::perms::owner_all, ec);
  if (!fs::exists(world / "root" / "System"))
    fs::create_directory_symlink(platformRoot / "System", world / "root" / "System", ec);
  setenv("QB_ROOT", (world / "root").c_str(), 1);
  setenv("QBD_SERVICE_BASE", (run / "services").c_str(), 1);
  setenv("QB_NOTIFY_DIR", (run / "notify").c_str(), 1);
  setenv("XDG_DATA_HOME", (run / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (run / "config").c_str(), 1);
  setenv("XDG_CACHE_HOME", (run / "cache").c_str(), 1);
  setenv("XDG_STATE_HOME", (run / "state").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (run / "runtime").c_str(), 1);
  setenv("HOME", (run / "home").c_str(), 1);
  return run;
}

// Reads a growing log from where it stopped last, whole lines only, and
// tells whether a line held the text.
class LogWatch {
 public:
  explicit LogWatch(std::string path) : path_(std::move(path)) {}
  // Reads the lines written since the last call; whether one of them (or an
  // earlier one) held `text` (asked for with the same texts every call).
  bool saw(const std::string& text) {
    if (seen_.count(text)) return true;
    std::ifstream in(path_, std::ios::binary);
    in.seekg(std::streamoff(offset_));
    std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t whole = chunk.rfind('\n');
    if (whole != std::string::npos) {
      offset_ += whole + 1;
      lines_ = chunk.substr(0, whole + 1);
    } else {
      lines_.clear();
    }
    for (const std::string& wanted : wanted_)
      if (lines_.find(wanted) != std::string::npos) seen_.insert(wanted);
    if (lines_.find(text) != std::string::npos) seen_.insert(text);
    wanted_.insert(text);
    return seen_.count(text) > 0;
  }

 private:
  std::string path_, lines_;
  size_t offset_ = 0;
  std::set<std::string> wanted_, seen_;
};

// Starts qbd with its log in `log` and waits until it serves (and, with
// `seeding`, until it has seeded a new database: *seededIn is then the
// nanoseconds from the start). -1 when it stopped or did not get there
// within a minute.
inline pid_t startQuaybellDaemon(const std::string& qbd, const std::string& log, bool seeding, int64_t* seededIn) {
  static const std::string kServing = "Starting services:", kSeeded = "posting QBNotificationDatabaseSeedingComplete";
  const int64_t start = nowNanoseconds();
  const pid_t pid = spawn({qbd}, log);
  if (pid < 0) return -1;
  LogWatch watch(log);
  bool seeded = !seeding, serving = false;
  while (!(seeded && serving) && nowNanoseconds() - start < 60'000'000'000) {
    // It serves once its services have started; the seeding ends with the
    // completion notification, which it logs.
    serving = watch.saw(kServing);
    if (!seeded && (seeded = watch.saw(kSeeded)) && seededIn) *seededIn = nowNanoseconds() - start;
    if (!(seeded && serving)) {
      if (::waitpid(pid, nullptr, WNOHANG) == pid) return -1;
      ::usleep(200);
    }
  }
  if (!(seeded && serving)) {
    qbpeers::signalProcess(pid, SIGKILL);
    waitFor(pid);
    return -1;
  }
  return pid;
}

// Sets the world's defaults through the daemon; the number that failed.
inline int applyWorldDefaults(const qbworld::World& world) {
  int failed = 0;
  for (const qbworld::Default& d : world.defaults)
    failed += _QBSetContentTypeHandler(kr::makeString(qbworld::typeIdentifier(d.type)).get(), kQBRolesAll,
                                       kr::makeString(qbworld::bundleIdentifier(d.application)).get(),
                                       _kQBVersionNumberNull) != 0;
  return failed;
}

}  // namespace qbpeers
