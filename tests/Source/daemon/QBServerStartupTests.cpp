// The daemon's start-up before it serves: error texts that never ask for
// file display names, and the default-application migration with its
// feature flag on and off.
#include "Ostrabase/RZError.h"
#include "Platform/TestSupport.h"
#include "Quaybell/daemon/QBServerMain.h"
#include "Quaybell/database/QBContext.h"
#include "Source/database/DaemonProcessSupport.h"
#include "binding/QBDefaultAppServerServices.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// qbd that says what its start-up did, up to the last step before its run
// loop.
int runStartupDaemon() {
  Quaybell::DefaultAppServerServices services;
  services._QBServer_QBMigratePreferencesForDefaultApps = [](QBContext* context) {
    dbprocess::say(context && context->db ? "migrated the database" : "migrated without a database");
  };
  Quaybell::Hooks<Quaybell::DefaultAppServerServices>::install(services);
  Quaybell::Daemon::ServerHooks hooks;
  hooks.startAnalytics = [] {
    dbprocess::say(RZError::fileNameLocalizationEnabled() ? "error texts may localize file names"
                                                           : "error texts name files as they are");
    dbprocess::say("listening");
  };
  Quaybell::Daemon::setServerHooks(std::move(hooks));
  dbprocess::say("starting");
  return _QBServerMain();
}

const bool gRoles = dbprocess::registerRoles({{"startup-daemon", &runStartupDaemon}});

}  // namespace

TEST(DaemonStartup, MigratesDefaultAppsOnlyWithItsFlagAndNeverLocalizesFileNamesInErrors) {
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::vector<std::string> lines;  // after "starting"
  };
  const Case cases[] = {
      {"the flag off", {}, {"error texts name files as they are", "listening"}},
      {"the flag on",
       {"QB_FEATURE_FLAGS=Quaybell/newDefaultApps2024"},
       {"migrated the database", "error texts name files as they are", "listening"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    for (const char* folder : {"root", "runtime"}) fs::create_directories(dir.path() / folder);
    ::chmod((dir.path() / "runtime").c_str(), 0700);
    std::vector<std::string> env = c.env;
    env.push_back("QB_ROOT=" + (dir.path() / "root").string());
    env.push_back("QBD_SERVICE_BASE=" + (dir.path() / "services").string());
    env.push_back("XDG_RUNTIME_DIR=" + (dir.path() / "runtime").string());
    dbprocess::Child daemon("startup-daemon", env);
    // Lines before the role's own (the test framework's) are not the role's.
    std::optional<std::string> line;
    while ((line = daemon.readLine()) && *line != "starting") {
    }
    ASSERT_EQ(line, "starting");
    std::vector<std::string> said;
    while (said.size() < c.lines.size() && (line = daemon.readLine())) said.push_back(*line);
    EXPECT_EQ(said, c.lines);
  }
}
