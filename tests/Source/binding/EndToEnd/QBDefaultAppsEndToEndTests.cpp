// Default applications with the real registration and bundle reading:
// applications written to disk get the synthesized default-apps claim of
// the categories they can serve (a browser's from "https", "http" and
// "public.html"), an Info-dictionary claim naming a category type is dropped
// whole, and, with a daemon, an application asking whether it is the mail
// client gets the rate-limited answer on the daemon's clock, its windows
// saved in the daemon's state file a second later.
#include "Support/PlatformRootCopy.h"
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "Kelvane/KRDate.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRURL.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/database/QBDatabaseStrings.h"
#include "Quaybell/records/QBApplicationRecord.h"
#include "Quaybell/registration/QBRegistrationEntryPoints.h"
#include "Source/database/DaemonProcessSupport.h"
#include "Support/BundleFixture.h"
#include "binding/BindingLookupFunctions.h"
#include "binding/QBDefaultAppsCore.h"
#include "binding/QBDefaultApplicationQueryBackend.h"
#include "binding/QBDefaultApplicationQueryRequests.h"
#include "database/QBDReadService.h"
#include "database/QBDReadServiceClient.h"
#include "database/QBDatabaseContext.h"
#include "tables/QBDModifyService.h"
#include "Support/WaitUntil.h"

