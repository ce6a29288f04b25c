// Containers across processes: a client registers the containers of real
// volumes through the modify service "modifydb" and reads them from the
// daemon's store; the daemon removes a container on request only when it
// finds it gone itself; the cleanup timer (here on a short schedule) removes
// gone translocation mounts and snapshots with their bundles. In this
// process: the modify service's refusals and delegation.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "ContainerTestSupport.h"
#include "Log/Sink.h"
#include "Quaybell/base/QBDefaults.h"
#include "Source/database/DaemonProcessSupport.h"
#include "Support/LogCapture.h"
#include "filesystem/FSNode.h"
#include "tables/QBDModifyService.h"
#include "tables/QBDModifyServiceClient.h"

namespace {

namespace fs = std::filesystem;
using dbprocess::Child;
using qbtest::logged;
using namespace containertest;
namespace ModifyDB = Quaybell::ModifyDB;
using namespace std::chrono_literals;

// One line of the daemon's "list" answer. The state is 1 for mounted, -1 for not mounted and 0 for
// not yet determined.
struct Listed {
  int flags = 0, state = 0;
  uint64_t volume = 0;
  std::string path;
};

// Every process of a test shares the folders of the test's own.
class ContainerProcessTest : public ::testing::Test {
 protected:
  static std::unique_ptr<Child> start(const std::string& role, std::vector<std::string> env = {}) {
    return dbprocess::startRole(role, std::move(env));
  }

  // Reads up to "end", or until no further line comes. Lines that do not start with "container"
  // are dropped, so a test that needs an "unregistered" line waits for it before it lists. The
  // path is read as one word and ends at the first blank.
  static std::map<uint32_t, Listed> list(Child& daemon) {
    std::map<uint32_t, Listed> units;
    daemon.send("list");
    while (std::optional<std::string> line = daemon.readLine()) {
      if (*line == "end") break;
      std::istringstream in(*line);
      std::string word;
      uint32_t unit = 0;
      Listed l;
      in >> word >> unit >> l.flags >> l.state >> l.volume >> l.path;
      if (word == "container") units[unit] = l;
    }
    return units;
  }
  // Takes the second word of an answer: "unit 36 18 1" gives 36. An answer without a number gives
  // 0, which the callers' assertions catch.
  static uint32_t number(const std::string& line) {
    std::istringstream in(line);
    std::string word;
    uint32_t n = 0;
    in >> word >> n;
    return n;
  }

