// Dissemination between daemon instances as processes: a system instance
// (root) with a containerized application, and per-user instances (user
// 65534) that check in, catch up from its snapshot and hear its notices.
// Only a peer signed with the daemon's entitlement gets in.
//
// Roles, driven as DaemonProcessSupport.h describes:
//   dissemination-system  the system instance. Commands: database (a
//       database holding the containerized "com.example.Viewer"; says
//       "done"), start (its dissemination service; says "running <0|1>"),
//       note <installed|uninstalled|updated> <identifier> [<vendor>] (says
//       "noted" once the notice has completed; an update carries the store
//       metadata {artistName: vendor} when a vendor is given), clients
//       (says "clients <n>"), quit.
//   dissemination-user  a per-user instance whose install machinery knows
//       nothing installed and says "asked <identifier>" for every question.
//       Commands: database [app] (an empty one, or one holding the
//       containerized "com.example.Viewer"; says "done"), start (its
//       dissemination client; says "started"), vendor (says "vendor <name>"
//       of "com.example.Viewer" in its database, or "vendor none"), hang
//       (from then on each question is asked and never answered; says
//       "hanging"), quit.
#include "Kelvane/KRNumber.h"
#include "Platform/Security/SigningTestSupport.h"
#include "Quaybell/database/QBSession.h"
#include "Source/bundlereading/UpdatableApplication.h"
#include "Source/database/DaemonProcessSupport.h"
#include "Dispatch/Semaphore.h"
#include "Quaybell/database/QBDatabaseStrings.h"
#include "VXStore/VXString.h"
#include "daemon/QBDDisseminationClient.h"
#include "daemon/QBDDisseminationService.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

namespace fs = std::filesystem;

