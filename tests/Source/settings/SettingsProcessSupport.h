// SettingsProcessSupport.h — the settings daemon and its clients as
// processes of their own (the roles of SettingsRoles.cpp), run as an
// unprivileged user: the processes keep persistent preferences only for a
// user of 100 or more, and CI runs as root.
//
// Roles (QBDB_TEST_ROLE), driven one command a line (DaemonProcessSupport.h):
//   settings-daemon  serves the read and modify services (and the settings
//       store); applications named in QBSET_REGISTERED ("<path>=<identifier>"
//       separated by ":") count as registered. Commands: get <key> <app>,
//       file (the insecure file's pairs: "pair <key> <bucket> <bookmark?>
//       <value>" lines, then "end"), quit.
//   settings-client  a client of that daemon. Commands: set <key> <app>
//       <value|->, get <key> <app>, quit; and the commands of the later
//       settings (capabilities, architecture, key state; elect-get <key>,
//       elect-set <election> <key>, elect-reset and elect-watch, which says
//       "changed" at each announced change of the elections).
// Values print as their descriptions on one line; a missing value as
// "none <status>"; a failure as "err <status>".
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Kelvane/KRPlaces.h"
#include "Platform/TestSupport.h"
#include "Source/database/DaemonProcessSupport.h"
#include "Support/OtherUser.h"

namespace settingsprocess {

namespace fs = std::filesystem;

// The user the processes run as: nobody (65534) under root, else this user.
inline uid_t processUser() { return ::geteuid() == 0 ? 65534 : ::geteuid(); }
inline std::optional<uid_t> switchTo() {
  return ::geteuid() == 0 ? std::optional<uid_t>(processUser()) : std::nullopt;
}

// A platform root holding the user's home, and the data, service and
// notification folders, all the user's own.
class Folders {
 public:
  Folders() : root_(processUser()) {
    ::chmod(dir_.path().c_str(), 0755);
    for (const char* sub : {"data", "services", "notify", "apps"}) {
      fs::create_directories(dir_.path() / sub);
      ::chmod((dir_.path() / sub).c_str(), 0700);
      if (::geteuid() == 0) (void)!::chown((dir_.path() / sub).c_str(), processUser(), processUser());
    }
    ::chmod((dir_.path() / "apps").c_str(), 0755);
  }
  // Why the processes cannot run here; nothing when they can.
  std::optional<std::string> whyNot() const {
    if (processUser() < 100) return "this user keeps no persistent preferences";
    if (root_.home().empty()) return "the user database names no home folder for the user";
    if (auto why = qbtest::whyUserCannotRunThisProgram(processUser())) return why;
    return qbtest::whyUserCannotReach(processUser(), dir_.path().string());
  }
  std::vector<std::string> env() const {
    return {"QB_ROOT=" + root_.root().string(),
            "HOME=" + root_.home(),
            "XDG_DATA_HOME=" + (dir_.path() / "data").string(),
            "QBD_SERVICE_BASE=" + (dir_.path() / "services").string(),
            "QB_NOTIFY_DIR=" + (dir_.path() / "notify").string(),
            "XDG_RUNTIME_DIR=",
            "XDG_STATE_HOME=",
            "QB_NO_SERVER=",
            "QB_NO_PERSISTENT_PREFS="};
  }
  // Where applications of a test go (readable by the user).
  fs::path apps() const { return dir_.path() / "apps"; }
  fs::path preferencesFolder() const {
    return fs::path(root_.home()) / "Library" / "Preferences" / "com.orvane.Quaybell";
  }
  fs::path root() const { return root_.root(); }

 private:
  testsupport::RootWithHome root_;
  testsupport::TempDir dir_;
};

inline std::unique_ptr<dbprocess::Child> start(const std::string& role, const Folders& folders,
                                               std::vector<std::string> env = {},
                                               const std::string& program = "/proc/self/exe") {
  std::vector<std::string> all = folders.env();
  all.insert(all.end(), env.begin(), env.end());
  return dbprocess::startRole(role, std::move(all), switchTo(), program);
}

}  // namespace settingsprocess

#define QB_SKIP_UNLESS_SETTINGS_PROCESSES_CAN_RUN(folders)                 \
  do {                                                                    \
    if (std::optional<std::string> qbWhyNot = (folders).whyNot()) GTEST_SKIP() << *qbWhyNot; \
  } while (0)