namespace {

namespace fs = std::filesystem;
using dbprocess::say;
using kr::Ref;
using qbtest::BundleFixture;
using qbtest::plistArray;
using qbtest::plistDict;
using qbtest::plistString;

// The adopted reference takes over the created URL, so callers have nothing to release. `folder`
// defaults to true for bundle paths; the saved state file is a plain file and has to pass false.
Ref<KRURLRef> fileURL(const std::string& path, bool folder = true) {
  return kr::adopt(KRURLCreateWithFileSystemPath(nullptr, kr::makeString(path).get(), kKRURLPOSIXPathStyle, folder));
}

// Goes from the identifier's text to its string ID, then through the bundle-ID binding map, and
// stops at the first unit it meets. Returns 0 when the string or the mapping is absent, which
// `claims` reports as "claims none".
QBBundleID bundleOf(_QBDatabase* db, const std::string& identifier) {
  const VXStringID string = _QBDatabaseGetStringForKRString(db, kr::makeString(identifier).get(), true);
  QBBundleID found = 0;
  if (string)
    _QBDatabaseEnumeratingBindingMap(db, kQBBindingMapBundleID, string, [&](uint32_t unit, bool* stop) {
      found = unit;
      *stop = true;
    });
  return found;
}

// Atomic because the command handler stores it while the clock callback may be loading it for a
// query on another thread. The initial value equals the `start` of the four-windows test.
std::atomic<double> gClock{800000000};

// defaultapps-daemon: the daemon with its read and modify services, whose
// query backends read the clock that "clock <absolute time>" sets (says
// "clock"); "state-file" says "state-file <path>".
int runDaemon() {
  dbprocess::becomeDaemon();
  // The clock is replaced before the services start, so that no query can be answered from another
  // time source.
  Quaybell::DefaultAppQuery::setClock([] { return gClock.load(); });
  std::shared_ptr<Quaybell::MapDB::ReadService> reads = Quaybell::MapDB::ReadService::startForDaemon();
  std::shared_ptr<Quaybell::ModifyDB::ModifyService> modifies = Quaybell::ModifyDB::ModifyService::startForDaemon();
  return dbprocess::serveAsDaemon(
      [](const std::string& command, std::istringstream& in) {
        if (command == "clock") {
          double at = 0;
          in >> at;
          gClock = at;
          // The reply goes out after the store, so a test that has read "clock" knows its next
          // question meets the new time.
          say("clock");
        } else if (command == "state-file") {
          Ref<KRURLRef> url = __QBDefaultsGetSharedInstance()->defaultAppQueryStateURL();
          Ref<KRStringRef> path = kr::adopt(KRURLCopyFileSystemPath(url.get(), kKRURLPOSIXPathStyle));
          say("state-file " + std::string(kr::utf8(path.get())));
        }
      },
      reads, modifies);
}

// defaultapps-client: register <path> (says "register <status>"); claims
// <identifier> says "claims <categories mask> <has the 0x2000 claim 0|1>
// <binds public.plain-text 0|1>" of the bundle in this process's database;
// ask <category> asks the daemon as this process (says "result <refreshed>
// <default> <reference date> <refresh-after date or ->" or "error <code>").
int runClient() {
  dbprocess::serveCommands([](const std::string& command, std::istringstream& in) {
    if (command == "register") {
      std::string path;
      in >> path;
      say("register " + std::to_string(QBRegisterURL(fileURL(path).get(), false)));
    } else if (command == "claims") {
      std::string identifier;
      in >> identifier;
      // `opening` has to stay in scope for the whole command: `context` is a plain pointer
      // obtained from it, and the lookups below use that pointer.
      Quaybell::Database::Context opening;
      QBContext* context = opening;
      if (!context) return say("no context");
      const QBBundleID unit = bundleOf(context->db.get(), identifier);
      if (!unit) return say("claims none");
      Ref<const RZError> error;
      // A record that cannot be created is not reported as an error here: the mask is printed as
      // 999, which matches none of the expected lines, so the test fails with a readable
      // difference.
      Ref<QBApplicationRecord> record =
          QBApplicationRecord::initWithBundleIdentifier(kr::makeString(identifier).get(), false, &error);
      // Node and scheme are null, so the content type alone decides the answer.
      const bool plain =
          _QBCanBundleHandleNodeOrSchemeOrJWX(context, unit, nullptr, nullptr, KRSTR("public.plain-text"), 0xE);
      say("claims " + std::to_string(record ? record->supportedDefaultAppCategories() : 999) + " " +
          (QBGetDefaultAppsClaimUnitIDForBundle(context->db.get(), unit) ? "1" : "0") + " " + (plain ? "1" : "0"));
    } else if (command == "ask") {
      uint64_t category = 0;
      in >> category;
      Ref<RZDWQConnection> connection = Quaybell::MapDB::ReadClient::forDomain(nullptr).connection();
      if (!connection) return say("error no-connection");
      // Both handlers write to these locals by reference, and they are read straight after the
      // call. That depends on the proxy being synchronous; an asynchronous one would leave them
      // empty here and could write to them after the command had returned.
      Ref<const RZError> error;
      Ref<const QBDefaultApplicationQueryResult> result;
      Ref<RZDWQRemoteObjectProxy> proxy = connection->synchronousRemoteObjectProxyWithErrorHandler(
          [&](const RZError* e) { error = Ref<const RZError>(e); }, Quaybell::MapDB::kReplyLimit);
      Ref<KRNumberRef> number = kr::adopt(_KRNumberCreateWithUInt64(nullptr, category));
      // The reply carries the result first and the error second. Each is looked at only if the
      // argument list is long enough, and a first argument of another type leaves `result` empty.
      proxy->call(Quaybell::DefaultAppQuery::kGetCurrentApplicationDefaultInfoForCategory,
                  {Ref<const kr::Object>(rz::object(number.get()))}, [&](RZDWQArguments arguments) {
                    if (!arguments.empty())
                      if (const auto* found = rz::cast<QBDefaultApplicationQueryResult>(arguments[0].get()))
                        result = Ref<const QBDefaultApplicationQueryResult>(found);
                    if (arguments.size() > 1 && arguments[1]) error = Ref<const RZError>(rz::cast<RZError>(arguments[1].get()));
                  });
      // A result wins even if an error came with it. "error 0" means that neither arrived.
      if (!result) return say("error " + std::to_string(error ? error->code() : 0));
      auto text = [](KRDateRef date) {
        // The cast cuts off fractions of a second, so the expected lines can hold whole numbers; a
        // null date prints as "-".
        return date ? std::to_string(int64_t(KRDateGetAbsoluteTime(date))) : std::string("-");
      };
      say(std::string("result ") + (result->didRefresh() ? "1" : "0") + " " + (result->isDefaultForCategory() ? "1" : "0") +
          " " + text(result->referenceDate()) + " " + text(result->refreshAfter()));
    }
  });
  return 0;
}

// The variable exists for its initializer, which registers the roles during static initialization.
// The names must match those given to `startRole`.
const bool gRoles = dbprocess::registerRoles({{"defaultapps-daemon", &runDaemon}, {"defaultapps-client", &runClient}});

// On Linux this link leads to the running program's own file. Binary mode keeps the bytes
// unchanged; if the file can't be opened the string is empty.
std::string executableBytes() {
  std::ifstream in("/proc/self/exe", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Member order matters: `root` takes its value from `folders`, so `folders` must be declared
// first, and it is then also destroyed after `root`.
class DefaultAppsEndToEnd : public ::testing::Test {
 protected:
  // An application in the platform's Applications folder; its executable is
  // this test program, so that it can run as a client role.
  std::string writeApplication(const std::string& name, qbtest::PlistEntries claims) {
    BundleFixture app(folders.path() / "Applications" / (name + ".app"));
    qbtest::PlistEntries info = {{"KRBundleExecutable", plistString(name)},
                                 {"KRBundleName", plistString(name)},
                                 {"KRBundleVersion", plistString("1.0")},
                                 {"KRBundlePackageType", plistString("APPL")},
                                 {"KRBundleIdentifier", plistString("com.example." + name)}};
    // The claims are appended and replace nothing, so a key already in the basic list would appear
    // twice.
    info.insert(info.end(), claims.begin(), claims.end());
    // One name serves as bundle name, executable key and executable file: "Mailer" gives
    // com.example.Mailer, whose program the second test starts from Contents/HaldenOS/Mailer.
    app.info(info).pkgInfo("APPL????").executable(name, executable);
    return app.path().string();
  }
  // All the names go into a single URL type entry, so "https" and "http" form one claim
  // dictionary.
  static qbtest::PlistValue schemes(std::initializer_list<qbtest::PlistValue> names) {
    return plistArray({plistDict({{"KRBundleURLName", plistString("Web")}, {"KRBundleURLSchemes", plistArray(names)}})});
  }
  static qbtest::PlistValue documents(std::initializer_list<qbtest::PlistValue> types) {
    return plistArray({plistDict({{"KRBundleTypeName", plistString("Pages")},
                                  {"KRBundleTypeRole", plistString("Viewer")},
                                  {"QBItemContentTypes", plistArray(types)}})});
  }

  const std::string executable = executableBytes();
  dbprocess::SharedFolders folders;
  testsupport::ScopedEnv root{"QB_ROOT", folders.path().c_str()};
};

TEST_F(DefaultAppsEndToEnd, RegistrationSynthesizesTheClaimOfEachCategoryAndDropsClaimsOfCategoryTypes) {
  // "public.html" among the built-in types, copied into the folders' root.
  ASSERT_TRUE(qbtest::copyPlatformContent(QB_PLATFORM_ROOT, folders.path()));
  std::unique_ptr<dbprocess::Child> client = dbprocess::startRole("defaultapps-client", {"QB_NO_SERVER=1"});
  // Fetcher differs from Browser by lacking "public.html", and gets no category. Mailer lists
  // plain text beside a category type in one dictionary, so losing that dictionary costs it plain
  // text too, while its "mailto" claim still earns mask 4. Writer is the control: plain text
  // listed alone does bind.
  struct Case {
    const char* name;
    qbtest::PlistEntries claims;
    const char* expected;  // mask (2 browser, 4 mail), 0x2000 claim, binds public.plain-text
  } cases[] = {
      {"Browser",
       {{"KRBundleURLTypes", schemes({plistString("https"), plistString("http")})},
        {"KRBundleDocumentTypes", documents({plistString("public.html")})}},
       "claims 2 1 0"},
      {"Fetcher", {{"KRBundleURLTypes", schemes({plistString("https"), plistString("http")})}}, "claims 0 0 0"},
      {"Mailer",
       {{"KRBundleURLTypes", schemes({plistString("mailto")})},
        {"KRBundleDocumentTypes",
         documents({plistString("public.plain-text"), plistString("com.orvane.default-app.web-browser")})}},
       "claims 4 1 0"},
      {"Writer", {{"KRBundleDocumentTypes", documents({plistString("public.plain-text")})}}, "claims 0 0 1"},
  };
  // The cases share one client and one root, so earlier applications stay registered; distinct
  // names keep their identifiers apart.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = writeApplication(c.name, c.claims);
    ASSERT_EQ(client->ask("register " + path, std::chrono::seconds(30)), "register 0");
    EXPECT_EQ(client->ask(std::string("claims com.example.") + c.name), c.expected);
  }
}

TEST_F(DefaultAppsEndToEnd, AnApplicationAsksTheDaemonAndGetsFourWindowsAYear) {
  ASSERT_TRUE(qbtest::copyPlatformContent(QB_PLATFORM_ROOT, folders.path()));
  std::unique_ptr<dbprocess::Child> daemon = dbprocess::startRole("defaultapps-daemon");
  std::unique_ptr<dbprocess::Child> client = dbprocess::startRole("defaultapps-client");
  const std::string mailer = writeApplication("Mailer", {{"KRBundleURLTypes", schemes({plistString("mailto")})}});
  ASSERT_EQ(client->ask("register " + mailer, std::chrono::seconds(30)), "register 0");
  // `ask` sends just a category, so the asker has to be recognized by its process. This child runs
  // the same role as `client`, but from the executable inside the registered bundle, which is why
  // their answers differ.
  std::unique_ptr<dbprocess::Child> app =
      dbprocess::startRole("defaultapps-client", {}, std::nullopt, mailer + "/Contents/HaldenOS/Mailer");
  EXPECT_EQ(client->ask("ask 2"), "error -50") << "this test program is no registered application";
  EXPECT_EQ(app->ask("ask 1"), "error -50") << "no browser";

  const std::string stateLine = daemon->ask("state-file");
  // Searching backwards from position 0 makes this a prefix test. The prefix has 11 characters,
  // the number cut off below.
  ASSERT_EQ(stateLine.rfind("state-file ", 0), 0u);
  const fs::path state = stateLine.substr(11);
  const int64_t start = 800000000, hour = 3600;
  // The steps build on each other and must run in this order. At 600 seconds the first window is
  // still open, so the reference date moves but no window is added. Hours 2, 4 and 6 open the
  // other three. At hour 8 nothing is refreshed: the reference date stays at hour 6, and the next
  // refresh is due 31536000 seconds, or 365 days, after the first window: 800000000 + 31536000 =
  // 831536000.
  struct Step {
    int64_t at;
    const char* expected;
  } steps[] = {
      {start, "result 1 1 800000000 -"},
      {start + 600, "result 1 1 800000600 -"},
      {start + 2 * hour, "result 1 1 800007200 -"},
      {start + 4 * hour, "result 1 1 800014400 -"},
      {start + 6 * hour, "result 1 1 800021600 -"},
      {start + 8 * hour, "result 0 1 800021600 831536000"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.at);
    ASSERT_EQ(daemon->ask("clock " + std::to_string(step.at)), "clock");
    EXPECT_EQ(app->ask("ask 2"), step.expected);
  }
  // The save comes a second after the changes, in one write.
  ASSERT_TRUE(qbtest::waitUntil([&] { return fs::exists(state); }));
  // This manager belongs to the test process and reads the file itself, so the checks below cover
  // what was written and not what the daemon holds in memory.
  QBDefaultApplicationQueryServerStateManager reader(fileURL(state.string(), false).get());
  const QBDefaultApplicationQueryState saved = reader.read();
  // Stops the test here if the entry is absent, since `at` below would throw.
  ASSERT_EQ(saved.count("com.example.Mailer"), 1u);
  const QBDefaultApplicationQueryEntry& entry = saved.at("com.example.Mailer").at("QBDefaultAppCategoryMailClient");
  // Exact comparison of doubles works because these are whole seconds. The question at 600 seconds
  // leaves no date of its own.
  EXPECT_EQ(entry.windowOpenDates(), (std::vector<double>{double(start), double(start + 2 * hour),
                                                          double(start + 4 * hour), double(start + 6 * hour)}));
  EXPECT_TRUE(entry.isDefaultForCategory());
}

}  // namespace