namespace {

using dbprocess::say;

// Serves a scratch database (with the containerized application when asked)
// as the daemon's.
void serveScratchDatabase(QBDBExecutionContext* execution, std::unique_ptr<tablestest::ScratchDatabase>& scratch,
                          kr::Ref<_QBDatabase>& served, bool withApplication) {
  execution->syncWrite([&](QBDBExecutionContext* c, const RZError*) {
    scratch = std::make_unique<tablestest::ScratchDatabase>(_QBServer_SelfSessionKey());
    if (withApplication) bundlereadingtest::addUpdatableApplication(*scratch, 0);
    kr::Ref<const RZError> error;
    served = kr::adopt(_QBDatabaseCreate(_QBGetStoreNode(), _QBServer_SelfSessionKey(), scratch->store(), &error));
    c->setServerDatabase(served.get());
  });
  say("done");
}

int runSystem() {
  QBDBExecutionContext* execution = dbprocess::becomeDaemon();
  std::unique_ptr<tablestest::ScratchDatabase> scratch;
  kr::Ref<_QBDatabase> served;
  dbprocess::serveCommands([&](const std::string& command, std::istringstream& in) {
    if (command == "database") {
      serveScratchDatabase(execution, scratch, served, true);
    } else if (command == "start") {
      _QBStartDisseminationServerIfNecessary();
      say(std::string("running ") + (_QBDisseminationServiceIsRunning() ? "1" : "0"));
    } else if (command == "note") {
      std::string kind, identifier;
      in >> kind >> identifier;
      kr::Ref<KRStringRef> name = kr::makeString(identifier);
      dispatch::Semaphore done = dispatch::Semaphore::create(0);
      auto completion = [done](const RZError*) { done.signal(); };
      if (kind == "installed") _QBDDisseminationServiceNoteBundleInstalled(name.get(), completion);
      if (kind == "uninstalled") _QBDDisseminationServiceNoteBundleUninstalled(name.get(), completion);
      std::string vendor;
      in >> vendor;
      kr::Ref<KRDictionaryRef> store;
      if (!vendor.empty()) {
        kr::Ref<KRStringRef> key = kr::makeString("artistName"), value = kr::makeString(vendor);
        const void* keys[] = {key.get()};
        const void* values[] = {value.get()};
        store = kr::adopt(KRDictionaryCreate(nullptr, keys, values, 1, &kKRTypeDictionaryKeyCallBacks,
                                             &kKRTypeDictionaryValueCallBacks));
      }
      if (kind == "updated") _QBDDisseminationServiceNoteBundleUpdated(name.get(), store.get(), nullptr, completion);
      done.wait();
      say("noted");
    } else if (command == "clients") {
      size_t count = 0;
      Quaybell::Dissemination::serviceQueue().sync([&] { count = Quaybell::Dissemination::connectedClientCount(); });
      say("clients " + std::to_string(count));
    }
  });
  return 0;
}

// The vendor name of "com.example.Viewer" in the served database.
std::string viewerVendor(_QBDatabase* db) {
  if (!db) return "vendor none";
  const VXStringID identifier = _QBDatabaseGetStringForKRString(db, KRSTR("com.example.Viewer"), false);
  QBBundleID unit = 0;
  if (identifier)
    _QBDatabaseEnumeratingBindingMap(db, kQBBindingMapBundleID, identifier, [&](uint32_t bound, bool* stop) {
      unit = bound;
      *stop = true;
    });
  const QBBundleData* data = unit ? _QBBundleGet(db, unit) : nullptr;
  kr::Ref<KRStringRef> vendor =
      data && data->vendorName ? kr::adopt(_VXStringCopyKRString(db->store(), data->vendorName)) : nullptr;
  return vendor ? "vendor " + std::string(kr::utf8(vendor.get())) : "vendor none";
}

int runUser() {
  QBDBExecutionContext* execution = dbprocess::becomeDaemon();
  std::unique_ptr<tablestest::ScratchDatabase> scratch;
  kr::Ref<_QBDatabase> served;
  static std::atomic<bool> hanging{false};
  Quaybell::Dissemination::setContainerizedAppInfoLookup([](KRStringRef identifier, kr::Ref<const RZError>*) {
    say("asked " + std::string(kr::utf8(identifier)));
    // A hung lookup on purpose: it never answers once told to hang.
    while (hanging) std::this_thread::sleep_for(std::chrono::seconds(1));
    return kr::Ref<KRDictionaryRef>();
  });
  dbprocess::serveCommands([&](const std::string& command, std::istringstream& in) {
    if (command == "database") {
      std::string what;
      in >> what;
      serveScratchDatabase(execution, scratch, served, what == "app");
    } else if (command == "start") {
      _QBStartDisseminationClientServiceIfNecessary();
      say("started");
    } else if (command == "vendor") {
      std::string answer;
      execution->syncWrite([&](QBDBExecutionContext*, const RZError*) { answer = viewerVendor(served.get()); });
      say(answer);
    } else if (command == "hang") {
      hanging = true;
      say("hanging");
    }
  });
  return 0;
}

const bool gRoles = dbprocess::registerRoles({{"dissemination-system", &runSystem}, {"dissemination-user", &runUser}});

constexpr uid_t kUser = 65534;

// The folders of one test: the system instance's (root's) and the user's.
struct Folders {
  testsupport::TempDir dir;
  fs::path services = dir.path() / "services";
  fs::path systemNotify = dir.path() / "notify";
  fs::path user = dir.path() / "user";
  testsupport::ScopedEnv data{"XDG_DATA_HOME", (dir.path() / "data").c_str()};
  testsupport::ScopedEnv servicesEnv{"QBD_SERVICE_BASE", services.c_str()};
  testsupport::ScopedEnv notify{"QB_NOTIFY_DIR", systemNotify.c_str()};
  Folders() {
    for (const fs::path& folder : {dir.path() / "data", services, systemNotify, user / "data", user / "notify"})
      fs::create_directories(folder);
    for (const fs::path& open : {dir.path(), services, systemNotify}) ::chmod(open.c_str(), 0755);
    for (const fs::path& own : {user, user / "data", user / "notify"}) {
      (void)::chown(own.c_str(), kUser, kUser);
      ::chmod(own.c_str(), 0700);
    }
  }
  // What a per-user instance is started with.
  std::vector<std::string> userEnvironment() const {
    return {"XDG_DATA_HOME=" + (user / "data").string(), "QB_NOTIFY_DIR=" + (user / "notify").string(),
            "QB_NOTIFY_SYSTEM_DIR=" + systemNotify.string(), "HOME=" + user.string()};
  }
};

// A copy of this program signed with the daemon's entitlement, executable
// by the user.
std::string signedDaemonProgram(const signtest::TestTrustStore& trust) {
  ::chmod(trust.dir.path().c_str(), 0755);
  kr::Ref<KRDictionaryRef> entitlements = signtest::entitlements({{kQBIsServerEntitlement, kKRBooleanTrue}});
  const fs::path bundle =
      signtest::makeBundle(trust.dir.path(), "UserDaemon", "com.example.UserDaemon", fs::read_symlink("/proc/self/exe"));
  EXPECT_EQ(signtest::sign(bundle, trust.trusted.privateKeyPEM, "ABCDE12345", entitlements.get()), 0);
  std::error_code ignored;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(bundle, ignored))
    ::chmod(entry.path().c_str(), entry.is_directory() ? 0755 : 0755);
  ::chmod(bundle.c_str(), 0755);
  return signtest::bundleExecutable(bundle).string();
}


