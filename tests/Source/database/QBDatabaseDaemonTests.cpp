// A real daemon process and client processes: the daemon creates and saves
// its store, clients map it through "mapdb", wait while the daemon seeds,
// see saved changes on their next context; a daemon killed mid-save leaves a
// valid store file and the next one removes its hidden copies; entries that
// are no store file, a store file changed under the daemon and failed writes
// leave the daemon working and saving; a peer that reads none of its answers
// cannot starve it.
#include "DaemonProcessSupport.h"
#include "Support/SignalProcess.h"

#include "DWQ/DWQ.h"
#include "DWQ/DWQLimits.h"
#include "Ostrabase/RZKeyedArchiver.h"
#include "Platform/DWQ/RawPeer.h"
#include "Platform/TestSupport.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/database/QBDBHeader.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/database/QBDatabaseStore.h"
#include "database/QBDReadServiceInterface.h"
#include "Support/StoppedProcess.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using dbprocess::Child;
using namespace std::chrono_literals;

// Every process of a test shares the folders of the test's own.
class DaemonProcessTest : public ::testing::Test {
 protected:
  static std::unique_ptr<Child> start(const std::string& role, std::vector<std::string> env = {}) {
    return dbprocess::startRole(role, std::move(env));
  }

  // A daemon whose database is seeded (so that a save installs the written
  // file again) and saved once, at sequence 0.
  std::unique_ptr<Child> startSeededAndSaved() {
    auto daemon = start("daemon");
    EXPECT_EQ(daemon->ask("seed-begin"), "ok");
    EXPECT_EQ(daemon->ask("seed-end"), "ok");
    daemon->send("save");
    EXPECT_TRUE(daemon->waitFor("saved 1 0 0"));
    return daemon;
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

  // Writes a store file with that sequence number at path.
  static void writeStoreWithSequence(const std::string& path, uint64_t sequence) {
    kr::Ref<const RZError> error;
    kr::Ref<VXStoreRef> store = kr::adopt(_QBCreateEmptyStore(&error));
    kr::Ref<_QBDatabase> db = kr::adopt(_QBDatabaseCreate(nullptr, QBSessionKey{0, false}, store.get(), &error));
    ASSERT_TRUE(db);
    _QBDatabaseSetSequenceNumber(db.get(), sequence);
    ASSERT_EQ(_VXStoreWriteToPath(db->store(), path.c_str(), 0600, kVXStoreWriteOptionAtomic), 0);
  }

  // The hidden files of the vault named after the store file (the atomic
  // writer's temporary copies of it).
  std::vector<std::string> hiddenCopies() const {
    const fs::path store = storePath();
    const std::string prefix = "." + store.filename().string() + ".";
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(store.parent_path()))
      if (entry.path().filename().string().rfind(prefix, 0) == 0) names.push_back(entry.path().filename());
    return names;
  }

  // The sequence number a client's context sees, asked until it is
  // `expected` (until the deadline); 0 when the context fails.
  static uint64_t contextSequence(Child& client, uint64_t expected) {
    ContextReply reply;
    qbtest::waitUntil([&] {
      reply = parse(client.ask("context 0"));
      return reply.ok && reply.sequence == expected;
    });
    EXPECT_TRUE(reply.ok) << reply.text;
    return reply.ok ? reply.sequence : 0;
  }

  void expectFailedWriteIsTriedAgain(const std::function<void(Child&)>& fail,
                                     const std::function<void(Child&)>& recover, const std::string& cause);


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


