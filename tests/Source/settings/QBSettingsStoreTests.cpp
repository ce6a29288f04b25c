// The settings store in one process: a daemon's store on a database of the
// test's own, clients connected to its listener, change observers, the
// close timer and the legacy import. The entitlement rule across processes
// is in QBSettingsStoreProcessTests.cpp.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "Quaybell/base/QBErrors.h"
#include "Dispatch/Queue.h"
#include "SettingsTestSupport.h"
#include "Support/ProcessState.h"
#include "base/NotifyToken.h"
#include "settings/QBClientSettingsStore.h"
#include "settings/QBServerSettingsStore.h"
#include "settings/QBSettingsStore.h"
#include "settings/QBSettingsSupport.h"

namespace {

namespace fs = std::filesystem;
using kr::Ref;
using testsupport::ScopedEnv;

// A null error maps to 0, so a call that fails without filling in its error also fails the
// comparison with a nonzero status.
OSStatus statusOf(const Ref<const RZError>& error) { return error ? _QBGetOSStatusFromRZError(error.get()) : 0; }

// A daemon's store on a database in a folder of the test's own.
class SettingsStoreTest : public ::testing::Test {
 protected:
  // Nothing here creates the "prefs" folder. The store has to make it on first use, and the first
  // test checks the mode it gets.
  fs::path databasePath() const { return dir_.path() / "prefs" / "com.orvane.Quaybell.SettingsStore.sql"; }
  fs::path annotationsPath() const { return dir_.path() / "run" / "com.orvane.hookwell" / "Annotations"; }
  // Every call uses the same two paths, so a second store finds whatever an earlier one left in
  // the file. Tests use this to stand for a restarted daemon.
  Ref<_QBServerSettingsStore> makeServer() {
    return _QBServerSettingsStore::init(databasePath().string(), annotationsPath().string());
  }
  // A client that finds the server through `server_` as it is at each fetch.
  Ref<_QBClientSettingsStore> makeClient() {
    // The block captures the fixture and looks at `server_` when it runs, not when the client is
    // made. A test can therefore start, drop or replace the server under an existing client, but
    // the client must not fetch once the fixture is gone.
    return _QBClientSettingsStore::init([this](Ref<const RZError>* error) -> Ref<const QBSettingsStoreConfiguration> {
      ++fetches_;
      if (!server_) {
        if (error) *error = QB_SETTINGS_ERROR(kQBServerCommunicationError, "no daemon");
        return nullptr;
      }
      return server_->settingsStoreConfigurationForProcessWithAuditToken(nullptr);
    });
  }

