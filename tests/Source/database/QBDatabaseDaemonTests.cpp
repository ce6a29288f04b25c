// A real daemon process and client processes: the daemon creates and saves
// its store, clients map it through "mapdb", wait while the daemon seeds,
// see saved changes on their next context, a daemon killed mid-save leaves
// a valid store file, and a peer that reads none of its answers cannot
// starve it.
#include "DaemonProcessSupport.h"

#include "DWQ/DWQ.h"
#include "DWQ/DWQLimits.h"
#include "Ostrabase/RZKeyedArchiver.h"
#include "Platform/DWQ/RawPeer.h"
#include "Platform/TestSupport.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/database/QBDBHeader.h"
#include "Quaybell/database/QBDatabase.h"
#include "database/QBMapDB.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using dbprocess::Child;
using namespace std::chrono_literals;

// Every process of a test shares one data vault, one service folder and one
// notification folder of the test's own.
class DaemonProcessTest : public ::testing::Test {
 protected:
  DaemonProcessTest()
      : data_("XDG_DATA_HOME", (dir_.path() / "data").c_str()),
        services_("QBD_SERVICE_BASE", (dir_.path() / "services").c_str()),
        notify_("QB_NOTIFY_DIR", (dir_.path() / "notify").c_str()) {
    fs::create_directories(dir_.path() / "data");
    fs::create_directories(dir_.path() / "services");
    fs::create_directories(dir_.path() / "notify");
  }

  std::unique_ptr<Child> start(const std::string& role, std::vector<std::string> env = {}) {
    auto child = std::make_unique<Child>(role, std::move(env));
    EXPECT_TRUE(child->running());
    EXPECT_TRUE(child->waitFor("ready")) << role << " did not start";
    return child;
  }

  std::string storePath() const {
    kr::Ref<KRURLRef> url = _QBDefaults::sharedInstance()->databaseStoreFileURL();
    kr::Ref<KRStringRef> path = kr::adopt(KRURLCopyFileSystemPath(url.get(), kKRURLPOSIXPathStyle));
    return std::string(kr::utf8(path.get()));
  }

  // The store file as a database: schema-complete, with a valid header.
  kr::Ref<_QBDatabase> openStoreFile() const {
    OSStatus status = 0;
    kr::Ref<VXStoreRef> store = kr::adopt(_VXStoreCreateWithPath(storePath().c_str(), &status));
    if (!store) return nullptr;
    EXPECT_TRUE(_VXStoreValidate(store.get(), kVXStoreValidateContents));
    kr::Ref<const RZError> error;
    return kr::adopt(_QBDatabaseCreate(nullptr, QBSessionKey{0, false}, store.get(), &error));
  }

  // Parses "ok <seq> <schema> <length> ms <ms>".
  struct ContextReply {
    bool ok = false;
    uint64_t sequence = 0, schema = 0, length = 0, ms = 0;
    std::string text;
  };
  static ContextReply parse(const std::string& line) {
    ContextReply r;
    r.text = line;
    std::istringstream in(line);
    std::string word, msWord;
    in >> word;
    if (word == "bg") in >> word;
    r.ok = word == "ok";
    if (r.ok) in >> r.sequence >> r.schema >> r.length >> msWord >> r.ms;
    return r;
  }

  // The frames of `count` non-blocking store fetches, as a remote-object
  // client would send them.
  static std::vector<uint8_t> fetches(uint64_t count) {
    kr::Ref<KRDataRef> noArguments =
        RZKeyedArchiver::archivedDataWithObjects(std::span<const kr::Object* const>(), {}, true, nullptr);
    dwq_object_t call = dwq_dictionary_create(nullptr, nullptr, 0);
    dwq_dictionary_set_string(call, "rz.sel", Quaybell::MapDB::kGetServerStoreNonBlocking);
    dwq_dictionary_set_data(call, "rz.args", KRDataGetBytePtr(noArguments.get()),
                            size_t(KRDataGetLength(noArguments.get())));
    std::vector<uint8_t> bytes;
    for (uint64_t id = 1; id <= count; ++id) {
      std::vector<uint8_t> frame = dwqtest::frameBytes(call, dwq::wire::kFrameWantsReply, id);
      bytes.insert(bytes.end(), frame.begin(), frame.end());
    }
    dwq_release(call);
    return bytes;
  }

  static std::string readServiceName() {
    kr::Ref<KRStringRef> name = _QBDefaults::sharedInstance()->serviceNameForConnectionType(kQBConnectionTypeMapDB);
    return std::string(kr::utf8(name.get()));
  }

