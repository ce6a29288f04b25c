// The store file in a data vault of its own: opening with the status word,
// the daemon's fallback, damaged files, validation, cleaning and resetting,
// and moving an exhausted store aside.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "DatabaseTestSupport.h"
#include "Quaybell/base/QBErrors.h"
#include "Support/GoldenFile.h"
#include "Platform/TestSupport.h"
#include "database/QBDBExecutionContext.h"
#include "filesystem/FSNode.h"
#include "VXStore/VXStore.h"
#include "database/QBDatabase.h"

namespace {

namespace fs = std::filesystem;
using namespace Quaybell::Database;

// Marks a status word that the open has not touched. Zero could not serve, because a successful
// open writes 0.
constexpr QBDatabaseOpenStatus kUnwritten = 0xFFFF;
const QBSessionKey kKey = {501, false};

// A data vault in a temporary folder and the node of its store file.
class StoreFileTest : public ::testing::Test {
 protected:
  // The data home must point into the temporary folder before the defaults are asked for the store
  // file's URL. The last check proves that it took effect: the path has to begin with the
  // temporary folder, or the tests would write to and move files in the user's own vault.
  StoreFileTest() : dataHome_("XDG_DATA_HOME", temp_.path().c_str()) {
    kr::Ref<KRURLRef> url = _QBDefaults::sharedInstance()->databaseStoreFileURL();
    EXPECT_TRUE(url);
    node_ = FSNode::nodeWithURL(url.get(), 0, nullptr);
    EXPECT_TRUE(node_);
    path_ = fileSystemPath();
    EXPECT_EQ(path_.rfind(temp_.path().string(), 0), 0u) << path_;
  }

  // Gives an empty string when the node has no path, which the prefix check in the constructor
  // then reports.
  std::string fileSystemPath() const {
    FSNodeFileSystemRepresentation buffer;
    return node_->getFileSystemRepresentation(buffer, nullptr) ? std::string(buffer) : std::string();
  }

  // Saves a database with that sequence number as the store file.
  void writeStoreFile(uint64_t sequenceNumber) {
    // The sequence number is the mark by which a test recognises this database after opening the
    // file: a store that was made empty reads 0, so callers pass another number.
    kr::Ref<_QBDatabase> db = dbtest::makeDatabase(kKey);
    _QBDatabaseSetSequenceNumber(db.get(), sequenceNumber);
    ASSERT_EQ(_VXStoreWriteToPath(db->store(), path_.c_str(), 0600, kVXStoreWriteOptionAtomic), 0);
  }