  // The child processes are locals of the test body, so they end before these folders do.
  dbprocess::SharedFolders folders_;
};

TEST_F(ContainerProcessTest, AClientRegistersTheRootVolumeThroughTheModifyServiceAndReadsIt) {
  auto daemon = start("container-daemon");
  auto client = start("container-client");
  const std::string first = client->ask("find /");
  // rfind at position 0 is a prefix test. It makes sure that the answer has the form parsed below,
  // and prints the answer if not.
  ASSERT_EQ(first.rfind("unit ", 0), 0u) << first;
  std::istringstream in(first);
  std::string word;
  uint32_t unit = 0;
  int flags = 0, state = 0;
  in >> word >> unit >> flags >> state;
  // Both bits, 0x10 and 0x02, must be set. Other flags are left open.
  EXPECT_EQ(flags & 0x12, 0x12) << "the root volume, managed by the system";
  EXPECT_EQ(state, 1) << "the client read the new unit from the daemon's store";
  EXPECT_EQ(number(client->ask("register /")), unit) << "registered once, found again";
  EXPECT_EQ(number(client->ask("find /")), unit);
  std::map<uint32_t, Listed> units = list(*daemon);
  // Two finds and one registration have left a single container. The assertion also makes the
  // begin() calls below valid.
  ASSERT_EQ(units.size(), 1u);
  EXPECT_EQ(units.begin()->first, unit);
  EXPECT_EQ(units.begin()->second.path, "/");
  EXPECT_EQ(units.begin()->second.state, 1);
}

TEST_F(ContainerProcessTest, ARemovalRequestIsDecidedByTheDaemonsOwnCheck) {
  auto daemon = start("container-daemon");
  ASSERT_EQ(daemon->ask("clock 900000000"), "ok");
  // Both say "not mounted", checked a moment ago: a state the daemon's daily
  // rule would let stand. "/proc" is mounted all the same.
  const uint32_t mounted = number(daemon->ask("add 8 -1 899999990 /proc"));
  const uint32_t gone = number(daemon->ask("add 8 -1 899999990 /nonexistent-translocation"));
  const uint32_t root = number(daemon->ask("add 10 -1 899999990 /nonexistent-root"));
  const uint32_t bundle = number(daemon->ask("bundle " + std::to_string(gone)));
  ASSERT_TRUE(mounted && gone && root && bundle);
  auto client = start("container-client");
  for (uint32_t unit : {mounted, gone, root, 0x7ffcu}) EXPECT_EQ(client->ask("remove " + std::to_string(unit)), "sent");
  EXPECT_EQ(daemon->waitFor("unregistered"), "unregistered " + std::to_string(bundle));
  std::map<uint32_t, Listed> units;
  qbtest::waitUntil([&] { return !(units = list(*daemon)).count(gone); });
  EXPECT_FALSE(units.count(gone));
  ASSERT_TRUE(units.count(mounted)) << "the daemon found it mounted";
  EXPECT_EQ(units[mounted].state, 1) << "and recorded what it found";
  EXPECT_TRUE(units.count(root)) << "the root volume is never removed";
}

TEST_F(ContainerProcessTest, TheCleanupTimerRemovesGoneTranslocationsAndSnapshots) {
  auto daemon = start("container-daemon");
  ASSERT_EQ(daemon->ask("clock 900000000"), "ok");
  const uint32_t staleGone = number(daemon->ask("add 8 1 800000000 /nonexistent-a"));
  const uint32_t snapshotGone = number(daemon->ask("add 33 0 0 /nonexistent-b"));
  const uint32_t freshMounted = number(daemon->ask("add 8 1 899999000 /nonexistent-c"));
  const uint32_t root = number(daemon->ask("add 10 -1 0 /nonexistent-d"));
  const uint32_t plain = number(daemon->ask("add 1 -1 0 /nonexistent-e"));
  const uint32_t snapshotMounted = number(daemon->ask("add 33 -1 0 /proc"));
  const uint32_t bundle = number(daemon->ask("bundle " + std::to_string(staleGone)));
  ASSERT_TRUE(staleGone && snapshotGone && freshMounted && root && plain && snapshotMounted && bundle);
  ASSERT_EQ(daemon->ask("timer 50"), "ok");
  EXPECT_EQ(daemon->waitFor("unregistered"), "unregistered " + std::to_string(bundle));
  std::map<uint32_t, Listed> units;
  qbtest::waitUntil([&] {
    units = list(*daemon);
    return !units.count(staleGone) && !units.count(snapshotGone);
  });
  EXPECT_FALSE(units.count(staleGone)) << "a day old, re-checked, gone";
  EXPECT_FALSE(units.count(snapshotGone)) << "never determined, re-checked, gone";
  EXPECT_TRUE(units.count(freshMounted)) << "a mounted state younger than a day stands";
  EXPECT_TRUE(units.count(root));
  EXPECT_TRUE(units.count(plain)) << "only translocations and snapshots are cleaned up";
  ASSERT_TRUE(units.count(snapshotMounted));
  EXPECT_EQ(units[snapshotMounted].state, 1);
}

TEST_F(ContainerProcessTest, ALoopMountedTranslocationIsCleanedUpOnceItsUnmountedStateIsStale) {
  LoopVolume volume;
  if (!volume.whyNot().empty()) GTEST_SKIP() << volume.whyNot();
  const std::string file = volume.file("App");
  auto daemon = start("container-daemon", {"QBCT_TRANSLOCATED=" + volume.mountPoint()});
  ASSERT_EQ(daemon->ask("clock 900000000"), "ok");
  auto client = start("container-client", {"QBCT_TRANSLOCATED=" + volume.mountPoint()});
  const std::string found = client->ask("find " + file);
  ASSERT_EQ(found.rfind("unit ", 0), 0u) << found;
  const uint32_t unit = number(found);
  std::map<uint32_t, Listed> units = list(*daemon);
  ASSERT_TRUE(units.count(unit));
  EXPECT_EQ(units[unit].flags & 0xD, 0xD) << "local, on a disk image, a translocation mount";
  EXPECT_EQ(units[unit].path, volume.mountPoint());

  volume.unmount();
  ASSERT_EQ(daemon->ask("firings"), "firings 0");
  ASSERT_EQ(daemon->ask("timer 30"), "ok");
  // Two firings: the first one's removal, a write, has run before the
  // listing that follows the second.
  EXPECT_TRUE(qbtest::waitUntil([&] { return number(daemon->ask("firings")) >= 2; }));
  EXPECT_TRUE(list(*daemon).count(unit)) << "its mounted state is younger than a day";
  ASSERT_EQ(daemon->ask("clock 900086400"), "ok");
  qbtest::waitUntil([&] { return !(units = list(*daemon)).count(unit); });
  EXPECT_FALSE(units.count(unit)) << "re-checked after a day: gone";
}

// ---- The modify service in this process ------------------------------------------------

class ModifyServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ModifyDB::ModifyService::Source source;
    source.registerContainer = [this](const FSNode* node, Quaybell::DaemonServices::RegistrationCompletion completion) {
      std::lock_guard<std::mutex> guard(lock_);
      registered_ = pathOf(node);
      completion(0x24, nullptr);
    };
    source.removeContainer = [this](QBContainerID unit) { removed_ = unit; };
    source.peerMayModify = [this](const RZDWQConnection& peer) {
      return !refuse_ && ModifyDB::peerMayModifyDatabase(peer);
    };
    kr::Ref<KRStringRef> name = __QBDefaultsGetSharedInstance()->serviceNameForConnectionType(kQBConnectionTypeModifyDB);
    service_ = ModifyDB::ModifyService::start(KRStringGetCStringPtr(name.get(), kKRStringEncodingUTF8), std::move(source));
    ASSERT_TRUE(service_);
  }
  void TearDown() override {
    if (service_) service_->invalidate();
    client().dropConnection();
  }
  static ModifyDB::ModifyClient& client() { return ModifyDB::ModifyClient::forDomain(nullptr); }
  static std::string refusal(const std::string& request, const std::string& reason) {
    return "modifydb refused " + request + " from pid " + std::to_string(getpid()) + " (euid " +
           std::to_string(geteuid()) + "): " + reason;
  }
  struct Registration {
    QBContainerID unit = 0;
    OSStatus status = 0;
    int calls = 0;
  };
  Registration registerURL(KRURLRef url) {
    Registration r;
    client().registerContainerURL(url, true, [&](QBContainerID unit, const RZError* error) {
      r.unit = unit, r.status = error ? OSStatus(error->code()) : 0, ++r.calls;
    });
    return r;
  }
  testsupport::TempDir dir_;
  testsupport::ScopedEnv base_{"QBD_SERVICE_BASE", dir_.path().c_str()};
  std::shared_ptr<ModifyDB::ModifyService> service_;
  // What the service was asked to register (written on a connection's queue).
  std::string registered() {
    std::lock_guard<std::mutex> guard(lock_);
    return registered_;
  }
  std::mutex lock_;
  std::string registered_;
  std::atomic<QBContainerID> removed_{0};
  std::atomic<bool> refuse_{false};
};