  testsupport::TempDir dir_;
  testsupport::ScopedEnv data_, services_, notify_;
};

TEST_F(DaemonProcessTest, DaemonSavesAStoreThatClientsMapAndReadThroughTheReadService) {
  auto daemon = start("daemon");
  daemon->send("save");
  ASSERT_TRUE(daemon->waitFor("armed"));
  std::optional<std::string> saved = daemon->waitFor("saved");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->rfind("saved 1 0 0", 0), 0u) << *saved;

  kr::Ref<_QBDatabase> file = openStoreFile();
  ASSERT_TRUE(file) << "the saved store binds the whole schema";
  QBDBHeader header = _QBDatabaseGetHeader(file.get());
  EXPECT_EQ(header.schemaVersion, _QBDefaults::sharedInstance()->currentSchemaVersion());
  EXPECT_EQ(header.headerLength, 192u);
  EXPECT_EQ(header.sequenceNumber, 0u);

  auto client = start("client");
  ContextReply first = parse(client->ask("context 0"));
  ASSERT_TRUE(first.ok) << first.text;
  EXPECT_EQ(first.schema, header.schemaVersion);
  EXPECT_EQ(first.length, 192u);
  // The second context reuses the mapping.
  ContextReply second = parse(client->ask("context 0"));
  EXPECT_TRUE(second.ok) << second.text;
  EXPECT_EQ(second.sequence, first.sequence);
}

TEST_F(DaemonProcessTest, ClientsWaitWhileTheDaemonSeedsUnlessTheyMustNot) {
  auto daemon = start("daemon");
  ASSERT_EQ(daemon->ask("seed-begin"), "ok");
  EXPECT_EQ(daemon->ask("status"), "status 128") << "seeding (0x80), a database that is not seeded";

  auto client = start("client");
  // Must not wait: fails at once.
  ContextReply now = parse(client->ask("context 1"));
  EXPECT_FALSE(now.ok);
  EXPECT_NE(now.text.find("err 36 Database not availabile yet"), std::string::npos) << now.text;

  // May wait: blocks until seeding ends; meanwhile another thread that must
  // not wait gets the refusal at once, without waiting for the session lock.
  ASSERT_EQ(client->ask("context-bg"), "started");
  EXPECT_FALSE(client->readLine(300ms)) << "the context waited for the seeding";
  ContextReply refused = parse(client->ask("context 1"));
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.text.find("err 36 Database not availabile yet"), std::string::npos) << refused.text;
  EXPECT_LT(refused.ms, 200u);

  ASSERT_EQ(daemon->ask("seed-end"), "ok");
  std::optional<std::string> waited = client->waitFor("bg ");
  ASSERT_TRUE(waited);
  EXPECT_TRUE(parse(*waited).ok) << *waited;
  EXPECT_TRUE(parse(client->ask("context 1")).ok);
}

TEST_F(DaemonProcessTest, AWaitingClientIsReleasedWhenTheDaemonDies) {
  auto daemon = start("daemon");
  ASSERT_EQ(daemon->ask("seed-begin"), "ok");
  auto client = start("client");
  ASSERT_EQ(client->ask("context-bg"), "started");
  EXPECT_FALSE(client->readLine(300ms)) << "the context waited for the seeding";
  daemon->kill();
  EXPECT_TRUE(client->waitFor("bg ", 5s)) << "the wait outlived the daemon";
}

TEST_F(DaemonProcessTest, ClientsSeeASavedChangeOnTheirNextContext) {
  auto daemon = start("daemon");
  ASSERT_EQ(daemon->ask("seed-begin"), "ok");
  ASSERT_EQ(daemon->ask("seed-end"), "ok");
  daemon->send("save");
  ASSERT_TRUE(daemon->waitFor("saved 1"));

  auto client = start("client");
  ContextReply before = parse(client->ask("context 0"));
  ASSERT_TRUE(before.ok) << before.text;
  EXPECT_EQ(before.sequence, 0u);

  daemon->send("change 7");
  std::optional<std::string> saved = daemon->waitFor("saved");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->rfind("saved 1 7 0", 0), 0u) << *saved;
  // The daemon remaps and then tells its clients; the next context maps the
  // new store.
  ContextReply after;
  for (int i = 0; i < 100 && after.sequence != 7; ++i) {
    after = parse(client->ask("context 0"));
    if (after.sequence != 7) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(after.sequence, 7u) << after.text;
  ASSERT_TRUE(openStoreFile());
  EXPECT_EQ(_QBDatabaseGetSequenceNumber(openStoreFile().get()), 7u);
}