  // A file that cannot be opened reads as an empty string, so comparisons against it need a
  // non-empty expected value to mean anything.
  std::string fileBytes(const std::string& path) const {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // Rewrites the file in place. The stream is a temporary, so it is flushed and closed by the end
  // of the statement and the next open sees all the bytes.
  void setFileBytes(const std::string& bytes) const { std::ofstream(path_, std::ios::binary | std::ios::trunc) << bytes; }

  kr::Ref<_QBDatabase> open(uint32_t options, QBDatabaseOpenStatus* status, kr::Ref<const RZError>* error) {
    return kr::adopt(createFromPersistentStore(node_.get(), kKey, options, status, error));
  }

  // The order of these members matters: temp_ is built before dataHome_, whose initialiser uses
  // its path, and is destroyed after it.
  testsupport::TempDir temp_;
  testsupport::ScopedEnv dataHome_;
  kr::Ref<FSNode> node_;
  std::string path_;
};

TEST_F(StoreFileTest, DaemonOpenOfMissingFileStartsEmptyAndCleaned) {
  Log::CaptureSink sink;
  QBDatabaseOpenStatus status = kUnwritten;
  kr::Ref<const RZError> error;
  kr::Ref<_QBDatabase> db = open(kQBOpenOptionsDaemon, &status, &error);
  ASSERT_TRUE(db);
  // The status word joins the reason for the fallback with the bit that says an empty store was
  // made; the tests of refused files below expect the same pair with another reason.
  EXPECT_EQ(status, kQBOpenStatusFileMissing | kQBOpenStatusMadeEmpty);
  EXPECT_FALSE(db->isSeeded());
  EXPECT_EQ(db->node(), node_.get());
  EXPECT_TRUE(dbtest::logged(sink, "Cleaning new database object"));
  EXPECT_TRUE(dbtest::logged(sink, "Registering Pellmark bundle"));
  EXPECT_FALSE(fs::exists(path_)) << "opening writes nothing";
}

TEST_F(StoreFileTest, FailuresWithoutFallback) {
  // A missing file: no database, the status is not written, the error maps to -43.
  QBDatabaseOpenStatus status = kUnwritten;
  kr::Ref<const RZError> error;
  EXPECT_FALSE(open(kQBOpenOptionClean, &status, &error));
  EXPECT_EQ(status, kUnwritten);
  EXPECT_EQ(_QBGetOSStatusFromRZError(error.get()), -43);

  // A forced empty open without the option fails and leaves the file alone.
  writeStoreFile(3);
  const std::string before = fileBytes(path_);
  status = kUnwritten;
  error.reset();
  // The file is a good one, so the failure can only come from the forced empty open that the
  // options do not allow. Unlike the missing file above, this failure does write the status word.
  EXPECT_FALSE(kr::adopt(createFromPersistentStoreIgnoringRecoveryFile(node_.get(), kKey, kQBOpenOptionClean, true,
                                                                       &status, &error)));
  EXPECT_EQ(status, kQBOpenStatusEmptyFailed);
  EXPECT_EQ(error->code(), -50);
  EXPECT_EQ(fileBytes(path_), before);
}

TEST_F(StoreFileTest, OpensTheSavedStore) {
  writeStoreFile(42);
  QBDatabaseOpenStatus status = kUnwritten;
  kr::Ref<const RZError> error;
  kr::Ref<_QBDatabase> db = open(kQBOpenOptionsDaemon, &status, &error);
  ASSERT_TRUE(db);
  // The daemon's options permit an empty store, but a good file sets neither a reason nor the
  // made-empty bit.
  EXPECT_EQ(status, 0);
  EXPECT_EQ(_QBDatabaseGetSequenceNumber(db.get()), 42u);
  EXPECT_TRUE(_QBDatabaseIsMutable(db.get())) << "the database works on a private copy";
  // The description contains the object's address, which differs from run to run, so it is
  // replaced by a fixed mark before the comparison.
  kr::Ref<KRStringRef> description = kr::adopt(KRCopyDescription(db.get()));
  EXPECT_EQ(qbtest::Normaliser().addresses()(kr::utf8(description.get())),
            "<QBDatabase <ADDR>> { userID = 501, path = '" + path_ + "' }");
  EXPECT_EQ(_QBValidateDatabase(kr::makeString(path_).get()), 0);
}

TEST_F(StoreFileTest, SystemContentCopyOpensWithoutAccessContext) {
  kr::Ref<const RZError> error;
  EXPECT_FALSE(kr::adopt(_QBDatabaseCreateSystemContentDatabaseFromPersistentStore(&error)));
  EXPECT_EQ(_QBGetOSStatusFromRZError(error.get()), -43);

  kr::Ref<KRURLRef> url = _QBDefaults::sharedInstance()->systemContentDatabaseStoreFileURL();
  kr::Ref<_QBDatabase> source = dbtest::makeDatabase(kKey);
  _QBDatabaseSetSequenceNumber(source.get(), 31);
  // This goes to the system content file's own URL, not to path_; the first open failed with -43
  // because nothing was there yet.
  ASSERT_EQ(_VXStoreWriteToURL(source->store(), url.get(), 0600, kVXStoreWriteOptionAtomic), 0);
  kr::Ref<_QBDatabase> db = kr::adopt(_QBDatabaseCreateSystemContentDatabaseFromPersistentStore(&error));
  ASSERT_TRUE(db);
  EXPECT_EQ(_QBDatabaseGetSequenceNumber(db.get()), 31u);
  EXPECT_EQ(db->accessContext(), nullptr);
  // The source was made with kKey, yet the opened database carries the process's own session key:
  // the key comes from the opening, not from the file.
  EXPECT_TRUE(Quaybell::sessionKeysEqual(db->sessionKey(), selfSessionKey()));
  kr::Ref<KRStringRef> path = copyNodePath(db->node());
  EXPECT_NE(kr::utf8(path.get()).find("SystemDataOnly-"), std::string::npos);
}

// Files the store library or the schema refuses, and what the status word says.
TEST_F(StoreFileTest, RefusedFilesFallBackToAnEmptyStore) {
  // For each kind of refusal, firstStatus is the reason that the daemon's open reports beside the
  // made-empty bit, and validation is the code from checking the file by path. Only damaged
  // contents are moved aside; the other two files stay where they are after a failed open.
  const struct {
    const char* name;
    std::function<std::string(std::string)> damage;
    QBDatabaseOpenStatus firstStatus;
    OSStatus validation;
    bool movedAside;
  } cases[] = {
      {"not a store", [](std::string) { return std::string("just some text, not a store image"); },
       kQBOpenStatusRefusedFormat, -9496, false},
      {"damaged contents",
       [](std::string bytes) {
         // The exclusive or with a non-zero value is sure to change the byte, while the file keeps
         // its length.
         bytes[bytes.size() - 5] ^= 0x5A;
         return bytes;
       },
       kQBOpenStatusOtherFailure, -9491, true},
      {"older schema",
       [](std::string bytes) { return bytes; },  // replaced below by a store of another schema version
       kQBOpenStatusNoDatabase, -10817, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case is recognised by its name, so this text must match the table's. If they differed,
    // the unchanged bytes of a good store would be written and the open would succeed.
    if (std::string(c.name) == "older schema") {
      kr::Ref<VXStoreRef> store = dbtest::buildStore({.schemaVersion = 0x500001});
      ASSERT_EQ(_VXStoreWriteToPath(store.get(), path_.c_str(), 0600, kVXStoreWriteOptionAtomic), 0);
    } else {
      writeStoreFile(7);
      setFileBytes(c.damage(fileBytes(path_)));
    }
    // Taken before any open, because the failed open may move the file; these bytes later show
    // that the copy set aside is the whole damaged file.
    const std::string damaged = fileBytes(path_);
    EXPECT_EQ(_QBValidateDatabase(kr::makeString(path_).get()), c.validation);

    QBDatabaseOpenStatus status = kUnwritten;
    kr::Ref<const RZError> error;
    // Without the fallback option each of these refusals gives no database and leaves the status
    // word alone, just as a missing file does.
    EXPECT_FALSE(open(kQBOpenOptionClean, &status, &error));
    EXPECT_EQ(status, kUnwritten);

    // A damaged store is set aside whole by the failed open, so that no save
    // replaces it; put it back for the daemon's open.
    EXPECT_EQ(fs::exists(path_ + "_corrupt"), c.movedAside);
    if (c.movedAside) {
      EXPECT_FALSE(fs::exists(path_));
      EXPECT_EQ(fileBytes(path_ + "_corrupt"), damaged);
      fs::rename(path_ + "_corrupt", path_);
    }
    status = kUnwritten;
    kr::Ref<_QBDatabase> db = open(kQBOpenOptionsDaemon, &status, &error);
    ASSERT_TRUE(db);
    // For example, the text file gives kQBOpenStatusRefusedFormat | kQBOpenStatusMadeEmpty, and
    // the store of another schema gives kQBOpenStatusNoDatabase | kQBOpenStatusMadeEmpty.
    EXPECT_EQ(status, c.firstStatus | kQBOpenStatusMadeEmpty);
    EXPECT_EQ(_QBDatabaseGetSequenceNumber(db.get()), 0u) << "nothing of the refused store is used";
    EXPECT_EQ(fs::exists(path_ + "_corrupt"), c.movedAside);
    // Either file may be absent, which fs::remove accepts without an error. Clearing both lets the
    // next case start afresh, and after the last case leaves no file for the -43 check below.
    fs::remove(path_ + "_corrupt");
    fs::remove(path_);
  }
  EXPECT_EQ(_QBValidateDatabase(kr::makeString(path_).get()), -43);
}

// An entry that is no store file takes the place of a damaged store: moved
// aside, said in the log, and replaced by an empty store. Nothing is read
// from it and a FIFO is not waited on.
TEST_F(StoreFileTest, EntriesThatAreNoStoreFileAreMovedAsideForAnEmptyStore) {
  // A good store with number 9 waits under another name as the target of the symbolic link. If the
  // open followed the link, the sequence number would be 9 instead of 0.
  writeStoreFile(9);
  const std::string good = path_ + ".good";
  fs::rename(path_, good);
  const struct {
    const char* kind;
    std::function<void()> make;
  } cases[] = {
      {"a folder", [&] { fs::create_directory(path_); }},
      {"a FIFO", [&] { ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0); }},
      {"a symbolic link", [&] { fs::create_symlink(good, path_); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    c.make();
    Log::CaptureSink sink;
    QBDatabaseOpenStatus status = kUnwritten;
    kr::Ref<const RZError> error;
    kr::Ref<_QBDatabase> db = open(kQBOpenOptionsDaemon, &status, &error);
    ASSERT_TRUE(db);
    EXPECT_EQ(status, kQBOpenStatusRefusedFormat | kQBOpenStatusMadeEmpty);
    EXPECT_EQ(_QBDatabaseGetSequenceNumber(db.get()), 0u) << "nothing is read through the entry";
    // symlink_status looks at the entry itself. A plain exists would follow the link and judge its
    // target instead.
    EXPECT_FALSE(fs::exists(fs::symlink_status(path_)));
    EXPECT_TRUE(fs::exists(fs::symlink_status(path_ + "_corrupt")));
    // The kind is part of the expected message, so the names in the table carry their article.
    EXPECT_TRUE(dbtest::logged(sink, "Moved " + std::string(c.kind) + " found instead of the database store at " +
                                         path_ + " aside to " + path_ + "_corrupt"));
    // The entry may be a folder, which remove_all deletes with its contents; a symbolic link is
    // removed without touching its target.
    fs::remove_all(path_ + "_corrupt");
  }
}

// ---- Cleaning and resetting -------------------------------------------------------

struct HookLog {
  std::vector<std::pair<std::string, uint32_t>> registered;
  int extensionPoints = 0, canonicalNames = 0, developerFlags = 0, saves = 0, containers = 0;
};

// The hooks keep a reference to the log, so the log must outlive them; callers declare it before
// the ScopedHooks that installs them. The handlerPrefs value is copied and becomes the answer of
// the preferences hook, whose calls are not counted.
CleaningHooks recordingHooks(HookLog& log, bool handlerPrefs) {
  CleaningHooks hooks;
  hooks.registerBundlePath = [&log](_QBDatabase*, KRStringRef path, uint32_t options) {
    log.registered.emplace_back(std::string(kr::utf8(path)), options);
    return OSStatus(-10811);  // a failure is logged and the cleaning goes on
  };
  hooks.resetContainerStates = [&log](_QBDatabase*) { ++log.containers; };
  hooks.registerFrameworkExtensionPoints = [&log](_QBDatabase*) { ++log.extensionPoints; };
  hooks.loadHandlerPreferences = [handlerPrefs](_QBDatabase*) { return handlerPrefs; };
  hooks.registerCanonicalNames = [&log](_QBDatabase*) { ++log.canonicalNames; };
  hooks.updateDeveloperToolFlags = [&log](_QBDatabase*) { ++log.developerFlags; };
  hooks.armSave = [&log] { ++log.saves; };
  return hooks;
}

// Replaces the process's hooks for one test and puts back those that the
// other subsystems installed.
class ScopedHooks {
 public:
  // The current hooks are copied in the initialiser, before the body replaces them; the destructor
  // needs that copy to put them back.
  explicit ScopedHooks(CleaningHooks hooks) : saved_(cleaningHooks()) { setCleaningHooks(std::move(hooks)); }
  ~ScopedHooks() { setCleaningHooks(std::move(saved_)); }

 private:
  CleaningHooks saved_;
};

TEST(Cleaning, CallsEachHookAndUpdatesTheDeveloperToolVersion) {
  const struct {
    const char* stored;
    const char* current;
    bool restricted;
    bool handlerPrefs;
    int developerFlags;
    int saves;
  } cases[] = {
      {"", "", false, false, 0, 0},         // equal: nothing to do
      {"", "2409", false, true, 0, 1},      // first version: stored, no flags
      {"2301", "2409", false, true, 1, 1},  // older version: stored and every bundle's flag updated
      {"2409", "2409", true, false, 0, 0},  // the restricted build environment skips extension points
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.stored) + " -> " + c.current);
    // Makes c.current the running system's version, which the cleaning compares with the version
    // stored in the header below.
    Quaybell::DBHeader::setRunningSystemForTesting(
        Quaybell::DBHeader::RunningSystem{_QBMakeVersionNumber(12, 1, 0), "24E263", "", c.current});
    testsupport::ScopedEnv restricted("HVDontUseServer", c.restricted ? "1" : nullptr);
    HookLog log;
    ScopedHooks hooks(recordingHooks(log, c.handlerPrefs));
    kr::Ref<_QBDatabase> db = dbtest::makeDatabase();
    QBDBHeader header = _QBDatabaseGetHeader(db.get());
    Quaybell::DBHeader::setFieldText(header.quellselVersion, sizeof header.quellselVersion, c.stored);
    // Set beforehand so that the cleaning has to clear it when the preferences hook answers false;
    // a flag that began clear could not show this.
    header.flags = kQBDBHeaderFlagHandlerPrefsLoaded;
    // The header was fetched as a copy, so the edits reach the database only through this call.
    _QBDatabaseSetHeader(db.get(), &header);

    Log::CaptureSink sink;
    // The cleaning takes the address of a reference, so it gets a second one, and the comparison
    // shows that it kept the same database object.
    kr::Ref<_QBDatabase> cleaned = db;
    _QBDatabaseClean(&cleaned);
    EXPECT_EQ(cleaned.get(), db.get());
    ASSERT_EQ(log.registered.size(), 1u);
    EXPECT_EQ(log.registered[0].first, "/System/Library/Stratabase/Pellmark.bundle");
    EXPECT_EQ(log.registered[0].second, 0x11000001u) << "an unseeded database registers with bit 1";
    EXPECT_TRUE(dbtest::logged(sink, "Error -10811 registering path /System/Library/Stratabase/Pellmark.bundle"));
    EXPECT_EQ(log.containers, 1);
    EXPECT_EQ(log.extensionPoints, c.restricted ? 0 : 1);
    EXPECT_EQ(log.canonicalNames, 1);
    EXPECT_EQ(log.developerFlags, c.developerFlags);
    // Only a changed version arms a save. In the first and last cases the cleaning also clears the
    // preferences flag, and still no save is counted.
    EXPECT_EQ(log.saves, c.saves);
    header = _QBDatabaseGetHeader(db.get());
    EXPECT_EQ(Quaybell::DBHeader::fieldText(header.quellselVersion, sizeof header.quellselVersion), c.current);
    EXPECT_EQ((header.flags & kQBDBHeaderFlagHandlerPrefsLoaded) != 0, c.handlerPrefs);
    EXPECT_FALSE(db->isSeeded()) << "a process that has a daemon leaves seeding to it";
  }
  // The test version belongs to the whole process; left in place, later tests would still see 2409
  // as the running one.
  Quaybell::DBHeader::setRunningSystemForTesting(std::nullopt);
}

TEST(Cleaning, ASeededDatabaseRegistersWithoutTheUnseededBit) {
  HookLog log;
  ScopedHooks hooks(recordingHooks(log, false));
  kr::Ref<_QBDatabase> db = dbtest::makeDatabase();
  // Must come before the cleaning, which picks the registration options by this state: 0x11000001
  // for an unseeded database, 0x11000000 here.
  db->setSeeded(true);
  _QBDatabaseClean(&db);
  ASSERT_EQ(log.registered.size(), 1u);
  EXPECT_EQ(log.registered[0].second, 0x11000000u);
}

// A process without a daemon resets to a new database of its own, cleaned
// and seeded at once; a client with a daemon only asks the daemon.
TEST_F(StoreFileTest, ResetInstallsANewSeededDatabase) {
  _QBDefaults* defaults = _QBDefaults::sharedInstance();
  const bool hadServer = defaults->hasServer();
  kr::Ref<_QBDatabase> installed;
  const Quaybell::LocalDatabaseSource savedSource = Quaybell::localDatabaseSource();
  // The installing function keeps a reference to the local variable, so the saved source must be
  // put back before the test returns.
  Quaybell::setLocalDatabaseSource({nullptr, [&](_QBDatabase* db) { installed = kr::Ref<_QBDatabase>(db); }});
  int daemonResets = 0;
  CleaningHooks hooks;
  hooks.resetServerThroughDaemon = [&] { ++daemonResets; };
  ScopedHooks scoped(hooks);

  defaults->setHasServer(true);
  // With a daemon the call answers false although the request was passed on: the result says
  // whether this process reset a database itself.
  EXPECT_FALSE(resetServer(node_.get(), kKey));
  EXPECT_EQ(daemonResets, 1);
  EXPECT_FALSE(installed);

  defaults->setHasServer(false);
  EXPECT_TRUE(resetServer(node_.get(), kKey));
  ASSERT_TRUE(installed);
  EXPECT_EQ(installed->node(), node_.get());
  EXPECT_EQ(_QBDatabaseGetSequenceNumber(installed.get()), 0u);
  EXPECT_TRUE(installed->isSeeded());
  // Still one: the second reset did not go through the daemon hook.
  EXPECT_EQ(daemonResets, 1);

  // The defaults object is shared by the whole program, so its daemon setting is put back for the
  // tests that follow.
  defaults->setHasServer(hadServer);
  Quaybell::setLocalDatabaseSource(savedSource);
}

TEST(Cleaning, CleanDatabaseForTestingIsForced) {
  kr::Ref<const RZError> error;
  kr::Ref<_QBDatabase> db = kr::adopt(_QBDatabaseCreateCleanForTesting(&error));
  ASSERT_TRUE(db);
  EXPECT_TRUE(db->isForcedForVettriging());
  // It has no node, and so no store file behind it.
  EXPECT_EQ(db->node(), nullptr);
}

// ---- Unit exhaustion ---------------------------------------------------------------

TEST_F(StoreFileTest, ExhaustedStoreIsMovedAside) {
  writeStoreFile(1);
  kr::Ref<const RZError> error;
  // The store is read from the file and bound to its node, so that the exhausted database has a
  // file to move.
  kr::Ref<VXStoreRef> store = kr::adopt(_QBCreateStoreWithFileContents(node_.get(), &error));
  ASSERT_TRUE(store);
  kr::Ref<_QBDatabase> db = kr::adopt(_QBDatabaseCreate(node_.get(), kKey, store.get(), &error));
  ASSERT_TRUE(db);
  const VXStoreTableID table = db->schema()->bundleTable;
  // The table's number is part of the name: for table 12 the file would end in ".12.exhausted".
  const std::string aside = path_ + "." + std::to_string(table) + ".exhausted";

  // The forked child works on this test's folder (a re-executed one would
  // make a folder of its own).
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "fast");
  // The process is expected to end here, so it happens in a child. The child's memory is lost, but
  // its rename is in the shared file system, where the parent checks it below. The empty pattern
  // accepts any message.
  EXPECT_DEATH(_QBDatabaseHandleUnitExhaustion(db.get(), table), "");
  GTEST_FLAG_SET(death_test_style, style);
  EXPECT_FALSE(fs::exists(path_));
  EXPECT_TRUE(fs::exists(aside)) << "the next start finds no store file and builds a new one";