  dbprocess::SharedFolders folders_;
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

TEST_F(DaemonProcessTest, AClientWaitsThroughASeedingUntilItEnds) {
  auto daemon = start("daemon");
  ASSERT_EQ(daemon->ask("seed-begin"), "ok");
  auto client = start("client");
  ASSERT_EQ(client->ask("wait-seeding 20"), "started");
  EXPECT_FALSE(client->readLine(500ms)) << "the wait ended while the daemon seeds";
  ASSERT_EQ(daemon->ask("seed-end"), "ok");
  std::optional<std::string> waited = client->waitFor("waited ");
  ASSERT_TRUE(waited);
  EXPECT_LT(std::stol(waited->substr(7)), 10000) << *waited;
  // Once seeded, a wait returns at once.
  ASSERT_EQ(client->ask("wait-seeding 20"), "started");
  waited = client->waitFor("waited ");
  ASSERT_TRUE(waited);
  EXPECT_LT(std::stol(waited->substr(7)), 500) << *waited;
}

// The wait ends when the daemon says that seeding is over, never on a
// status it did not give: with the daemon gone, the seeding-complete notice
// alone does not end it, and the wait runs to its limit.
TEST_F(DaemonProcessTest, ASeedingWaitIsNotEndedByAStatusTheDaemonDidNotGive) {
  auto daemon = start("daemon");
  ASSERT_EQ(daemon->ask("seed-begin"), "ok");
  auto client = start("client");
  auto poster = start("client");
  ASSERT_EQ(client->ask("wait-seeding 3"), "started");
  EXPECT_FALSE(client->readLine(300ms)) << "the wait ended while the daemon seeds";
  daemon->kill();
  ASSERT_EQ(poster->ask("post-seeding-complete"), "posted");
  std::optional<std::string> waited = client->waitFor("waited ", 10s);
  ASSERT_TRUE(waited);
  EXPECT_GE(std::stol(waited->substr(7)), 2500) << *waited;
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

// A daemon that is alive but stopped never answers: the client's fetch gives
// up after its bound and the client goes on as it does when no daemon runs
// (here it builds a database of its own), instead of waiting until the daemon
// is resumed.
TEST_F(DaemonProcessTest, AClientOfAStoppedDaemonGivesUpAsWhenTheDaemonIsGone) {
  auto daemon = start("daemon");
  auto client = start("client");
  ASSERT_TRUE(qbtest::stopProcess(daemon->pid()));
  client->send("context 0");
  std::optional<std::string> stopped = client->readLine(12s);
  qbtest::signalProcess(daemon->pid(), SIGCONT);
  ASSERT_TRUE(stopped) << "the fetch waited for the stopped daemon";

  daemon->kill();
  auto alone = start("client");
  const std::string gone = alone->ask("context 0");
  auto withoutTime = [](const std::string& text) { return text.substr(0, text.find(" ms ")); };
  EXPECT_EQ(withoutTime(*stopped), withoutTime(gone)) << *stopped << " / " << gone;
}

TEST_F(DaemonProcessTest, ClientsSeeASavedChangeOnTheirNextContext) {
  auto daemon = startSeededAndSaved();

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
  qbtest::waitUntil([&] { return (after = parse(client->ask("context 0"))).sequence == 7; });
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

// Every round kills a daemon at another moment of its save: before, while
// and after it writes the temporary file, and while it renames it. The store
// file is then always the old store or the new one, whole, and the next
// daemon starts with no hidden copy left beside it.
TEST_F(DaemonProcessTest, ADaemonKilledMidSaveLeavesAValidStoreAndNoHiddenCopies) {
  uint64_t lastSaved = 0;
  for (int round = 0; round < 16; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto daemon = start("daemon");
    EXPECT_EQ(hiddenCopies(), std::vector<std::string>{}) << "left by an earlier round";
    if (round == 0) {
      daemon->send("save");
      ASSERT_TRUE(daemon->waitFor("saved 1"));
    }
    daemon->send("grow 1000");  // about 4 MB more to write
    ASSERT_TRUE(daemon->waitFor("armed", 30s));
    // The kill lands at a different moment of the save in each round.
    std::this_thread::sleep_for(std::chrono::microseconds(500 + 2500 * (round % 8)));
    daemon->kill();
    kr::Ref<_QBDatabase> file = openStoreFile();
    ASSERT_TRUE(file) << "the store file is whole";
    uint64_t sequence = _QBDatabaseGetSequenceNumber(file.get());
    EXPECT_TRUE(sequence == lastSaved || sequence == lastSaved + 1) << sequence << " after " << lastSaved;
    lastSaved = sequence;
  }
  auto last = start("daemon");
  EXPECT_EQ(hiddenCopies(), std::vector<std::string>{});
}

// A copy that a killed daemon left under the atomic writer's temporary name
// of the store file is removed at the next start; nothing else in the vault
// is touched, however close its name (Kelvane's tests go through the names).
TEST_F(DaemonProcessTest, TheDaemonRemovesOnlyTheHiddenCopiesOfItsStoreFile) {
  const fs::path vault = fs::path(storePath()).parent_path();
  const std::string store = fs::path(storePath()).filename().string();
  writeStoreWithSequence(storePath(), 4);
  const std::vector<std::string> leftovers = {"." + store + ".0123456789abcdef", "." + store + ".fedcba9876543210"};
  const std::vector<std::string> others = {
      "." + store + ".0123456789ABCDEF",          // upper case: not the writer's
      "." + store + "_corrupt.0123456789abcdef",  // the set-aside copy's
      ".SystemDataOnly-" + store + ".0123456789abcdef",
      store + ".0123456789abcdef",
  };
  for (const std::string& name : leftovers) fs::copy_file(storePath(), vault / name);
  for (const std::string& name : others) std::ofstream(vault / name) << "kept";

  auto daemon = start("daemon");
  for (const std::string& name : leftovers) EXPECT_FALSE(fs::exists(vault / name)) << name;
  for (const std::string& name : others) EXPECT_TRUE(fs::exists(vault / name)) << name;
  daemon->send("save");
  ASSERT_TRUE(daemon->waitFor("saved 1 4 0")) << "the store file itself is the daemon's store";
}

// A store path that holds no regular file is refused without reading or
// waiting on it (a FIFO would hang the start), moved aside as a damaged
// store is, and the daemon goes on with a new store that saves.
TEST_F(DaemonProcessTest, ANonRegularEntryAtTheStorePathIsMovedAsideForANewStore) {
  const std::string elsewhere = (folders_.path() / "elsewhere.vxstore").string();
  writeStoreWithSequence(elsewhere, 7);
  const struct {
    const char* what;
    std::function<void(const std::string&)> make;
    fs::file_type type;
  } cases[] = {
      {"a folder",
       [](const std::string& path) {
         fs::create_directory(path);
         std::ofstream(path + "/inside") << "kept";
       },
       fs::file_type::directory},
      {"a FIFO", [](const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }, fs::file_type::fifo},
      {"a link to a store", [&](const std::string& path) { fs::create_symlink(elsewhere, path); },
       fs::file_type::symlink},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = storePath(), aside = path + "_corrupt";
    fs::remove_all(path);
    fs::remove_all(aside);
    c.make(path);
    auto daemon = start("daemon");
    daemon->send("save");
    const std::string saved = daemon->waitFor("saved").value_or("(no save)");
    EXPECT_EQ(saved.rfind("saved 1 0 0", 0), 0u) << saved << ": a new store, nothing read through the entry";
    EXPECT_EQ(fs::symlink_status(path).type(), fs::file_type::regular);
    kr::Ref<_QBDatabase> file = openStoreFile();
    EXPECT_TRUE(file && _QBDatabaseGetSequenceNumber(file.get()) == 0) << "the new store is the store file";
    EXPECT_EQ(fs::symlink_status(aside).type(), c.type) << "the entry is kept aside as it was";
    if (c.type == fs::file_type::directory) {
      EXPECT_TRUE(fs::exists(aside + "/inside"));
    }
    if (c.type == fs::file_type::symlink) {
      EXPECT_EQ(fs::read_symlink(aside), elsewhere);
    }
  }
}

// The daemon's store is memory of its own: the store file copied over in
// place (a backup restored with cp, which cuts the file short before it
// writes) takes nothing from the daemon, which goes on serving and saving
// its store, and a client started afterwards maps the daemon's store.
TEST_F(DaemonProcessTest, TheDaemonOutlivesItsStoreFileCopiedOverInPlace) {
  auto daemon = startSeededAndSaved();
  const fs::path backup = folders_.path() / "backup.vxstore";
  fs::copy_file(storePath(), backup);
  // A bigger store, saved and installed again from the written file.
  daemon->send("grow 1000");
  std::optional<std::string> grown = daemon->waitFor("saved", 30s);
  ASSERT_TRUE(grown);
  EXPECT_EQ(grown->rfind("saved 1 1 0", 0), 0u) << *grown;
  auto client = start("client");
  ASSERT_EQ(contextSequence(*client, 1), 1u) << "the daemon installed the written store";

  {
    std::ifstream in(backup, std::ios::binary);
    std::ofstream out(storePath(), std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
  }
  ASSERT_LT(fs::file_size(storePath()), 1000000u);
  daemon->send("change 2");
  std::optional<std::string> saved = daemon->waitFor("saved", 30s);
  ASSERT_TRUE(saved) << "the daemon died";
  EXPECT_EQ(saved->rfind("saved 1 2 0", 0), 0u) << *saved;
  EXPECT_EQ(daemon->ask("status"), "status 256");
  auto later = start("client");
  EXPECT_EQ(contextSequence(*later, 2), 2u) << "the client maps the daemon's store, not one of its own";
  EXPECT_EQ(_QBDatabaseGetSequenceNumber(openStoreFile().get()), 2u);
}

// A small tmpfs mounted over a folder for the volume's life; none, with the
// reason, where this process may not mount one.
class SmallVolume {
 public:
  SmallVolume(const fs::path& at, size_t bytes) : at_(at) {
    if (geteuid() != 0) {
      why_ = "mounting a small tmpfs needs root";
      return;
    }
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0)
      mounted_ = true;
    else
      why_ = std::string("cannot mount a small tmpfs: ") + std::strerror(errno);
  }
  ~SmallVolume() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  SmallVolume(const SmallVolume&) = delete;
  SmallVolume& operator=(const SmallVolume&) = delete;
  const std::string& whyNot() const { return why_; }

  // Writes a file until the volume is full.
  static void fill(const fs::path& file) {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string chunk(1 << 16, 'f');
    while (::write(fd, chunk.data(), chunk.size()) > 0) {
    }
    EXPECT_EQ(errno, ENOSPC);
    ::close(fd);
  }

 private:
  fs::path at_;
  std::string why_;
  bool mounted_ = false;
};

// A save that cannot write keeps its work: its observer hears the cause, the
// store file stays the last good one, and the save is tried again, later
// and later, until it writes, without a change or an arming to ask for it;
// the next daemon starts from what it wrote.
void DaemonProcessTest::expectFailedWriteIsTriedAgain(const std::function<void(Child&)>& fail,
                                                      const std::function<void(Child&)>& recover,
                                                      const std::string& cause) {
  auto daemon = start("daemon");
  daemon->send("save");
  ASSERT_TRUE(daemon->waitFor("saved 1 0 0"));
  fail(*daemon);
  daemon->send("change 9");
  const std::string failed = daemon->waitFor("saved").value_or("(no save)");
  EXPECT_EQ(failed.rfind("saved 1 9 ", 0), 0u) << failed;
  EXPECT_NE(failed.find(cause), std::string::npos) << failed;
  EXPECT_EQ(_QBDatabaseGetSequenceNumber(openStoreFile().get()), 0u) << "the last good file stays";
  // The failure lasts a while on purpose, so that the retries meet it too:
  // this pause shapes the scenario and waits for no event.
  std::this_thread::sleep_for(1200ms);
  recover(*daemon);

  uint64_t sequence = 0;
  qbtest::waitUntil(
      [&] {
        if (kr::Ref<_QBDatabase> file = openStoreFile()) sequence = _QBDatabaseGetSequenceNumber(file.get());
        return sequence == 9;
      },
      15s);
  EXPECT_EQ(sequence, 9u) << "the change was never written";
  EXPECT_EQ(hiddenCopies(), std::vector<std::string>{});
  daemon->kill();

  auto next = start("daemon");
  auto client = start("client");
  EXPECT_EQ(contextSequence(*client, 9), 9u);
}

TEST_F(DaemonProcessTest, ASaveOnAFullDiskIsTriedAgainUntilSpaceComesBack) {
  SmallVolume volume(folders_.path() / "data", 1 << 20);
  if (!volume.whyNot().empty()) GTEST_SKIP() << volume.whyNot();
  const fs::path filler = folders_.path() / "data" / "filler";
  expectFailedWriteIsTriedAgain([&](Child&) { SmallVolume::fill(filler); }, [&](Child&) { fs::remove(filler); },
                                "No space left on device");
}

TEST_F(DaemonProcessTest, ASaveWithoutDescriptorsLeftIsTriedAgainUntilOnesAreFree) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' run-time opens descriptors of its own (to read the process's memory map), so a "
                  "sanitized daemon without any left ends in a sanitizer report";
#endif
  expectFailedWriteIsTriedAgain([](Child& daemon) { EXPECT_EQ(daemon.ask("exhaust-descriptors"), "exhausted"); },
                                [](Child& daemon) { EXPECT_EQ(daemon.ask("release-descriptors"), "released"); },
                                "Too many open files");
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