TEST_F(DaemonProcessTest, WorkArmedWhileSeedingIsSavedWhenSeedingEnds) {
  auto daemon = start("daemon");
  ASSERT_EQ(daemon->ask("seed-begin"), "ok");
  daemon->send("change 5");
  ASSERT_TRUE(daemon->waitFor("armed"));
  EXPECT_FALSE(daemon->waitFor("saved", 400ms)) << "nothing is written while seeding";
  EXPECT_FALSE(fs::exists(storePath()));
  daemon->send("seed-end");
  std::optional<std::string> saved = daemon->waitFor("saved", 5s);
  ASSERT_TRUE(saved) << "the work armed while seeding was never saved";
  EXPECT_EQ(saved->rfind("saved 1 5 0", 0), 0u) << *saved;
  ASSERT_TRUE(openStoreFile());
  EXPECT_EQ(_QBDatabaseGetSequenceNumber(openStoreFile().get()), 5u);
}

// What each kind of pending work makes a save do.
TEST_F(DaemonProcessTest, TheSaveDoesWhatItsPendingWorkAsks) {
  struct Case {
    unsigned flags;
    std::vector<std::string> calls;  // the hooks called, in order
    bool writesFile;
    const char* observer;
  };
  const Case cases[] = {
      {0x4, {"kernel"}, false, "saved 1 0 0"},
      {0x2, {"prefs"}, true, "saved 1 0 -54"},
      {0x1, {}, true, "saved 1 0 0"},
  };
  for (const Case& c : cases) {
    fs::remove(storePath());
    auto daemon = start("daemon");
    daemon->send("save-with " + std::to_string(c.flags));
    ASSERT_TRUE(daemon->waitFor("armed"));
    std::vector<std::string> calls;
    std::optional<std::string> line;
    while ((line = daemon->readLine()) && line->rfind("saved", 0) != 0) calls.push_back(*line);
    ASSERT_TRUE(line) << c.flags;
    EXPECT_EQ(line->rfind(c.observer, 0), 0u) << c.flags << ": " << *line;
    EXPECT_EQ(calls, c.calls) << c.flags;
    EXPECT_EQ(fs::exists(storePath()), c.writesFile) << c.flags;
  }
}

TEST_F(DaemonProcessTest, ADaemonWithoutADatabaseSaysSoAndAnswersEveryObserver) {
  auto daemon = start("daemon", {"QBDB_TEST_NO_DATABASE=1"});
  ASSERT_EQ(daemon->ask("seed-begin"), "ok");
  EXPECT_EQ(daemon->ask("status"), "status 640") << "seeding (0x80) without a database (0x200)";
  ASSERT_EQ(daemon->ask("seed-end"), "ok");
  EXPECT_EQ(daemon->ask("status"), "status 512");
  daemon->send("save");
  ASSERT_TRUE(daemon->waitFor("armed"));
  std::optional<std::string> saved = daemon->waitFor("saved");
  ASSERT_TRUE(saved) << "an observer of a save that cannot happen is still answered";
  EXPECT_EQ(saved->rfind("saved 0 0 -10813", 0), 0u) << *saved;
}

TEST_F(DaemonProcessTest, TwoArmingsWithinTheDelayMakeOneSaveOfBoth) {
  auto daemon = start("daemon");
  daemon->send("arm-twice");
  ASSERT_TRUE(daemon->waitFor("armed"));
  std::vector<std::string> lines;
  for (int i = 0; i < 3; ++i) lines.push_back(daemon->readLine().value_or("(none)"));
  EXPECT_EQ(lines, (std::vector<std::string>{"kernel", "A 1 1", "B 1 1"}));
  EXPECT_FALSE(daemon->readLine(300ms)) << "a second save ran";
}

TEST_F(DaemonProcessTest, AnArmingWhileASaveRunsMakesAnotherSave) {
  auto daemon = start("daemon");
  daemon->send("save-in-save");
  ASSERT_TRUE(daemon->waitFor("armed"));
  std::optional<std::string> first = daemon->waitFor("first");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->rfind("first 1", 0), 0u) << *first;
  std::optional<std::string> second = daemon->waitFor("second", 5s);
  ASSERT_TRUE(second) << "the work armed during the save was never saved";
  EXPECT_EQ(second->rfind("second 1", 0), 0u) << *second;
}