  // Declared before `server_`, so it is destroyed after it: the fixture lets go of the store
  // before the folder holding its database goes away.
  testsupport::TempDir dir_;
  Ref<_QBServerSettingsStore> server_;
  // Counts attempts, including those that find no server and return an error.
  std::atomic<int> fetches_{0};
};

TEST_F(SettingsStoreTest, TheDaemonsStoreCreatesItsDatabaseAndAnswersItsOwnChanges) {
  server_ = makeServer();
  EXPECT_EQ(server_->userElectionForExtensionKey(KRSTR("com.example.ext")), 0) << "a new database";
  EXPECT_TRUE(fs::exists(databasePath()));
  struct stat st {};
  ASSERT_EQ(::stat(databasePath().parent_path().c_str(), &st), 0);
  // The mask drops the file type bits that stat also puts in `st_mode`; only the nine permission
  // bits are compared.
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "the missing preferences folder is the user's alone";

  Ref<const RZError> error;
  ASSERT_TRUE(server_->setUserElection(2, KRSTR("com.example.ext"), &error));
  EXPECT_EQ(server_->userElectionForExtensionKey(KRSTR("com.example.ext")), 2);
  ASSERT_TRUE(server_->resetUserElectionsWithError(&error));
  EXPECT_EQ(server_->userElectionForExtensionKey(KRSTR("com.example.ext")), 0);

  // A store that only reads answers the base class's refusal to changes.
  Ref<_QBInProcessSettingsStore> reader = _QBInProcessSettingsStore::init(databasePath().string());
  ASSERT_TRUE(server_->setUserElection(1, KRSTR("com.example.ext"), nullptr));
  // The reader has its own store object on the same path, so a 1 here means the server's change
  // reached the file.
  EXPECT_EQ(reader->userElectionForExtensionKey(KRSTR("com.example.ext")), 1);
  EXPECT_FALSE(reader->setUserElection(3, KRSTR("com.example.ext"), &error));
  EXPECT_EQ(statusOf(error), kQBPermissionErr);
  // Cleared so that the next status can only come from the reset, not from the refused set above.
  error = nullptr;
  EXPECT_FALSE(reader->resetUserElectionsWithError(&error));
  EXPECT_EQ(statusOf(error), kQBPermissionErr);
  // The folder exists and only the file is absent, so the 0 is about the missing database alone.
  EXPECT_EQ(_QBInProcessSettingsStore::init((dir_.path() / "none.sql").string())->userElectionForExtensionKey(
                KRSTR("com.example.ext")),
            0)
      << "a missing file reads 0 and is not created";
  EXPECT_FALSE(fs::exists(dir_.path() / "none.sql"));
}

TEST_F(SettingsStoreTest, TheDatabaseClosesOneSecondAfterItsLastUseAndIsMadeAgainWhenDeleted) {
  server_ = makeServer();
  ASSERT_TRUE(server_->setUserElection(1, KRSTR("k"), nullptr));
  EXPECT_TRUE(server_->isDatabaseOpen());
  // Uses less than a second apart keep it open.
  for (int i = 0; i < 4; ++i) {
    // Uses spaced under the idle limit: the spacing is what is tested.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(server_->userElectionForExtensionKey(KRSTR("k")), 1);
    EXPECT_TRUE(server_->isDatabaseOpen()) << "use " << i;
  }
  qbtest::waitUntil([&] { return !server_->isDatabaseOpen(); });
  EXPECT_FALSE(server_->isDatabaseOpen()) << "closed after a second of rest";
  // A closed database that was deleted is made again on the next use.
  fs::remove(databasePath());
  EXPECT_EQ(server_->userElectionForExtensionKey(KRSTR("k")), 0);
  EXPECT_TRUE(server_->setUserElection(4, KRSTR("k"), nullptr));
  EXPECT_EQ(server_->userElectionForExtensionKey(KRSTR("k")), 4);
}

TEST_F(SettingsStoreTest, TheLegacyImportRunsForANewDatabaseOnlyAndOnlyWithTheFeatureFlag) {
  settingstest::writeFile(annotationsPath(),
                          settingstest::xmlPlist("<key>version</key><integer>16</integer><key>data</key><dict>"
                                                 "<key>legacy</key><dict><key>election</key><integer>2</integer></dict>"
                                                 "<key>high</key><dict><key>election</key><integer>3</integer></dict>"
                                                 "</dict>"));
  {
    // The block drops this store and ends this flag setting before the file is removed and the
    // second setting is made.
    ScopedEnv flags("QB_FEATURE_FLAGS", nullptr);
    Ref<_QBServerSettingsStore> store = makeServer();
    EXPECT_EQ(store->userElectionForExtensionKey(KRSTR("legacy")), 0) << "no flag, no import";
  }
  // The store above already created a database, without importing. Unless it is removed, the next
  // store would find an existing database and skip the import even with the flag set.
  fs::remove(databasePath());
  ScopedEnv flags("QB_FEATURE_FLAGS", "Annexory/rz_extension_uses_qb_settings_store");
  {
    Ref<_QBServerSettingsStore> store = makeServer();
    EXPECT_EQ(store->userElectionForExtensionKey(KRSTR("legacy")), 2);
    // The annotations hold 2 for "legacy" and 3 for "high". The 2 comes through, while the 3 reads
    // like a key with no election.
    EXPECT_EQ(store->userElectionForExtensionKey(KRSTR("high")), 0);
    ASSERT_TRUE(store->setUserElection(1, KRSTR("legacy"), nullptr));
    EXPECT_EQ(store->userElectionForExtensionKey(KRSTR("legacy")), 1) << "a current election wins";
    // The reset removes the 1 set above but not the imported 2, so the two are kept apart and
    // reads go from 2 to 1 and back to 2.
    ASSERT_TRUE(store->resetUserElectionsWithError(nullptr));
    EXPECT_EQ(store->userElectionForExtensionKey(KRSTR("legacy")), 2) << "the reset shows the legacy one";
  }
  // An existing database is not imported into again.
  settingstest::writeFile(annotationsPath(),
                          settingstest::xmlPlist("<key>version</key><integer>16</integer><key>data</key><dict>"
                                                 "<key>later</key><dict><key>election</key><integer>1</integer></dict>"
                                                 "</dict>"));
  // The feature flag is still set here, so the 0 for "later" comes from the database already
  // existing, not from a disabled import.
  Ref<_QBServerSettingsStore> store = makeServer();
  EXPECT_EQ(store->userElectionForExtensionKey(KRSTR("later")), 0);
}

TEST_F(SettingsStoreTest, ClientsReadThroughTheListenerAndAreRefusedChangesWithoutTheEntitlement) {
  server_ = makeServer();
  ASSERT_TRUE(server_->setUserElection(9, KRSTR("com.example.ext"), nullptr));
  Ref<_QBClientSettingsStore> client = makeClient();
  EXPECT_EQ(client->userElectionForExtensionKey(KRSTR("com.example.ext")), 9);
  EXPECT_EQ(client->userElectionForExtensionKey(KRSTR("com.example.other")), 0);
  EXPECT_EQ(fetches_, 1) << "one configuration serves every call";

  // This test program is unsigned: no extension-management entitlement.
  Ref<const RZError> error;
  EXPECT_FALSE(client->setUserElection(1, KRSTR("com.example.ext"), &error));
  EXPECT_EQ(statusOf(error), kQBPermissionErr);
  error = nullptr;
  EXPECT_FALSE(client->resetUserElectionsWithError(&error));
  EXPECT_EQ(statusOf(error), kQBPermissionErr);
  // Asked of the server directly, so the check doesn't depend on what the client might hold.
  EXPECT_EQ(server_->userElectionForExtensionKey(KRSTR("com.example.ext")), 9) << "nothing changed";
}

TEST_F(SettingsStoreTest, AClientWithoutADaemonReadsZeroAndReconnectsToANewOne) {
  Ref<_QBClientSettingsStore> client = makeClient();
  Ref<const RZError> error;
  EXPECT_EQ(client->userElectionForExtensionKey(KRSTR("k")), 0);
  EXPECT_FALSE(client->setUserElection(1, KRSTR("k"), &error));
  EXPECT_EQ(statusOf(error), kQBServerCommunicationError) << "the connection's error";
  error = nullptr;
  EXPECT_FALSE(client->resetUserElectionsWithError(&error));
  EXPECT_EQ(statusOf(error), kQBServerCommunicationError);

  server_ = makeServer();
  ASSERT_TRUE(server_->setUserElection(5, KRSTR("k"), nullptr));
  EXPECT_EQ(client->userElectionForExtensionKey(KRSTR("k")), 5);
  // The daemon ends and another takes its place: the old endpoint is dead,
  // and the client's next call fetches the new one.
  server_ = nullptr;
  qbtest::waitUntil([&] { return !client->configuration(); });
  EXPECT_FALSE(client->configuration()) << "the lost connection is forgotten with its configuration";
  server_ = makeServer();
  const int before = fetches_;
  EXPECT_EQ(client->userElectionForExtensionKey(KRSTR("k")), 5);
  EXPECT_GT(fetches_, before);
}

TEST_F(SettingsStoreTest, ObserversRunOnTheirQueueUntilRemovedAndDirectChangesAreNotAnnounced) {
  server_ = makeServer();
  std::atomic<int> calls{0};
  Ref<const RZObject> observer = server_->addChangeObserver([&] { ++calls; });
  EXPECT_EQ(KRSetGetCount(server_->observerSet().get()), 1);
  // A witness registered after the observer: every post is delivered to
  // both at once, the observer's delivery submitted first, so once the
  // witness has heard a post the observer's delivery of it is queued.
  std::atomic<int> witnessed{0};
  const dispatch::Queue witnessQueue = dispatch::Queue::serial("witness", dispatch::QoS::Default);
  Quaybell::notifyd::NotifyToken witness = Quaybell::notifyd::NotifyToken::RegisterDispatch(
      Quaybell::settings::settingsUpdateNotificationName().get(), witnessQueue, [&] { ++witnessed; });
  ASSERT_TRUE(witness.isValid());
  Quaybell::notifyd::NotifyToken posted =
      Quaybell::notifyd::NotifyToken::RegisterCheck(Quaybell::settings::settingsUpdateNotificationName().get());
  ASSERT_TRUE(posted.isValid());
  (void)posted.checkValue();
  ASSERT_TRUE(server_->setUserElection(1, KRSTR("k"), nullptr));
  EXPECT_EQ(posted.checkValue(), std::optional<bool>(false)) << "the daemon's own change is not posted";
  server_->observerQueue().sync([] {});
  EXPECT_EQ(calls, 0) << "the daemon's own change is not announced";

  // What the listener announces reaches the observer.
  Quaybell::notifyd::NotifyToken::Post(Quaybell::settings::settingsUpdateNotificationName().get());
  qbtest::waitUntil([&] { return calls != 0; });
  EXPECT_EQ(calls, 1);
  ASSERT_TRUE(qbtest::waitUntil([&] { return witnessed == 1; }));

  // A delivery already queued when the observer is removed runs nothing:
  // hold the observer queue, post, and remove while the delivery waits.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  server_->observerQueue().async([released] { released.wait(); });
  Quaybell::notifyd::NotifyToken::Post(Quaybell::settings::settingsUpdateNotificationName().get());
  ASSERT_TRUE(qbtest::waitUntil([&] { return witnessed == 2; })) << "the delivery is queued behind the hold";
  std::atomic<pid_t> removerTid{0};
  std::thread remover([&] {
    removerTid = ::gettid();
    server_->removeChangeObserver(observer.get());
  });
  // The remover has cleared the observer once it waits for the held queue.
  EXPECT_TRUE(qbtest::waitUntil([&] { return removerTid != 0 && qbtest::threadSleeps(removerTid); }));
  release.set_value();
  remover.join();
  // And after removal no post reaches the block.
  Quaybell::notifyd::NotifyToken::Post(Quaybell::settings::settingsUpdateNotificationName().get());
  ASSERT_TRUE(qbtest::waitUntil([&] { return witnessed == 3; }));
  server_->observerQueue().sync([] {});
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(KRSetGetCount(server_->observerSet().get()), 0);
}

TEST(SettingsStoreDeath, RemovingAnObjectThatIsNoObserverIsAProgrammingError) {
  testsupport::TempDir dir;
  Ref<_QBInProcessSettingsStore> store = _QBInProcessSettingsStore::init((dir.path() / "x.sql").string());
  // The store is passed as its own observer: an acceptable object by type, but not one that
  // `addChangeObserver` returned. The call runs in a child process, so its abort leaves the test
  // program running, and the message must name the offending class.
  EXPECT_DEATH(store->removeChangeObserver(store.get()), "Unexpected class _QBInProcessSettingsStore");
}

}  // namespace