// A system instance with its dissemination service running and a per-user
// instance (a signed copy of this program, database "" or "app") checked in
// with it.
struct CheckedIn {
  explicit CheckedIn(const std::string& userDatabase) {
    system = dbprocess::startRole("dissemination-system");
    EXPECT_EQ(system->ask("database"), "done");
    EXPECT_EQ(system->ask("start"), "running 1");
    user = dbprocess::startRole("dissemination-user", folders.userEnvironment(), kUser, program);
    EXPECT_EQ(user->ask(("database " + userDatabase)), "done");
    if (userDatabase == "app") {
      EXPECT_EQ(user->ask("vendor"), "vendor Old Vendor");
    }
    EXPECT_EQ(user->ask("start"), "started");
    qbtest::waitUntil([&] { return clients() == "clients 1"; });
  }
  std::string clients() { return system->ask("clients"); }

  Folders folders;
  signtest::TestTrustStore trust;
  const std::string program = signedDaemonProgram(trust);
  std::unique_ptr<dbprocess::Child> system, user;
};

}  // namespace

TEST(DisseminationProcesses, AUserInstanceCatchesUpAndHearsEveryNoticeButAnUnentitledOneIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "the system instance runs as root";
  Folders folders;
  signtest::TestTrustStore trust;
  const std::string program = signedDaemonProgram(trust);

  std::unique_ptr<dbprocess::Child> system = dbprocess::startRole("dissemination-system");
  ASSERT_EQ(system->ask("database"), "done");
  ASSERT_EQ(system->ask("start"), "running 1");

  // Started after the system instance, it catches up at check-in: the
  // system's containerized application is new to it.
  std::unique_ptr<dbprocess::Child> user =
      dbprocess::startRole("dissemination-user", folders.userEnvironment(), kUser, program);
  ASSERT_EQ(user->ask("database"), "done");
  EXPECT_EQ(user->ask("start"), "started");
  EXPECT_EQ(user->readLine(std::chrono::seconds(10)).value_or("(nothing)"), "asked com.example.Viewer");
  EXPECT_EQ(system->ask("clients"), "clients 1");

  // Installation and uninstallation send the same message: the client asks
  // the install machinery again. The notice completes after the client has
  // answered.
  for (const char* kind : {"installed", "uninstalled"}) {
    SCOPED_TRACE(kind);
    system->send(std::string("note ") + kind + " com.example.Pushed");
    EXPECT_EQ(user->readLine(std::chrono::seconds(10)).value_or("(nothing)"), "asked com.example.Pushed");
    EXPECT_EQ(system->readLine(std::chrono::seconds(10)).value_or("(nothing)"), "noted");
  }
  // A metadata update for an application the user's database lacks fails
  // there; the notice still completes.
  EXPECT_EQ(system->ask("note updated com.example.Viewer"), "noted");

  // Without the entitlement a per-user instance is refused and never hears
  // a thing.
  std::unique_ptr<dbprocess::Child> unentitled =
      dbprocess::startRole("dissemination-user", folders.userEnvironment(), kUser);
  ASSERT_EQ(unentitled->ask("database"), "done");
  EXPECT_EQ(unentitled->ask("start"), "started");
  EXPECT_EQ(unentitled->readLine(std::chrono::seconds(2)).value_or("(nothing)"), "(nothing)");
  EXPECT_EQ(system->ask("clients"), "clients 1");
  system->send("note installed com.example.Second");
  EXPECT_EQ(user->readLine(std::chrono::seconds(10)).value_or("(nothing)"), "asked com.example.Second");
  EXPECT_EQ(system->readLine(std::chrono::seconds(10)).value_or("(nothing)"), "noted");
  EXPECT_EQ(unentitled->readLine(std::chrono::milliseconds(500)).value_or("(nothing)"), "(nothing)");

  for (auto* child : {unentitled.get(), user.get(), system.get()}) child->send("quit");
}

