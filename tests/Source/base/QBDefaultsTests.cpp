#include <errno.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "BaseTestSupport.h"
#include "Support/GoldenFile.h"
#include "Kelvane/KRArray.h"
#include "Kelvane/KRData.h"
#include "Kelvane/KRPlaces.h"
#include "Kelvane/KRString.h"
#include "Kelvane/KRURL.h"
#include "Log/Sink.h"
#include "VXStore/VXNamedData.h"
#include "base/QBDefaults.h"
#include "base/QBPlatformQueries.h"

namespace {

using kr::Ref;

// A missing string becomes "(null)", so it shows up as an ordinary mismatch, and tables can expect
// it by that text.
std::string text(KRStringRef s) { return s ? std::string(kr::utf8(s)) : std::string("(null)"); }

// The copied path is owned here and released on return. A URL that yields no path ends up as
// "(null)" too, by way of text().
std::string pathOf(KRURLRef url) {
  if (!url) return "(null)";
  Ref<KRStringRef> path = kr::adopt(KRURLCopyFileSystemPath(url, kKRURLPOSIXPathStyle));
  return text(path);
}

// The order is effective user, then real user. The ids are captured by value, so the object may
// outlive this call; tests that need an id to change later write their own lambdas that capture by
// reference.
_QBDefaults::Process fakeProcess(uint32_t effective, uint32_t real) {
  return {[effective] { return effective; }, [real] { return real; }};
}

// Every test gets a platform root, a per-user data folder and a runtime
// folder of its own, and an environment without the variables read here.
class QBDefaultsTest : public ::testing::Test {
 protected:
  // env_ is built from the paths of root_, so root_ has to be declared before it. A variable given
  // as nullopt is unset, which is not the same as empty: some switches below count as on even when
  // empty.
  QBDefaultsTest()
      : env_({{"QB_ROOT", root_.path()},
              {"XDG_DATA_HOME", root_ / "data"},
              {"XDG_RUNTIME_DIR", root_ / "run"},
              {"QB_NO_SERVER", std::nullopt},
              {"HVDontUseServer", std::nullopt},
              {"QB_IN_PROCESS_DATABASE_BUILD_OK", std::nullopt},
              {"QB_NO_IN_PROCESS_DATABASE_BUILD", std::nullopt},
              {"QB_NO_PERSISTENT_PREFS", std::nullopt},
              {"QB_NAME_PREFIX", std::nullopt},
              {"QBD_SERVICE_BASE", std::nullopt},
              {"QB_VARIANT_INTERNAL_DIAGNOSTICS", std::nullopt},
              {"QB_FEATURE_FLAGS", std::nullopt},
              {"SIMULATOR_ROOT", std::nullopt}}) {
    // Only the runtime folder is made here. The data folder stays absent, so a vault found in it
    // later was created by the object under test.
    std::filesystem::create_directories(root_ / "run");
    // create_directories() leaves the mode to the umask, while a runtime folder has to be open to
    // its owner alone.
    chmod((root_ / "run").c_str(), 0700);
  }
  // Returns a new object at each call, for the real user ids of the process, with nothing
  // remembered from an earlier one.
  Ref<_QBDefaults> makeDefaults() { return _QBDefaults::make(_QBDefaults::currentProcess()); }
  std::string home() { return kr::places::currentHomeDirectory().value_or("(none)"); }