TEST_F(ModifyServiceTest, RequestsOfAPeerThatMayChangeTheDatabaseAreDelegated) {
  kr::Ref<KRURLRef> url = kr::adopt(KRURLCreateWithFileSystemPath(nullptr, KRSTR("/usr"), kKRURLPOSIXPathStyle, true));
  Registration r = registerURL(url.get());
  EXPECT_EQ(r.calls, 1);
  EXPECT_EQ(r.unit, 0x24u);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(registered(), "/usr");
  Quaybell::daemonServices()._QBDModifyService_removeContainer(0x28);
  EXPECT_TRUE(qbtest::waitUntil([&] { return removed_.load() == 0x28; }));
}

TEST_F(ModifyServiceTest, RefusalsAreLoggedWithThePeerAndAnswered) {
  Log::CaptureSink sink;
  kr::Ref<KRURLRef> web = kr::adopt(KRURLCreateWithString(nullptr, KRSTR("https://example.invalid/x"), nullptr));
  Registration r = registerURL(web.get());
  EXPECT_EQ(r.calls, 1);
  EXPECT_EQ(r.unit, 0u);
  EXPECT_EQ(r.status, -50);
  EXPECT_TRUE(logged(sink, refusal(ModifyDB::kRegisterContainerURL, "the URL is not a file URL")));
  EXPECT_TRUE(registered().empty());

  client().removeContainer(0);
  EXPECT_TRUE(qbtest::waitUntil([&] { return logged(sink, refusal(ModifyDB::kRemoveContainer, "the argument names no container unit")); }));

  refuse_ = true;
  kr::Ref<KRURLRef> url = kr::adopt(KRURLCreateWithFileSystemPath(nullptr, KRSTR("/usr"), kKRURLPOSIXPathStyle, true));
  r = registerURL(url.get());
  EXPECT_EQ(r.calls, 1);
  EXPECT_EQ(r.status, -54);
  EXPECT_TRUE(logged(sink, refusal(ModifyDB::kRegisterContainerURL, "the process may not change the database")));
  client().removeContainer(0x28);
  EXPECT_TRUE(qbtest::waitUntil([&] { return logged(sink, refusal(ModifyDB::kRemoveContainer, "the process may not change the database")); }));
  EXPECT_TRUE(registered().empty());
  EXPECT_EQ(removed_.load(), 0u);

  // A service that has ended answers a waiting client with the connection's error.
  service_->invalidate();
  r = registerURL(url.get());
  EXPECT_EQ(r.calls, 1);
  EXPECT_EQ(r.unit, 0u);
  EXPECT_NE(r.status, 0);
}