// Started before the system instance, a per-user instance finds no service;
// it checks in once the system instance posts
// "com.orvane.qbd.dissemination.started", and catches up then.
TEST(DisseminationProcesses, AUserInstanceStartedFirstChecksInWhenTheSystemInstanceStarts) {
  if (::geteuid() != 0) GTEST_SKIP() << "the system instance runs as root";
  Folders folders;
  signtest::TestTrustStore trust;
  const std::string program = signedDaemonProgram(trust);

  std::unique_ptr<dbprocess::Child> user =
      dbprocess::startRole("dissemination-user", folders.userEnvironment(), kUser, program);
  ASSERT_EQ(user->ask("database"), "done");
  EXPECT_EQ(user->ask("start"), "started");
  EXPECT_EQ(user->readLine(std::chrono::seconds(1)).value_or("(nothing)"), "(nothing)") << "no service to check in with";

  std::unique_ptr<dbprocess::Child> system = dbprocess::startRole("dissemination-system");
  ASSERT_EQ(system->ask("database"), "done");
  ASSERT_EQ(system->ask("start"), "running 1");
  EXPECT_EQ(user->readLine(std::chrono::seconds(10)).value_or("(nothing)"), "asked com.example.Viewer");
  std::string clients;
  qbtest::waitUntil([&] { return (clients = system->ask("clients")) == "clients 1"; });
  EXPECT_EQ(clients, "clients 1");

  for (auto* child : {user.get(), system.get()}) child->send("quit");
}

// A metadata notice reaches the user's database: the application's record
// there takes the vendor the notice carries.
TEST(DisseminationProcesses, AMetadataNoticeChangesTheRecordInTheUsersDatabase) {
  if (::geteuid() != 0) GTEST_SKIP() << "the system instance runs as root";
  CheckedIn pair("app");
  ASSERT_EQ(pair.clients(), "clients 1");

  EXPECT_EQ(pair.system->ask("note updated com.example.Viewer Acme"), "noted");
  EXPECT_EQ(pair.user->waitFor("vendor", std::chrono::seconds(1)).value_or("(nothing)"), "(nothing)");
  // The notice is applied by the user's daemon in its own time: on a loaded
  // machine (or under a sanitizer) that can take longer than the second above.
  std::string vendor;
  qbtest::waitUntil([&] { return (vendor = pair.user->ask("vendor")) == "vendor Acme"; }, std::chrono::seconds(30));
  EXPECT_EQ(vendor, "vendor Acme");

  for (auto* child : {pair.user.get(), pair.system.get()}) child->send("quit");
}

// A per-user instance that never answers delays a notice by the 5 s limit
// at most; it is dropped, and the next notice completes at once.
TEST(DisseminationProcesses, AHungClientDelaysANoticeByTheLimitAtMost) {
  if (::geteuid() != 0) GTEST_SKIP() << "the system instance runs as root";
  CheckedIn pair("");
  ASSERT_EQ(pair.user->readLine(std::chrono::seconds(10)).value_or("(nothing)"), "asked com.example.Viewer");
  ASSERT_EQ(pair.clients(), "clients 1");
  ASSERT_EQ(pair.user->ask("hang"), "hanging");

  const auto sent = std::chrono::steady_clock::now();
  pair.system->send("note installed com.example.Stuck");
  EXPECT_EQ(pair.user->readLine(std::chrono::seconds(10)).value_or("(nothing)"), "asked com.example.Stuck");
  EXPECT_EQ(pair.system->readLine(std::chrono::seconds(15)).value_or("(nothing)"), "noted");
  const auto waited = std::chrono::steady_clock::now() - sent;
  EXPECT_GE(waited, std::chrono::seconds(4)) << "the client was waited for";
  EXPECT_LE(waited, std::chrono::milliseconds(6500)) << "but no longer than the limit";
  EXPECT_EQ(pair.clients(), "clients 0") << "it was dropped";

  const auto again = std::chrono::steady_clock::now();
  EXPECT_EQ(pair.system->ask("note installed com.example.Next"), "noted");
  EXPECT_LE(std::chrono::steady_clock::now() - again, std::chrono::seconds(1));

  pair.system->send("quit");
  pair.user->kill();
}