  // Members are destroyed in reverse order, so the log capture and the environment go before the
  // folder they were set up around.
  qbtest::TemporaryFolder root_;
  qbtest::ScopedEnvironment env_;
  Log::CaptureSink log_{Log::Level::Debug};
};

TEST_F(QBDefaultsTest, ProxyUsers) {
  const struct {
    uint32_t uid, proxy;
  } cases[] = {
      {401, 401}, {0, 0}, {400, 0}, {1, 0}, {4294967295u, 0}, {4294967294u, 0}, {4294967293u, 4294967293u}, {501, 501},
  };
  for (const auto& c : cases) EXPECT_EQ(_QBDefaults::proxyUIDForUID(c.uid), c.proxy) << c.uid;
}

TEST_F(QBDefaultsTest, TheCurrentProxyUserIsRememberedUnlessStartedAsRoot) {
  // Captured by reference below, so assigning to it changes the effective user that an existing
  // object sees.
  uint32_t effective = 501;
  // Real user 501: the first answer is kept, so 501 is still returned after the effective user
  // becomes 0.
  auto remembering = _QBDefaults::make({[&] { return effective; }, [] { return 501u; }});
  EXPECT_EQ(remembering->proxyUIDForCurrentEffectiveUID(), 501u);
  effective = 0;
  EXPECT_EQ(remembering->proxyUIDForCurrentEffectiveUID(), 501u);

  effective = 0;
  // Real user 0: nothing is kept, and the answer goes from 0 to 502 along with the effective user.
  auto following = _QBDefaults::make({[&] { return effective; }, [] { return 0u; }});
  EXPECT_EQ(following->proxyUIDForCurrentEffectiveUID(), 0u);
  effective = 502;
  EXPECT_EQ(following->proxyUIDForCurrentEffectiveUID(), 502u);
}

// Root's effective user is not remembered, but one request asks for it
// once: within a scope the user stays what it was first asked, and after
// the scope the switch shows. A remembered user is never asked again.
TEST_F(QBDefaultsTest, AScopeAsksTheEffectiveUserOfRootOnce) {
  uint32_t effective = 0;
  int asked = 0;
  auto following = _QBDefaults::make({[&] {
                                        ++asked;
                                        return effective;
                                      },
                                      [] { return 0u; }});
  auto other = _QBDefaults::make({[&] {
                                    ++asked;
                                    return 503u;
                                  },
                                  [] { return 0u; }});
  asked = 0;  // making them asked too
  {
    const _QBDefaults::EffectiveUIDScope request;
    EXPECT_EQ(following->proxyUIDForCurrentEffectiveUID(), 0u);
    effective = 502;  // root switched in the middle: the request keeps its user
    EXPECT_EQ(following->proxyUIDForCurrentEffectiveUID(), 0u);
    {
      const _QBDefaults::EffectiveUIDScope nested;
      EXPECT_EQ(following->proxyUIDForCurrentEffectiveUID(), 0u);
    }
    EXPECT_EQ(following->proxyUIDForCurrentEffectiveUID(), 0u);
    EXPECT_EQ(asked, 1);
    // Another defaults object is asked for its own process.
    EXPECT_EQ(other->proxyUIDForCurrentEffectiveUID(), 503u);
    // Another thread has no scope: it follows the process.
    uint32_t elsewhere = 1;
    std::thread([&] { elsewhere = following->proxyUIDForCurrentEffectiveUID(); }).join();
    EXPECT_EQ(elsewhere, 502u);
  }
  asked = 0;
  EXPECT_EQ(following->proxyUIDForCurrentEffectiveUID(), 502u);
  EXPECT_EQ(following->proxyUIDForCurrentEffectiveUID(), 502u);
  EXPECT_EQ(asked, 2);

  uint32_t userEffective = 501;
  asked = 0;
  auto remembering = _QBDefaults::make({[&] {
                                          ++asked;
                                          return userEffective;
                                        },
                                        [] { return 501u; }});
  asked = 0;
  const _QBDefaults::EffectiveUIDScope request;
  EXPECT_EQ(remembering->proxyUIDForCurrentEffectiveUID(), 501u);
  userEffective = 0;
  EXPECT_EQ(remembering->proxyUIDForCurrentEffectiveUID(), 501u);
  EXPECT_EQ(asked, 1);
}

TEST_F(QBDefaultsTest, PersistentPreferences) {
  const struct {
    uint32_t euid;
    const char* noPrefs;
    bool persistent;
  } cases[] = {
      {99, nullptr, false},         {100, nullptr, true},          {100, "", false},    {501, "1", false},
      {4294967293u, nullptr, true}, {4294967294u, nullptr, false}, {0, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.euid);
    EXPECT_EQ(Quaybell::defaults::hasPersistentPreferencesFor(c.euid, c.noPrefs), c.persistent);
  }
  // The same rule through the object, which takes the id from its process and the variable from
  // the environment.
  EXPECT_FALSE(_QBDefaults::make(fakeProcess(99, 99))->hasPersistentPreferences());
  EXPECT_TRUE(_QBDefaults::make(fakeProcess(100, 100))->hasPersistentPreferences());
  env_.set("QB_NO_PERSISTENT_PREFS", "");
  EXPECT_FALSE(_QBDefaults::make(fakeProcess(100, 100))->hasPersistentPreferences());
}

TEST_F(QBDefaultsTest, WhetherADaemonIsUsed) {
  const struct {
    std::optional<std::string> noServer, dontUseServer;
    bool hasServer;
  } cases[] = {
      {std::nullopt, std::nullopt, true}, {std::nullopt, "0", true},
      {std::nullopt, "1", false},         {std::nullopt, "7 days", false},
      {std::nullopt, "abc", true},        {"", std::nullopt, false},
      {"0", std::nullopt, false},         {"", "0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.noServer.value_or("-") + "/" + c.dontUseServer.value_or("-"));
    // Laid over the fixture's environment for one pass only; the object has to be made after it.
    qbtest::ScopedEnvironment env({{"QB_NO_SERVER", c.noServer}, {"HVDontUseServer", c.dontUseServer}});
    Ref<_QBDefaults> d = makeDefaults();
    EXPECT_EQ(d->hasServer(), c.hasServer);
    d->setServer(true);
    EXPECT_FALSE(d->hasServer());  // the daemon never has a daemon
  }
}

TEST_F(QBDefaultsTest, ClientSideDatabaseCreation) {
  const struct {
    std::optional<std::string> buildOK, noBuild;
    bool allowed;
  } cases[] = {
      {std::nullopt, std::nullopt, true},
      {"1", std::nullopt, true},
      {std::nullopt, "1", false},
      {"", "", true},
  };
  for (const auto& c : cases) {
    qbtest::ScopedEnvironment env(
        {{"QB_IN_PROCESS_DATABASE_BUILD_OK", c.buildOK}, {"QB_NO_IN_PROCESS_DATABASE_BUILD", c.noBuild}});
    EXPECT_EQ(makeDefaults()->allowClientSideDatabaseCreation(), c.allowed);
  }
  env_.set("QB_NO_IN_PROCESS_DATABASE_BUILD", "1");
  Ref<_QBDefaults> d = makeDefaults();
  EXPECT_FALSE(d->allowClientSideDatabaseCreation());
  // The refusal holds only as long as there is a daemon. Without one the same object allows
  // creation, although the variable is still set.
  d->setHasServer(false);
  EXPECT_FALSE(d->hasServer());
  EXPECT_TRUE(d->allowClientSideDatabaseCreation());
}

TEST_F(QBDefaultsTest, RolesOfTheDaemon) {
  const struct {
    uint32_t euid;
    // Id 300 gives the system role like 0, in line with proxyUIDForUID(), which turns both into 0.
    // Without the server flag neither role applies, whatever the id.
    bool server, system, user;
  } cases[] = {{0, true, true, false}, {501, true, false, true}, {501, false, false, false}, {300, true, true, false}};
  for (const auto& c : cases) {
    Ref<_QBDefaults> d = _QBDefaults::make(fakeProcess(c.euid, c.euid));
    d->setServer(c.server);
    EXPECT_EQ(d->isSystemServer(), c.system) << c.euid;
    EXPECT_EQ(d->isUserServer(), c.user) << c.euid;
  }
  // An ordinary process on an ordinary build: each of these answers is no until something sets it.
  Ref<_QBDefaults> d = makeDefaults();
  EXPECT_FALSE(d->isLightweightSystemServer());
  d->setLightweightSystemServer(true);
  EXPECT_TRUE(d->isLightweightSystemServer());
  EXPECT_FALSE(d->isInSyncBubble());
  EXPECT_FALSE(d->isInEducationMode());
  EXPECT_FALSE(d->isOrvaneInternal());
  EXPECT_FALSE(d->isInVettrigRigInsecure());
  EXPECT_FALSE(d->classesWithNameForVettrigs(KRSTR("FSNode")));
}

TEST_F(QBDefaultsTest, ServiceNames) {
  // One object serves all rows while the variable changes between them, so the base has to be read
  // at each call and not kept.
  Ref<_QBDefaults> d = makeDefaults();
  const struct {
    std::optional<std::string> base;
    uint32_t type;
    bool lightweight;
    const char* name;
  } cases[] = {
      {std::nullopt, 0, false, "com.orvane.qbd.mapdb"},
      {std::nullopt, 1, false, "com.orvane.qbd.modifydb"},
      {std::nullopt, 5, false, "com.orvane.qbd.dwq"},
      {std::nullopt, 7, false, "com.orvane.qbd.advertisingidentifiers"},
      {std::nullopt, 11, false, "com.orvane.qbd.dissemination"},
      {std::nullopt, 14, false, "com.orvane.qbd.appprotection"},
      {std::nullopt, 0, true, "com.orvane.qbd.system.mapdb"},
      {std::nullopt, 12, true, "com.orvane.qbd.system.encryption"},
      {std::nullopt, 15, false, nullptr},
      {std::nullopt, 0xFFFFFFFF, true, nullptr},
      {"", 3, false, "com.orvane.qbd.open"},
      {"test.qbd", 3, false, "test.qbd.open"},
      {"test.qbd", 0, true, "test.qbd.system.mapdb"},
      {"test.qbd", 15, true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.base.value_or("-") << " " << c.type << " " << c.lightweight);
    qbtest::ScopedEnvironment env({{"QBD_SERVICE_BASE", c.base}});
    Ref<KRStringRef> name = d->serviceNameForConnectionType(c.type, c.lightweight);
    EXPECT_EQ(text(name), c.name ? c.name : "(null)");
    // The form with one argument has to give the ordinary daemon's name, not the lightweight
    // one's.
    if (!c.lightweight) {
      EXPECT_EQ(text(d->serviceNameForConnectionType(c.type)), text(name));
    }
  }
}

TEST_F(QBDefaultsTest, NotificationNames) {
  Ref<_QBDefaults> d = _QBDefaults::make(fakeProcess(501, 501));
  // The names are made while the table is initialised, row after row, and the loop further down
  // only compares them. The order of the rows is therefore part of the test: the cache is filled
  // for user 501, emptied by the request for 600, then filled for 501 again. Moving a row changes
  // which path it takes.
  const struct {
    const char* what;
    Ref<KRStringRef> name;
    const char* expected;
  } cases[] = {
      {"database, user 501", d->databaseUpdateNotificationNameForSessionKey({501, false}),
       "user.uid.501.com.orvane.Quaybell.database"},
      {"database, system session of 501", d->databaseUpdateNotificationNameForSessionKey({501, true}),
       "com.orvane.Quaybell.database"},
      {"database, user 0", d->databaseUpdateNotificationNameForSessionKey({0, false}), "com.orvane.Quaybell.database"},
      {"settings, user 502", d->settingsUpdateNotificationNameForUserID(502),
       "user.uid.502.com.orvane.Quaybell.settings"},
      {"settings, user 0", d->settingsUpdateNotificationNameForUserID(0), "com.orvane.Quaybell.settings"},
      {"prefs, current user", d->preferencesUpdateNotificationName(), "user.uid.501.com.orvane.Quaybell.prefs"},
      {"prefs file, current user", d->preferencesFileChangeNotificationName(),
       "user.uid.501.com.orvane.Quaybell.prefsFile"},
      {"prefs again, from the cache", d->preferencesUpdateNotificationName(), "user.uid.501.com.orvane.Quaybell.prefs"},
      {"another user empties the cache", d->databaseUpdateNotificationNameForSessionKey({600, false}),
       "user.uid.600.com.orvane.Quaybell.database"},
      {"and the first user's names are made again", d->preferencesUpdateNotificationName(),
       "user.uid.501.com.orvane.Quaybell.prefs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(text(c.name), c.expected);
  }
  // User 0 shares the system-wide name, so the "user.uid." part is missing.
  Ref<_QBDefaults> root = _QBDefaults::make(fakeProcess(0, 0));
  EXPECT_EQ(text(root->preferencesUpdateNotificationName()), "com.orvane.Quaybell.prefs");
}

TEST_F(QBDefaultsTest, StoreFilePlaces) {
  const uint32_t me = geteuid();
  // These calls create real folders and look the user up, so the ids have to be those of the
  // process and cannot be invented.
  Ref<_QBDefaults> d = _QBDefaults::make(fakeProcess(me, getuid()));
  const std::string vault = root_ / "data/com.orvane.Quaybell.dv";
  const uint32_t proxy = _QBDefaults::proxyUIDForUID(me);
  // For an id from 1 to 400 the proxy would be 0, whose data lies elsewhere, and the rows for the
  // proxy user could not match. The test stops here in that case.
  ASSERT_EQ(proxy, me == 0 ? 0u : me) << "the tests need a proxy user whose data folder is the test's";
  const struct {
    const char* what;
    Ref<KRURLRef> url;
    std::string path;
  } cases[] = {
      {"vault", d->dataVaultURLWithUID(me), vault},
      {"container", d->databaseContainerURLWithUID(me), vault},
      {"container of the proxy user", d->databaseContainerDirectoryURL(), vault},
      {"store", d->databaseStoreFileURLWithUID(me), vault + "/com.orvane.Quaybell-6291460-v2.vxstore"},
      {"store of the proxy user", d->databaseStoreFileURL(), vault + "/com.orvane.Quaybell-6291460-v2.vxstore"},
      {"system content", d->systemContentDatabaseStoreFileURLWithUID(me),
       vault + "/SystemDataOnly-com.orvane.Quaybell-6291460-v2.vxstore"},
      {"system content of the proxy user", d->systemContentDatabaseStoreFileURL(),
       vault + "/SystemDataOnly-com.orvane.Quaybell-6291460-v2.vxstore"},
      {"unremappable", d->unremappableDatabaseStoreFileURL(),
       vault + "/com.orvane.Quaybell-6291460-v2.vxstore.unremappable"},
      {"query state", d->defaultAppQueryStateURL(), vault + "/DefaultAppQueryState.plist"},
      {"trusted signatures", d->trustedSignatureDatabaseURL(),
       vault + "/com.orvane.Quaybell.trustedsignatures-" + std::to_string(proxy) + ".db"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(pathOf(c.url), c.path);
  }
  EXPECT_TRUE(KRURLHasDirectoryPath(d->dataVaultURLWithUID(me)));
  struct stat st;
  // Nothing in the test made this folder: asking for its URL did.
  ASSERT_EQ(stat(vault.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mask drops the file type and keeps the permission bits along with setuid, setgid and
  // sticky, so a stray special bit would fail as well.
  EXPECT_EQ(st.st_mode & 07777, me == 0 ? 0744u : 0700u);
  EXPECT_EQ(d->databaseStoreFileMode(), me == 0 ? 0644 : 0600);
  // The file mode follows the user of the object, not the one running the test, so both answers
  // can be checked under either.
  EXPECT_EQ(_QBDefaults::make(fakeProcess(501, 501))->databaseStoreFileMode(), 0600);
  EXPECT_EQ(_QBDefaults::make(fakeProcess(0, 0))->databaseStoreFileMode(), 0644);

  // Set after the object was made and used: the prefix is read at each call.
  env_.set("QB_NAME_PREFIX", "org.example.Test");
  EXPECT_EQ(pathOf(d->databaseStoreFileURLWithUID(me)), vault + "/org.example.Test-6291460-v2.vxstore");
  EXPECT_EQ(pathOf(d->systemContentDatabaseStoreFileURLWithUID(me)),
            vault + "/SystemDataOnly-org.example.Test-6291460-v2.vxstore");
}

// The name prefix names a file in the vault: one that would reach into
// another folder is refused, with the reason logged, for the default.
TEST_F(QBDefaultsTest, ANamePrefixThatLeavesTheVaultIsRefused) {
  const uint32_t me = geteuid();
  Ref<_QBDefaults> d = _QBDefaults::make(fakeProcess(me, getuid()));
  const std::string vault = root_ / "data/com.orvane.Quaybell.dv";
  const struct {
    const char* prefix;
    const char* name;  // the store file's name
  } cases[] = {
      {"../elsewhere", "com.orvane.Quaybell-6291460-v2.vxstore"},
      {"..", "com.orvane.Quaybell-6291460-v2.vxstore"},
      {"sub/folder", "com.orvane.Quaybell-6291460-v2.vxstore"},
      {"/tmp/absolute", "com.orvane.Quaybell-6291460-v2.vxstore"},
      {"trailing/", "com.orvane.Quaybell-6291460-v2.vxstore"},
      // Dots inside a name are no folder.
      {"..hidden..name", "..hidden..name-6291460-v2.vxstore"},
      {"org.example.Test", "org.example.Test-6291460-v2.vxstore"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    env_.set("QB_NAME_PREFIX", c.prefix);
    // Without this, a refusal logged for an earlier prefix could be taken for one of this pass.
    log_.clear();
    EXPECT_EQ(pathOf(d->databaseStoreFileURLWithUID(me)), vault + "/" + c.name);
    // The expected file name tells the two kinds of row apart: a default name means that the
    // prefix was refused. The same check therefore also proves that accepted prefixes, such as
    // "..hidden..name", log no refusal.
    const bool refused = std::string(c.name).rfind("com.orvane.Quaybell-", 0) == 0;
    bool logged = false;
    for (const auto& e : log_.entries())
      logged = logged || (e.level == Log::Level::Error &&
                          e.text == "QB_NAME_PREFIX \"" + std::string(c.prefix) +
                                        "\" refused: a name prefix may hold no \"/\" and may not be \"..\"; "
                                        "using com.orvane.Quaybell");
    EXPECT_EQ(logged, refused);
  }
}

TEST_F(QBDefaultsTest, PlacesThatCannotBeMadeAreNone) {
  // The messages compared below spell out the user id, so private data has to appear in the log.
  // The setting holds for the whole process and is undone on the last line; the checks in between
  // use EXPECT, which carries on after a failure and so reaches it.
  Log::setPrivateDataShown(true);
  // A user without a user-database entry has no per-user folder.
  const uint32_t stranger = 3999999;
  Ref<_QBDefaults> d = _QBDefaults::make(fakeProcess(geteuid(), getuid()));
  EXPECT_FALSE(d->dataVaultURLWithUID(stranger));
  EXPECT_FALSE(d->databaseStoreFileURLWithUID(stranger));
  EXPECT_FALSE(d->systemContentDatabaseStoreFileURLWithUID(stranger));
  bool logged = false;
  for (const auto& e : log_.entries())
    logged = logged || (e.level == Log::Level::Error &&
                        e.text == "Failed to get path to user 3999999 storage: 2 No such file or directory");
  EXPECT_TRUE(logged);

  // A vault that cannot be created.
  std::ofstream(root_ / "file") << "not a folder";
  // With a plain file in the place of the data folder, no folder can be made below it, which gives
  // error 20, ENOTDIR.
  env_.set("XDG_DATA_HOME", root_ / "file");
  log_.clear();
  EXPECT_FALSE(d->dataVaultURLWithUID(geteuid()));
  logged = false;
  for (const auto& e : log_.entries())
    logged = logged ||
             e.text == "Failed to create data vault URL for user " + std::to_string(geteuid()) + ": 20 Not a directory";
  EXPECT_TRUE(logged);
  Log::setPrivateDataShown(false);
}

TEST_F(QBDefaultsTest, PreferencesPlaces) {
  const std::string prefs = home() + "/Library/Preferences";
  Ref<_QBDefaults> client = makeDefaults();
  EXPECT_EQ(pathOf(client->userPreferencesURL()), prefs);
  EXPECT_EQ(pathOf(client->_quaybellPreferencesFolderURL()), prefs + "/com.orvane.Quaybell");
  EXPECT_EQ(pathOf(client->preferencesFileURL()), prefs + "/com.orvane.Quaybell/com.orvane.Quaybell.plist");
  EXPECT_EQ(pathOf(client->securePreferencesFileURL()),
            prefs + "/com.orvane.Quaybell/com.orvane.quaybell.secure.plist");
  EXPECT_EQ(pathOf(client->settingsStoreFileURL()),
            prefs + "/com.orvane.Quaybell/com.orvane.Quaybell.SettingsStore.sql");
  // Has to come before the daemon's part below, which creates this very folder.
  EXPECT_FALSE(std::filesystem::exists(prefs + "/com.orvane.Quaybell"));  // a client makes nothing

  Ref<_QBDefaults> daemon = makeDefaults();
  // Being the daemon is the one difference: the same question now creates the folder as well as
  // naming it.
  daemon->setServer(true);
  EXPECT_EQ(pathOf(daemon->_quaybellPreferencesFolderURL()), prefs + "/com.orvane.Quaybell");
  EXPECT_TRUE(std::filesystem::is_directory(prefs + "/com.orvane.Quaybell"));

  // These places do not exist here, and the answer is a null URL rather than a path that leads
  // nowhere.
  for (auto url : {client->queriedSchemesMapFileURL(), client->identifiersFileURL(), client->systemContainerBaseURL(),
                   client->systemContainerURL(), client->systemGroupContainerURL()})
    EXPECT_FALSE(url);
}

TEST_F(QBDefaultsTest, SimulatorValuesAreReadOnce) {
  env_.set("SIMULATOR_ROOT", "/Simulators/Root");
  env_.set("SIMULATOR_RUNTIME_VERSION", "17.2");
  // Unset explicitly, because the fixture clears only SIMULATOR_ROOT and the surroundings might
  // provide a value.
  env_.set("SIMULATOR_RUNTIME_BUILD_VERSION", std::nullopt);
  Ref<_QBDefaults> d = makeDefaults();
  // The root becomes a directory URL, hence the slash at the end that the variable lacks.
  EXPECT_EQ(text(KRURLGetString(d->simulatorRootURL())), "file:///Simulators/Root/");
  EXPECT_EQ(text(d->simulatorRuntimeVersion()), "17.2");
  EXPECT_FALSE(d->simulatorRuntimeBuildVersion());
  env_.set("SIMULATOR_RUNTIME_VERSION", "18.0");
  // Still the old version: the object keeps what it read first.
  EXPECT_EQ(text(d->simulatorRuntimeVersion()), "17.2");
  env_.set("SIMULATOR_ROOT", std::nullopt);
  // A new object starts with nothing kept and sees that the root is gone.
  EXPECT_FALSE(makeDefaults()->simulatorRootURL());
}

TEST_F(QBDefaultsTest, ConstantsAndTheSchemaLog) {
  Ref<_QBDefaults> d = makeDefaults();
  // Drops what making the object may have logged, so the count below covers the one call that
  // follows.
  log_.clear();
  // 0x600004 is 6 × 1,048,576 + 4 = 6291460, the number in the log line and in the store file
  // names.
  EXPECT_EQ(d->currentSchemaVersion(), 0x600004u);
  // The log prints the same version in decimal, from its own formatting.
  int logged = 0;
  for (const auto& e : log_.entries())
    if (e.category == "db" && e.level == Log::Level::Info && e.text == "Quaybell database schema version: 6291460")
      ++logged;
  EXPECT_EQ(logged, 1);
  EXPECT_EQ(d->databaseSaveInterval(), 10.0);
  EXPECT_EQ(d->databaseSaveLatency(), 0.5);
  EXPECT_EQ(d->concurrentInstallOperations(), 3);
  EXPECT_FALSE(d->allowsAlternateIcons());
}

TEST_F(QBDefaultsTest, FeatureFlags) {
  const struct {
    std::optional<std::string> flags;
    bool unentitled, settingsStore;
  } cases[] = {
      {std::nullopt, false, false},
      {"Annexory/allows_unentitled_app_extension_point_declaration", true, false},
      {"Annexory/rz_extension_uses_qb_settings_store,Other/x", false, true},
      {"Annexory/rz_extension_uses_qb_settings_store=1,Annexory/rz_extension_uses_qb_settings_store=0", false, false},
      {"Other/allows_unentitled_app_extension_point_declaration", false, false},
  };
  // One object for all rows: flags are looked up at each call.
  Ref<_QBDefaults> d = makeDefaults();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags.value_or("(unset)"));
    qbtest::ScopedEnvironment env({{"QB_FEATURE_FLAGS", c.flags}});
    EXPECT_EQ(d->allowsUnentitledExtensionPointDeclaration(), c.unentitled);
    EXPECT_EQ(d->rzExtensionUsesQBSettingsStore(), c.settingsStore);
  }
}

// `entries` goes into the dictionary as it is, so it has to be ready XML, each key followed by its
// value. An existing file for the domain is replaced. The stream closes at the end of its
// statement, so the preferences are on disk when this returns.
void writePreferences(const std::string& folder, const std::string& domain, const std::string& entries) {
  std::filesystem::create_directories(folder);
  std::ofstream(folder + "/" + domain + ".plist")
      << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" << entries << "</dict></plist>\n";
}

TEST_F(QBDefaultsTest, PreferenceSwitchesAreConsultedOnlyOnInternalBuilds) {
  const std::string prefs = home() + "/Library/Preferences";
  writePreferences(prefs, Quaybell::platform::applicationDomain(),
                   "<key>QBAbortIfMayNotMapDatabase</key><true/>"
                   "<key>QBDisableDatabaseSandboxExceptions</key><true/>"
                   "<key>QBMarkLocalizationsStoredInDatabase</key><true/>");
  // This switch goes into the global domain and is still found, although the other three are in
  // the application's own.
  writePreferences(prefs, ".GlobalPreferences", "<key>QBAlwaysUseDebugOpenWithMenus</key><true/>");

  // The files already hold all four switches, yet each answer is the built-in one. The second is
  // true because its key disables something, so the answer is the reverse of the stored value.
  Ref<_QBDefaults> outside = makeDefaults();
  EXPECT_FALSE(outside->abortIfMayNotMapDatabase());
  EXPECT_TRUE(outside->issueSandboxExceptionsIfMayNotMapDatabase());
  EXPECT_FALSE(outside->markLocalizationsStoredInDatabase());
  EXPECT_FALSE(outside->alwaysUseDebugOpenWithMenus());

  env_.set("QB_VARIANT_INTERNAL_DIAGNOSTICS", "1");
  // A second object, made after the variable is set; the files have not changed since the first.
  Ref<_QBDefaults> internal = makeDefaults();
  EXPECT_TRUE(internal->isOrvaneInternal());
  EXPECT_FALSE(internal->isInVettrigRigInsecure());  // the process is not the test runner
  EXPECT_TRUE(internal->abortIfMayNotMapDatabase());
  EXPECT_FALSE(internal->issueSandboxExceptionsIfMayNotMapDatabase());
  EXPECT_TRUE(internal->markLocalizationsStoredInDatabase());
  EXPECT_TRUE(internal->alwaysUseDebugOpenWithMenus());
}

TEST_F(QBDefaultsTest, RegionRule) {
  // Records what regionCode() does with its sources. `stored` stays empty when nothing was
  // written, which is different from a written 0.
  struct Calls {
    int country = 0;
    std::optional<uint8_t> stored;
  };
  const struct {
    const char* what;
    std::optional<uint8_t> stored;
    std::optional<std::string> country;
    uint8_t code;
    bool asksCountry;
    std::optional<uint8_t> storedAfter;
  } cases[] = {
      {"stored 2", 2, "CN", 2, false, std::nullopt},
      {"stored 1", 1, "US", 1, false, std::nullopt},
      {"stored 0 is no answer", 0, "cn", 1, true, 1},
      {"nothing stored, China", std::nullopt, "CN", 1, true, 1},
      {"nothing stored, elsewhere", std::nullopt, "US", 2, true, 2},
      {"nothing stored, no country", std::nullopt, std::nullopt, 0, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Calls calls;
    // In order: read the stored code, ask for the country, write the new code.
    const Quaybell::defaults::RegionSources sources = {
        [&] { return c.stored; },
        [&] {
          ++calls.country;
          return c.country;
        },
        [&](uint8_t code) { calls.stored = code; },
    };
    EXPECT_EQ(Quaybell::defaults::regionCode(sources), c.code);
    EXPECT_EQ(calls.country > 0, c.asksCountry);
    EXPECT_EQ(calls.stored, c.storedAfter);
  }
}

TEST_F(QBDefaultsTest, RegionFromTheStoredCode) {
  const uint8_t china = 1;
  ASSERT_EQ(_VXSetNamedData("com.orvane.Quaybell.chinaRegion", kVXNamedDataKindUser, &china, 1), 0);
  EXPECT_TRUE(makeDefaults()->isRegionChina());
  // Overwrites the 1 from above under the same name, and a fresh object is asked, so an answer
  // kept by the first cannot count.
  const uint8_t elsewhere = 2;
  ASSERT_EQ(_VXSetNamedData("com.orvane.Quaybell.chinaRegion", kVXNamedDataKindUser, &elsewhere, 1), 0);
  // This preference speaks for China while the stored code speaks against it, so the result shows
  // which of the two was followed.
  writePreferences(home() + "/Library/Preferences", Quaybell::platform::applicationDomain(),
                   "<key>QBLocalizeLikeChina</key><true/>");
  EXPECT_FALSE(makeDefaults()->isRegionChina());  // outside internal builds the user default is not asked
}

TEST_F(QBDefaultsTest, RegionFromTheLocaleIsStored) {
  Ref<_QBDefaults> d = makeDefaults();
  // Worked out from the machine's own locale, so the test holds wherever it runs.
  const bool china = Quaybell::platform::localeCountryCode().value_or("") == "CN";
  EXPECT_EQ(d->isRegionChina(), china);
  // 9 is none of the codes 0, 1 and 2, so a read that leaves the byte alone cannot pass for an
  // answer.
  uint8_t stored = 9;
  size_t length = 0;
  ASSERT_EQ(_VXGetNamedData("com.orvane.Quaybell.chinaRegion", kVXNamedDataKindUser, &stored, 1, &length), 0);
  EXPECT_EQ(length, 1u);
  EXPECT_EQ(stored, Quaybell::platform::localeCountryCode() ? (china ? 1 : 2) : 0);
}

TEST_F(QBDefaultsTest, HMACSecretIsTheDaemonsAlone) {
  // In this style the child process starts the test program afresh instead of carrying on from a
  // fork, which matters once other threads may be running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Ref<_QBDefaults> d = makeDefaults();
  // The expected message is a regular expression, so the brackets, stars and dots that belong to
  // the text are escaped.
  EXPECT_DEATH((void)d->HMACSecret(),
               "Assertion failure in void _QBAssertRunningInServer\\(const char \\*\\), QBUtils: Must call "
               "kr::Ref<const kr::Data\\*> _QBDefaults::HMACSecret\\(\\) const from within the Quaybell daemon\\.");

  // The check looks at the shared instance and not at the object asked: `d` is never made a
  // server, yet it answers once this is set.
  __QBDefaultsGetSharedInstance()->setServer(true);
  Ref<KRDataRef> secret = d->HMACSecret();
  Ref<KRDataRef> again = d->HMACSecret();
  Ref<KRDataRef> other = makeDefaults()->HMACSecret();
  // Put back before the first ASSERT, which would leave the test on failure and keep the role set
  // for later tests.
  __QBDefaultsGetSharedInstance()->setServer(false);
  ASSERT_TRUE(secret);
  EXPECT_EQ(KRDataGetLength(secret), 32);
  // The same pointer, not just equal bytes: an object makes its secret once and hands it out
  // again. Another object has a different one.
  EXPECT_EQ(secret.get(), again.get());
  ASSERT_TRUE(other);
  EXPECT_FALSE(KREqual(secret, other));
  // The key never reaches the log.
  const std::string bytes(reinterpret_cast<const char*>(KRDataGetBytePtr(secret)), 32);
  for (const auto& e : log_.entries()) EXPECT_EQ(e.text.find(bytes), std::string::npos);
}

TEST_F(QBDefaultsTest, PreferredLocalizations) {
  // The list is separated by colons, and the underscore of a locale name becomes the hyphen of a
  // language tag.
  env_.set("LANGUAGE", "fr_FR:de");
  Ref<KRArrayRef> languages = Quaybell::platform::preferredLanguages();
  ASSERT_EQ(KRArrayGetCount(languages), 2);
  EXPECT_EQ(text(static_cast<KRStringRef>(KRArrayGetValueAtIndex(languages, 0))), "fr-FR");
  EXPECT_EQ(text(static_cast<KRStringRef>(KRArrayGetValueAtIndex(languages, 1))), "de");
  env_.set("LANGUAGE", std::nullopt);
  // With LANGUAGE gone, the "C" locale names no language, which leaves "en" as the only entry.
  env_.set("LC_ALL", "C");
  env_.set("LC_MESSAGES", std::nullopt);
  env_.set("LANG", std::nullopt);
  Ref<KRArrayRef> fallback = Quaybell::platform::preferredLanguages();
  ASSERT_EQ(KRArrayGetCount(fallback), 1);
  EXPECT_EQ(text(static_cast<KRStringRef>(KRArrayGetValueAtIndex(fallback, 0))), "en");

  // A process's own localizations are fixed at their first use.
  env_.set("LANGUAGE", "it");
  Ref<_QBDefaults> d = makeDefaults();
  Ref<KRArrayRef> first = d->preferredLocalizations();
  // Changed after the first answer, so an object that read the variable again would now say "nl".
  env_.set("LANGUAGE", "nl");
  EXPECT_TRUE(KREqual(d->preferredLocalizations(), first));
  EXPECT_EQ(text(static_cast<KRStringRef>(KRArrayGetValueAtIndex(first, 0))), "it");
}

// The object's answer in the unit-test runner: what the override hook
// prescribes, else (no hook, or a hook without an answer) its own. Outside
// the runner the hook is never asked.
int gOverrideCalls = 0;
// A hook may decline by returning null. It still counts as asked.
Ref<KRArrayRef> overrideWithoutAnswer() {
  ++gOverrideCalls;
  return nullptr;
}
// Splits the text into "ja" and "ko" and hands over the reference it owns.
Ref<KRArrayRef> overridePrescribingJapanese() {
  ++gOverrideCalls;
  return kr::adopt(KRStringCreateArrayBySeparatingStrings(nullptr, KRSTR("ja||ko"), KRSTR("||")));
}

TEST_F(QBDefaultsTest, TheTestRunnerTakesPrescribedLocalizationsFromTheOverride) {
  const struct {
    const char* name;
    Quaybell::defaults::PreferredLocalizationsOverride hook;
    const char* first;  // the answer's first localization
  } cases[] = {
      {"none", nullptr, "it"},
      {"no answer", overrideWithoutAnswer, "it"},
      {"prescribed", overridePrescribingJapanese, "ja"},
  };
  env_.set("LANGUAGE", "it");
  // Needed along with the program name: the test of the preference switches sets this variable
  // alone and is not taken for the runner.
  env_.set("QB_VARIANT_INTERNAL_DIAGNOSTICS", "1");
  Ref<_QBDefaults> outside = makeDefaults();
  char* const ownName = program_invocation_short_name;
  // glibc keeps the program's short name in this variable. It is changed only while `runner` is
  // made. The object still counts as the runner after the name is back, so it decides this when it
  // is made and not when it is asked.
  program_invocation_short_name = const_cast<char*>("vettrig");
  Ref<_QBDefaults> runner = makeDefaults();
  program_invocation_short_name = ownName;
  ASSERT_TRUE(runner->isInVettrigRigInsecure());

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The setter returns the hook it replaces, which goes back at the end of the pass.
    const auto previous = Quaybell::defaults::setPreferredLocalizationsOverride(c.hook);
    gOverrideCalls = 0;
    Ref<KRArrayRef> answer = runner->preferredLocalizations();
    ASSERT_GE(KRArrayGetCount(answer), 1);
    EXPECT_EQ(text(static_cast<KRStringRef>(KRArrayGetValueAtIndex(answer, 0))), c.first);
    // Asked while the hook is still in place, so "it" shows that an object outside the runner
    // passes it by.
    EXPECT_EQ(text(static_cast<KRStringRef>(KRArrayGetValueAtIndex(outside->preferredLocalizations(), 0))), "it");
    // Two objects were asked but one call is expected: the runner's. A call by `outside` would
    // make it 2.
    EXPECT_EQ(gOverrideCalls, c.hook ? 1 : 0);
    Quaybell::defaults::setPreferredLocalizationsOverride(previous);
  }
}

TEST_F(QBDefaultsTest, DebugDescription) {
  // Persistent preferences depend on the user running the test; switched
  // off, the description is the same for every user.
  env_.set("QB_NO_PERSISTENT_PREFS", "1");
  Ref<_QBDefaults> d = makeDefaults();
  // A copy belongs to the caller, hence adopt().
  Ref<KRStringRef> description = kr::adopt(d->copyDebugDescription());
  // The temporary folder, the home folder and the addresses differ between runs or machines, so
  // they are normalised before the text is compared with the golden file.
  qbtest::expectMatchesGolden(text(description), "QBDefaults-debug-description.txt",
                              qbtest::Normaliser().temporaryFolder(root_.path()).home(home()).addresses());
}

// Both ways in lead to one object, made for this process: it answers for
// this process's user, and a role set through one way is seen through the
// other (and not by an object made apart from it).
TEST_F(QBDefaultsTest, TheSharedInstanceIsOneObjectForThisProcess) {
  _QBDefaults* shared = __QBDefaultsGetSharedInstance();
  ASSERT_EQ(_QBDefaults::sharedInstance(), shared);
  EXPECT_EQ(shared->proxyUIDForCurrentEffectiveUID(), _QBDefaults::proxyUIDForUID(geteuid()));
  EXPECT_EQ(shared->databaseStoreFileMode(), geteuid() == 0 ? 0644 : 0600);

  const bool before = shared->isLightweightSystemServer();
  // Sets the opposite of the present value, so the change can be seen whichever way the flag
  // stood.
  _QBDefaults::sharedInstance()->setLightweightSystemServer(!before);
  const bool seen = __QBDefaultsGetSharedInstance()->isLightweightSystemServer();
  const bool apart = makeDefaults()->isLightweightSystemServer();
  // All readings are taken first and the flag is put back before they are checked, so the shared
  // object leaves this test as it came.
  shared->setLightweightSystemServer(before);
  EXPECT_EQ(seen, !before);
  EXPECT_FALSE(apart);
}

}  // namespace
