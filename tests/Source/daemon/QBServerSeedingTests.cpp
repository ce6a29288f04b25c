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
#include "database/QBDReadService.h"
#include "database/QBDReadServiceClient.h"
#include "database/QBDReadServiceInterface.h"
#include "database/QBDServiceConnection.h"
#include "tables/QBDModifyServiceInterface.h"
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

// qbd whose seeding lasts until its standard input says "end-seeding"; a
// line "marker" makes it say "marker <the daemon-side wait marker its
// blocking fetch waits in, or ->".
int runSeedingDaemon() {
  Quaybell::Daemon::ServerHooks hooks;
  hooks.seedLocalDatabase = [] {
    // A seeding body opens the store file itself, as the builder does.
    QBDatabaseOpenStatus status = 0;
    kr::Ref<const RZError> error;
    kr::Ref<_QBDatabase> db = kr::adopt(_QBDatabaseCreateFromPersistentStore(kQBOpenOptionsDaemon, &status, &error));
    if (db) QBDBExecutionContext::sharedServerInstance()->setServerDatabase(db.get());
    dbprocess::beginSeeding();
    std::thread([] {
      for (std::string line; std::getline(std::cin, line) && line != "end-seeding";) {
        if (line == "marker") {
          const char* marker = Quaybell::MapDB::ReadService::daemonWaitMarker();
          dbprocess::say(std::string("marker ") + (marker ? marker : "-"));
        }
      }
      dbprocess::endSeeding([] {
        Quaybell::notifyd::NotifyToken::Post(kr::constantString(kQBNotificationDatabaseSeedingComplete));
        dbprocess::say("seeded");
      });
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

// A private place for a seeding daemon: root, service base and runtime
// folders, set in this process too so that it is the daemon's client.
class SeedingPlace {
 public:
  SeedingPlace() {
    for (const char* folder : {"root", "runtime"}) fs::create_directories(dir_.path() / folder);
    ::chmod((dir_.path() / "runtime").c_str(), 0700);
  }

 private:
  testsupport::TempDir dir_;
  std::string root_ = (dir_.path() / "root").string(), base_ = (dir_.path() / "services").string(),
              runtime_ = (dir_.path() / "runtime").string();
  testsupport::ScopedEnv rootEnv_{"QB_ROOT", root_.c_str()}, baseEnv_{"QBD_SERVICE_BASE", base_.c_str()},
      runtimeEnv_{"XDG_RUNTIME_DIR", runtime_.c_str()};
};

// Starts the seeding daemon and waits until its read service answers; false
// when it does not.
bool startSeeding(dbprocess::Child& daemon, Quaybell::MapDB::ReadClient& client) {
  std::optional<std::string> line;
  while ((line = daemon.readLine()) && *line != "starting") {
  }
  if (line != "starting" || daemon.readLine() != "listening") return false;
  uint32_t status = 0;
  kr::Ref<const RZError> error;
  bool answered = false;
  qbtest::waitUntil(
      [&] {
        answered = client.copyServerStatus(&status, &error);
        if (!answered) client.dropConnection(nullptr);
        return answered;
      },
      30s);
  return answered && (status & 0x80) != 0;
}

}  // namespace

// While qbd seeds, the read client answers its status at once, but its
// other requests, and every request of the modify client, wait on their
// connection's queue until seeding ends.
TEST(SeedingDaemon, RequestsOtherThanTheStatusWaitForTheEndOfSeeding) {
  SeedingPlace place;
  auto& client = Quaybell::MapDB::ReadClient::forDomain(_QBDServiceDomain::defaultServiceDomain());
  client.dropConnection(nullptr);
  dbprocess::Child daemon("seeding-daemon");
  ASSERT_TRUE(startSeeding(daemon, client));

  const auto number = [](int64_t value) {
    return kr::Ref<const kr::Object>::adopt(rz::object(KRNumberCreate(nullptr, kKRNumberSInt64Type, &value)));
  };
  const auto web = kr::adopt(KRURLCreateWithString(nullptr, KRSTR("https://example.com/"), nullptr));
  const struct {
    uint32_t connectionType;
    kr::Ref<RZDWQInterface> interface;
    const char* selector;
    RZDWQArguments arguments;
  } waiting[] = {
      {kQBConnectionTypeMapDB, Quaybell::MapDB::makeReadServiceInterface(),
       Quaybell::MapDB::kGetEligibilityAnswerForDomain, {number(122)}},
      {kQBConnectionTypeModifyDB, Quaybell::ModifyDB::makeModifyServiceInterface(),
       Quaybell::ModifyDB::kRegisterContainerURL,
       {kr::Ref<const kr::Object>(static_cast<const kr::Object*>(static_cast<const void*>(web.get())))}},
  };
  std::vector<kr::Ref<RZDWQConnection>> connections;
  std::atomic<int> answered{0};
  for (const auto& c : waiting) {
    kr::Ref<RZDWQConnection> connection = Quaybell::Database::makeServiceConnection(
        c.connectionType, _QBDServiceDomain::defaultServiceDomain()->resolvedSessionKey(), false, c.interface.get());
    ASSERT_TRUE(connection) << c.selector;
    connection->remoteObjectProxyWithErrorHandler([&](const RZError*) { ++answered; })
        ->call(c.selector, c.arguments, [&](RZDWQArguments) { ++answered; });
    connections.push_back(connection);
  }
  // The status, asked after the requests went out, is the sync point: the
  // daemon has answered a later request, and the earlier ones still wait.
  uint32_t status = 0;
  kr::Ref<const RZError> error;
  EXPECT_TRUE(client.copyServerStatus(&status, &error)) << "the status is answered at once";
  EXPECT_EQ(answered.load(), 0) << "no answer while the daemon seeds";

  daemon.send("end-seeding");
  EXPECT_EQ(daemon.readLine(), "seeded");
  qbtest::waitUntil([&] { return answered.load() >= 2; });
  EXPECT_EQ(answered.load(), 2) << "every waiting request is answered after seeding";
  for (auto& connection : connections) connection->invalidate();
  client.dropConnection(nullptr);
}

TEST(SeedingDaemon, AFetchWaitsForSeedingAndALanguageChangeEndsTheDaemonAfterIt) {
  SeedingPlace place;
  auto& client = Quaybell::MapDB::ReadClient::forDomain(_QBDServiceDomain::defaultServiceDomain());
  client.dropConnection(nullptr);
  dbprocess::Child daemon("seeding-daemon");
  // Its read service answers, and its status says that it seeds.
  ASSERT_TRUE(startSeeding(daemon, client));

  EXPECT_EQ(daemon.ask("marker"), "marker -") << "nothing waits before a fetch";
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
  // The fetch has reached the daemon once its blocking-fetch queue waits in
  // the seeding's marker; only then does "not fetched yet" say anything.
  const std::string waitingMarker = "marker __QUAYBELL_CLIENTS_ARE_WAITING_FOR_THE_DATABASE_TO_FINISH_SEEDING__";
  EXPECT_TRUE(qbtest::waitUntil([&] { return daemon.ask("marker") == waitingMarker; }))
      << "the daemon's blocking-fetch queue waits in the seeding's marker";
  EXPECT_FALSE(fetched.load()) << "the fetch waits while the daemon seeds";
  int exitStatus = 0;
  EXPECT_EQ(::waitpid(daemon.pid(), &exitStatus, WNOHANG), 0) << "the language change waits for the seeding";

  daemon.send("end-seeding");
  EXPECT_EQ(daemon.readLine(), "seeded");
  fetch.join();
  EXPECT_TRUE(gotStore) << "the waiting fetch gets the store when seeding ends";
  pid_t ended = 0;
  qbtest::waitUntil([&] { return (ended = ::waitpid(daemon.pid(), &exitStatus, WNOHANG)) != 0; });
  ASSERT_EQ(ended, daemon.pid()) << "the daemon ends after seeding";
  EXPECT_TRUE(WIFEXITED(exitStatus));
  EXPECT_EQ(WEXITSTATUS(exitStatus), 0);
  client.dropConnection(nullptr);
}