TEST_F(DaemonProcessTest, ADaemonKilledMidSaveLeavesAValidStore) {
  uint64_t lastSaved = 0;
  for (int round = 0; round < 4; ++round) {
    auto daemon = start("daemon");
    if (round == 0) {
      daemon->send("save");
      ASSERT_TRUE(daemon->waitFor("saved 1"));
    }
    daemon->send("grow 4000");  // about 16 MB more to write
    ASSERT_TRUE(daemon->waitFor("armed", 30s));
    std::this_thread::sleep_for(std::chrono::milliseconds(2 + 7 * round));
    daemon->kill();
    kr::Ref<_QBDatabase> file = openStoreFile();
    ASSERT_TRUE(file) << "round " << round << ": the store file is whole";
    uint64_t sequence = _QBDatabaseGetSequenceNumber(file.get());
    EXPECT_GE(sequence, lastSaved) << "round " << round;
    lastSaved = sequence;
  }
}

TEST_F(DaemonProcessTest, APushedDatabaseIsTakenOnlyWhenItIsTheDaemonsOwn) {
  auto daemon = start("daemon");
  daemon->send("save");
  ASSERT_TRUE(daemon->waitFor("saved 1"));
  auto receiver = start("client");
  ASSERT_TRUE(parse(receiver->ask("context 0")).ok);
  ASSERT_EQ(receiver->ask("listen com.orvane.test.push"), "listening");
  auto sender = start("client");

  ASSERT_EQ(sender->ask("push-foreign com.orvane.test.push"), "sent");
  std::optional<std::string> foreign = receiver->waitFor("pushed");
  ASSERT_TRUE(foreign);
  EXPECT_EQ(*foreign, "pushed 0 0 forced 0") << "a store of another lineage is refused";

  ASSERT_EQ(sender->ask("push com.orvane.test.push"), "sent");
  std::optional<std::string> own = receiver->waitFor("pushed");
  ASSERT_TRUE(own);
  EXPECT_EQ(*own, "pushed 1 0 forced 1") << "the daemon's own store is installed as pushed";
}

TEST_F(DaemonProcessTest, AProcessWithoutADaemonBuildsASeededDatabaseAndSerialisesItsContexts) {
  auto standalone = start("standalone", {"QB_NO_SERVER=1"});
  std::string first = standalone->ask("context");
  EXPECT_EQ(first.rfind("ok 0 ", 0), 0u) << first;
  EXPECT_NE(first.find("seeded 1"), std::string::npos) << first;
  // Copies of a context each release the no-server lock once: another
  // thread then opens its own context.
  EXPECT_EQ(standalone->ask("copies", 5s), "other ok");
}

// A raw peer asks for the store over and over and reads none of the
// answers, each of which carries a descriptor of the store: the daemon stays
// within a low descriptor limit, its clients still map its store at once, its
// saves still succeed, and the peer is dropped.
TEST_F(DaemonProcessTest, APeerThatReadsNoStoresCannotStarveTheDaemon) {
  std::unique_ptr<Child> daemon;
  {
    testsupport::ScopedDescriptorLimit limit(256);
    daemon = start("daemon");
  }
  daemon->send("change 7");
  ASSERT_TRUE(daemon->waitFor("saved 1 7 0"));
  auto client = start("client");
  ASSERT_EQ(client->ask("context 0").rfind("ok 7 ", 0), 0u) << "the client maps the daemon's store";
  const size_t before = testsupport::openDescriptorCount(daemon->pid());

  dwqtest::RawPeer flood(dwqtest::serviceSocketPath(readServiceName(), false));
  ASSERT_TRUE(flood.connected());
  flood.writeUntilStalled(fetches(3000));
  size_t most = testsupport::mostDescriptorsOver(daemon->pid(), 1500ms);
  EXPECT_LE(most, before + dwq::limits::kUserHardDescriptors)
      << "descriptors of the daemon: " << before << " before the flood";

  // Another client still maps the daemon's store (not a database of its
  // own), at once; and the daemon still saves.
  auto other = start("client");
  ContextReply reply = parse(other->ask("context 0"));
  EXPECT_TRUE(reply.ok) << reply.text;
  EXPECT_EQ(reply.sequence, 7u) << "the client did not map the daemon's store";
  EXPECT_LT(reply.ms, 500u);
  daemon->send("change 8");
  std::optional<std::string> saved = daemon->waitFor("saved");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->rfind("saved 1 8 0", 0), 0u) << *saved;

  EXPECT_TRUE(flood.hungUpWithin(15s)) << "the daemon kept a peer that reads nothing";
}

}  // namespace