  // A database without a store file has nothing to move.
  Log::CaptureSink sink;
  kr::Ref<_QBDatabase> inMemory = dbtest::makeDatabase();
  // Called directly in this process, since with nothing to move it returns false instead of ending
  // the process.
  EXPECT_FALSE(moveStoreFileAsideForUnitExhaustion(inMemory.get(), table));
  EXPECT_TRUE(dbtest::logged(sink, "couldn't get database aside node"));
}

// Letting a database go lets its store go: a store the daemon served on a
// queue of its own (unmapping a large store costs the caller milliseconds),
// any other at once. A reader's own reference keeps the store usable.
TEST(DatabaseRelease, TheStoreIsLetGoOfOnceEvenWhenTheDaemonServedIt) {
  const struct {
    const char* what;
    uint64_t daemon;
  } rows[] = {{"a store the daemon served", uint64_t(4242) << 32 | 7}, {"a store of this process", 0}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    kr::Ref<const RZError> error;
    kr::Ref<VXStoreRef> empty = kr::adopt(_QBCreateEmptyStore(&error));
    ASSERT_TRUE(empty);
    kr::Ref<_QBDatabase> db = kr::adopt(_QBDatabaseCreate(nullptr, {501, false}, empty.get(), &error));
    ASSERT_TRUE(db);
    db->setServingDaemon(row.daemon);
    kr::Ref<VXStoreRef> reader(db->store());
    const KRIndex withDatabase = KRGetRetainCount(reader.get());
    const uint32_t generation = VXStoreGetGeneration(reader.get());
    db = nullptr;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (KRGetRetainCount(reader.get()) >= withDatabase && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(KRGetRetainCount(reader.get()), withDatabase - 1) << "the database's reference is let go of once";
    EXPECT_EQ(VXStoreGetGeneration(reader.get()), generation) << "the reader's store is still there";
  }
}

}  // namespace