TEST(ModifyServicePeers, OnlyTheDaemonsOwnUserOrRootMayChangeTheDatabase) {
  // This process is a peer of itself over a pair of connections.
  testsupport::TempDir dir;
  testsupport::ScopedEnv base("QBD_SERVICE_BASE", dir.path().c_str());
  // -1 means that the check was never asked, 0 that it refused and 1 that it allowed.
  std::atomic<int> answer{-1};
  ModifyDB::ModifyService::Source source;
  source.registerContainer = [](const FSNode*, Quaybell::DaemonServices::RegistrationCompletion completion) {
    completion(4, nullptr);
  };
  source.removeContainer = [](QBContainerID) {};
  // Keeps the real check's verdict on the way through. The answer is captured by reference, so the
  // service must end before this scope does.
  source.peerMayModify = [&](const RZDWQConnection& peer) {
    const bool may = ModifyDB::peerMayModifyDatabase(peer);
    answer = may;
    return may;
  };
  kr::Ref<KRStringRef> name = __QBDefaultsGetSharedInstance()->serviceNameForConnectionType(kQBConnectionTypeModifyDB);
  auto service = ModifyDB::ModifyService::start(KRStringGetCStringPtr(name.get(), kKRStringEncodingUTF8), source);
  ASSERT_TRUE(service);
  kr::Ref<KRURLRef> url = kr::adopt(KRURLCreateWithFileSystemPath(nullptr, KRSTR("/"), kKRURLPOSIXPathStyle, true));
  QBContainerID unit = 0;
  ModifyDB::ModifyClient::forDomain(nullptr).registerContainerURL(url.get(), true,
                                                                  [&](QBContainerID u, const RZError*) { unit = u; });
  EXPECT_EQ(answer.load(), 1) << "the same effective user";
  // 4 is the unit given by the completion above, so the permitted request went all the way to the
  // source and back.
  EXPECT_EQ(unit, 4u);
  service->invalidate();
  // The client for the default domain is shared by the whole process and must not keep a
  // connection to a service that has ended.
  ModifyDB::ModifyClient::forDomain(nullptr).dropConnection();
}

}  // namespace
