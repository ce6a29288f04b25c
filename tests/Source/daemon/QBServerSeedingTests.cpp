// The daemon while it seeds: a client's fetch waits for the end of seeding,
// and a language change is acted on only after it.
#include "Platform/TestSupport.h"
#include "Quaybell/daemon/QBServerMain.h"
#include "Quaybell/database/QBDReadServiceClient.h"
#include "Quaybell/database/QBDatabaseSave.h"
#include "Quaybell/database/QBSeedingWait.h"
#include "Quaybell/database/QBSession.h"
#include "Source/database/DaemonProcessSupport.h"
#include "base/NotifyToken.h"
#include "database/QBDReadServiceClient.h"
#include "database/QBMapDBDomain.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <iostream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// qbd whose seeding lasts until its standard input says "end-seeding".
int runSeedingDaemon() {
  Quaybell::Daemon::ServerHooks hooks;
  hooks.seedLocalDatabase = [] {
    _QBDatabaseSessionSetSeedingInProgress(true);
    const dispatch::Group* group = _QBDatabaseGetSeedingGroup();
    group->enter();
    std::thread([group] {
      for (std::string line; std::getline(std::cin, line) && line != "end-seeding";) {
      }
      dbprocess::inWrite([](_QBDatabase* db) { db->setSeeded(true); });
      _QBDatabaseSessionSetSeedingInProgress(false);
      Quaybell::notifyd::NotifyToken::Post(kr::constantString(kQBNotificationDatabaseSeedingComplete));
      dbprocess::say("seeded");
      group->leave();
    }).detach();
  };
  // The last step before the run loop: the language notification is
  // registered by then.
  hooks.startAnalytics = [] { dbprocess::say("listening"); };
  Quaybell::Daemon::setServerHooks(std::move(hooks));
  dbprocess::say("starting");
  return _QBServerMain();
}

const bool gRoles = dbprocess::registerRoles({{"seeding-daemon", &runSeedingDaemon}});

}  // namespace

TEST(SeedingDaemon, AFetchWaitsForSeedingAndALanguageChangeEndsTheDaemonAfterIt) {
  testsupport::TempDir dir;
  for (const char* folder : {"root", "runtime"}) fs::create_directories(dir.path() / folder);
  ::chmod((dir.path() / "runtime").c_str(), 0700);
  const std::string root = (dir.path() / "root").string(), base = (dir.path() / "services").string(),
                    runtime = (dir.path() / "runtime").string();
  testsupport::ScopedEnv rootEnv{"QB_ROOT", root.c_str()}, baseEnv{"QBD_SERVICE_BASE", base.c_str()},
      runtimeEnv{"XDG_RUNTIME_DIR", runtime.c_str()};
  auto& client = Quaybell::MapDB::ReadClient::forDomain(_QBDServiceDomain::defaultServiceDomain());
  client.dropConnection(nullptr);

  dbprocess::Child daemon("seeding-daemon");
  // Lines before the role's own (the test framework's) are not the role's.
  std::optional<std::string> line;
  while ((line = daemon.readLine()) && *line != "starting") {
  }
  ASSERT_EQ(line, "starting");
  ASSERT_EQ(daemon.readLine(), "listening");
  // Wait until the read service answers: its status says that it seeds.
  uint32_t status = 0;
  kr::Ref<const RZError> error;
  bool answered = false;
  for (int i = 0; i < 500 && !answered; ++i, std::this_thread::sleep_for(10ms)) {
    answered = client.copyServerStatus(&status, &error);
    if (!answered) client.dropConnection(nullptr);
  }
  ASSERT_TRUE(answered);
  EXPECT_TRUE(status & 0x80) << "seeding";

  std::atomic<bool> fetched{false};
  bool gotStore = false;
  std::thread fetch([&] {
    kr::Ref<KRURLRef> node;
    kr::Ref<VXStoreRef> store;
    kr::Ref<const RZError> failure;
    gotStore = _QBCopyServerStore(_QBDServiceDomain::defaultServiceDomain(), 0, &node, &store, &failure) && store;
    fetched = true;
  });
  Quaybell::notifyd::NotifyToken::Post(
      kr::constantString(Quaybell::Daemon::kLanguagePreferencesChangedNotification));
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(fetched.load()) << "the fetch waits while the daemon seeds";
  int exitStatus = 0;
  EXPECT_EQ(::waitpid(daemon.pid(), &exitStatus, WNOHANG), 0) << "the language change waits for the seeding";

  daemon.send("end-seeding");
  EXPECT_EQ(daemon.readLine(), "seeded");
  fetch.join();
  EXPECT_TRUE(gotStore) << "the waiting fetch gets the store when seeding ends";
  pid_t ended = 0;
  for (int i = 0; i < 1000 && ended == 0; ++i, std::this_thread::sleep_for(10ms))
    ended = ::waitpid(daemon.pid(), &exitStatus, WNOHANG);
  ASSERT_EQ(ended, daemon.pid()) << "the daemon ends after seeding";
  EXPECT_TRUE(WIFEXITED(exitStatus));
  EXPECT_EQ(WEXITSTATUS(exitStatus), 0);
  client.dropConnection(nullptr);
}
