// Registration end to end, with the real bundle reading: fixture bundles
// written to disk are registered through the exported entry points, in a
// process with a database of its own (QB_NO_SERVER=1) and through a daemon
// process (EndToEndRoles.cpp), then found through the binding maps and the
// tables' lookups, unregistered, and the store's tables compared with what
// they held before. Server registration of each kind of fixture bundle runs
// here, in a scratch database.
#include <unistd.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Kelvane/KRXattr.h"
#include "Platform/Security/SigningTestSupport.h"
#include "Platform/System/ResourceForkBuilder.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/database/QBSchema.h"
#include "Quaybell/tables/QBBundleViability.h"
#include "Quaybell/registration/QBRegistrationInfo.h"
#include "Source/bundlereading/ServerRegistrationSupport.h"
#include "Source/database/DaemonProcessSupport.h"
#include "Support/BundleFixture.h"
#include "Support/BundleFixtureValues.h"
#include "Support/ExecutableImages.h"
#include "VXStore/VXArray.h"
#include "bundlereading/QBServerBundleRegistration.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qbtest::BundleFixture;
using qbtest::plistArray;
using qbtest::plistBool;
using qbtest::plistDict;
using qbtest::plistString;

std::string executableImage() { return qbtest::images::elf(62, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}); }

qbtest::PlistValue documentType(const char* name, const char* extension, const char* mime) {
  return plistDict({{"KRBundleTypeName", plistString(name)},
                    {"KRBundleTypeRole", plistString("Editor")},
                    {"KRBundleTypeExtensions", plistArray({plistString(extension)})},
                    {"KRBundleTypeMIMETypes", plistArray({plistString(mime)})}});
}

qbtest::PlistValue urlType(const char* name, const char* scheme) {
  return plistDict({{"KRBundleURLName", plistString(name)}, {"KRBundleURLSchemes", plistArray({plistString(scheme)})}});
}

qbtest::PlistValue exportedType(const char* identifier, const char* extension) {
  return plistDict({{"JWTypeIdentifier", plistString(identifier)},
                    {"JWTypeConformsTo", plistArray({plistString("public.data")})},
                    {"JWTypeTagSpecification",
                     plistDict({{"public.filename-extension", plistArray({plistString(extension)})}})}});
}

qbtest::PlistEntries plugInInfo(const std::string& identifier, const char* point) {
  qbtest::PlistEntries extension;
  if (point) extension.push_back({"RZExtensionPointIdentifier", plistString(point)});
  extension.push_back({"RZExtensionAttributes", plistDict({})});
  return {{"KRBundleIdentifier", plistString(identifier)},
          {"KRBundleExecutable", plistString("Share")},
          {"KRBundleShortVersionString", plistString("1.0")},
          {"KRBundleName", plistString("Share")},
          {"RZExtension", plistDict(extension)}};
}

// The application of these tests: three document types, two URL types, two
// exported types and one plug-in, whose extension point is named unless
// `plugInPoint` is null (a plug-in that cannot be registered). The plug-in
// and then the application are signed with the trusted key: a plug-in's
// entitlements come from its verified signature, and a registered plug-in
// without them leaves its application incomplete. With `declaresPoint` the
// application declares the plug-in's extension point itself (entitled to).
BundleFixture writeApplication(const signtest::TestTrustStore& trust, const fs::path& folder, const std::string& name,
                               const char* version = "1.0", const char* plugInPoint = "com.example.share-point",
                               bool declaresPoint = false) {
  const std::string identifier = "com.example." + name;
  BundleFixture app(folder / (name + ".app"));
  qbtest::PlistEntries declared;
  if (declaresPoint) declared.push_back({"RZExtensionSDK", plistDict({{plugInPoint, plistDict({})}})});
  qbtest::PlistEntries info = {{"KRBundleIdentifier", plistString(identifier)},
            {"KRBundleExecutable", plistString(name)},
            {"KRBundleName", plistString(name)},
            {"KRBundleVersion", plistString(version)},
            {"KRBundlePackageType", plistString("APPL")},
            {"KRBundleDocumentTypes",
             plistArray({documentType("Note", "qbnote", "application/x-qbnote"),
                         documentType("Sketch", "qbsketch", "application/x-qbsketch"),
                         documentType("List", "qblist", "text/x-qblist")})},
            {"KRBundleURLTypes", plistArray({urlType("Notes", "qbnotes"), urlType("Notes sync", "qbnotes-sync")})},
            {"JWExportedTypeDeclarations",
             plistArray({exportedType("com.example.note", "qbnote"), exportedType("com.example.sketch", "qbsketch")})}};
  info.insert(info.end(), declared.begin(), declared.end());
  app.info(info).pkgInfo("APPLQBNT").executable(name, executableImage());
  BundleFixture plugIn = app.plugIn("Share.appex");
  plugIn.info(plugInInfo(identifier + ".share", plugInPoint)).executable("Share", executableImage());
  const kr::Ref<KRDictionaryRef> entitlements = signtest::entitlements({{"com.example.share", kKRBooleanTrue}});
  EXPECT_EQ(signtest::sign(plugIn.path(), trust.trusted.privateKeyPEM, "TEAM000001", entitlements.get()), 0);
  const kr::Ref<KRDictionaryRef> declaring =
      signtest::entitlements({{"com.orvane.private.stratabase.definesExtensionPoint", kKRBooleanTrue}});
  EXPECT_EQ(signtest::sign(app.path(), trust.trusted.privateKeyPEM, "TEAM000001",
                           declaresPoint ? declaring.get() : nullptr),
            0);
  return app;
}

// Sets the modification times of the bundle's folders and Info.plist to
// `age` ago: a bundle changed long enough before its registration is up to
// date afterwards (one changed just before it may have been read half
// written, and is registered again when next met).
void setAge(const BundleFixture& app, std::chrono::minutes age) {
  const auto when = fs::file_time_type::clock::now() - age;
  for (const fs::path& path : {app.support() / "Info.plist", app.support(), app.path()}) fs::last_write_time(path, when);
}

// The two roads a registration takes.
enum class Road { InProcess, ThroughDaemon };

class RegistrationEndToEnd : public ::testing::TestWithParam<Road> {
 protected:
  void SetUp() override {
    // The applications lie in a trusted folder below the platform root, so
    // that they are registered trusted, with their plug-ins.
    fs::create_directories(folder());
    if (GetParam() == Road::ThroughDaemon) {
      daemon_ = dbprocess::startRole("e2e-daemon");
      client_ = dbprocess::startRole("e2e-client");
    } else {
      client_ = dbprocess::startRole("e2e-client", {"QB_NO_SERVER=1"});
    }
  }
  void TearDown() override {
    if (listener_) listener_->send("quit");
    if (client_) client_->send("quit");
    if (daemon_) daemon_->send("quit");
  }

  fs::path folder() const { return folders_.path() / "Applications"; }
  std::string ask(const std::string& command) { return client_->ask(command); }
  std::string registerURL(const BundleFixture& app, bool update) {
    client_->send("register " + app.path().string() + " " + (update ? "1" : "0"));
    return client_->waitFor("register", 30s).value_or("(no reply)");
  }
  // The store's census once the volume of the applications' folder is known
  // (its container comes with the first registration on it and stays).
  std::string censusWithVolumeKnown() {
    BundleFixture neighbour(folder() / "Neighbour.app");
    neighbour.info({{"KRBundleIdentifier", plistString("com.example.neighbour")},
                    {"KRBundlePackageType", plistString("APPL")}});
    setAge(neighbour, 60min);
    EXPECT_EQ(registerURL(neighbour, false), "register 0");
    return ask("census");
  }
  std::string lookup(QBBindingMapID map, const std::string& tag) {
    return ask("lookup " + std::to_string(map) + " " + tag);
  }
  // "<unit> <sequence number>" of the application, or "none …".
  std::string found(const std::string& identifier) { return ask("identifier " + identifier).substr(11); }
  void listen() {
    listener_ = dbprocess::startRole("e2e-client");
    ASSERT_EQ(listener_->ask("listen"), "listening");
  }
  std::string heard(std::chrono::milliseconds limit = 5s) {
    return listener_->waitFor("heard", limit).value_or("(nothing)");
  }

  dbprocess::SharedFolders folders_;
  signtest::TestTrustStore trust_;
  testsupport::ScopedEnv root_{"QB_ROOT", folders_.path().c_str()};
  std::unique_ptr<dbprocess::Child> daemon_, client_, listener_;
};

TEST_P(RegistrationEndToEnd, ARegisteredApplicationIsFoundByEveryClaimAndGoesWithEverythingItOwned) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: only root's registrations keep the trusted bit here, and the plug-ins of an untrusted (launch-disabled) application are not registered";
  const BundleFixture app = writeApplication(trust_, folder(), "notes");
  const std::string before = censusWithVolumeKnown();
  ASSERT_EQ(before.rfind("census ", 0), 0u) << before;

  ASSERT_EQ(registerURL(app, false), "register 0");
  const std::string unit = found("com.example.notes");
  ASSERT_EQ(unit.rfind("none", 0), std::string::npos) << unit;
  EXPECT_EQ(ask("node " + app.path().string()), "node " + unit.substr(0, unit.find(' ')));

  const std::string application = "lookup com.example.notes";
  const struct {
    QBBindingMapID map;
    const char* tag;
    const char* expected;  // null: something bound, whatever it is
  } bound[] = {
      {kQBBindingMapExtension, "qbnote", nullptr},
      {kQBBindingMapExtension, "qblist", application.c_str()},
      {kQBBindingMapMIME, "application/x-qbnote", application.c_str()},
      {kQBBindingMapMIME, "application/x-qbsketch", application.c_str()},
      {kQBBindingMapMIME, "text/x-qblist", application.c_str()},
      {kQBBindingMapURLScheme, "qbnotes", application.c_str()},
      {kQBBindingMapURLScheme, "qbnotes-sync", application.c_str()},
      {kQBBindingMapBundleID, "com.example.notes", application.c_str()},
      {kQBBindingMapJWX, "com.example.note", nullptr},
      {kQBBindingMapJWX, "com.example.sketch", nullptr},
      {kQBBindingMapPluginProtocol, "com.example.share-point", "lookup com.example.notes.share"},
      {kQBBindingMapPluginBundleID, "com.example.notes.share", "lookup com.example.notes.share"},
  };
  for (const auto& b : bound) {
    SCOPED_TRACE(b.tag);
    const std::string answer = lookup(b.map, b.tag);
    if (b.expected) {
      EXPECT_EQ(answer, b.expected);
    } else {
      EXPECT_NE(answer, "lookup");
    }
  }
  // The document type's claim is among what the extension binds.
  EXPECT_NE(lookup(kQBBindingMapExtension, "qbnote").find("com.example.notes"), std::string::npos);

  const std::string uuid = ask("uuid com.example.notes.share");
  ASSERT_EQ(uuid.rfind("uuid ", 0), 0u);
  ASSERT_NE(uuid, "uuid none");
  EXPECT_EQ(lookup(kQBBindingMapPluginUUID, uuid.substr(5)), "lookup com.example.notes.share");

  EXPECT_EQ(ask("unregister " + app.path().string()), "unregister 0");
  EXPECT_EQ(found("com.example.notes").rfind("none", 0), 0u);
  EXPECT_EQ(ask("node " + app.path().string()).rfind("node none", 0), 0u);
  for (const auto& b : bound) EXPECT_EQ(lookup(b.map, b.tag), "lookup") << b.tag;
  EXPECT_EQ(lookup(kQBBindingMapPluginUUID, uuid.substr(5)), "lookup");
  EXPECT_EQ(ask("census"), before) << "the store holds again what it held before";
  EXPECT_EQ(found("com.example.neighbour").rfind("none", 0), std::string::npos) << "the neighbour stays";
}

// The extension of a real bundle, whose executables are ELF images, at the
// extension point its own application declares: a client finds the same
// record by the extension's identifier, by its UUID and by its location,
// and none of them once the application is gone. Only the daemon registers
// extension points, so a process with a database of its own has none.
TEST_P(RegistrationEndToEnd, AnExtensionIsFoundByIdentifierByUUIDAndByLocationAlike) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: only root's registrations keep the trusted bit here, and the plug-ins of an untrusted (launch-disabled) application are not registered";
  if (GetParam() == Road::InProcess) GTEST_SKIP() << "only the daemon registers extension points";
  const BundleFixture app = writeApplication(trust_, folder(), "notes", "1.0", "com.example.share-point", true);
  const fs::path plugIn = app.support() / "PlugIns" / "Share.appex";
  ASSERT_TRUE(fs::is_directory(plugIn)) << plugIn;
  ASSERT_EQ(registerURL(app, false), "register 0");

  const std::string uuid = ask("uuid com.example.notes.share");
  ASSERT_NE(uuid, "uuid none");
  const std::string byURL = ask("extension url " + plugIn.string());
  ASSERT_EQ(byURL.rfind("extension none", 0), std::string::npos) << byURL;
  EXPECT_EQ(ask("extension identifier com.example.notes.share"), byURL);
  EXPECT_EQ(ask("extension uuid " + uuid.substr(5)), byURL);

  EXPECT_EQ(ask("unregister " + app.path().string()), "unregister 0");
  for (const std::string& by :
       {std::string("identifier com.example.notes.share"), "uuid " + uuid.substr(5), "url " + plugIn.string()})
    EXPECT_EQ(ask("extension " + by).rfind("extension none", 0), 0u) << by;
}

// The daemon posts the notification of something new it registered; in a
// process with its own database nobody else hears of it.
TEST_P(RegistrationEndToEnd, OnlyANewOrChangedRegistrationIsRegisteredAndHeardElsewhere) {
  const bool posted = GetParam() == Road::ThroughDaemon;
  const std::string news = posted ? "heard com.example.notes" : "(nothing)";
  const auto wait = posted ? 5000ms : 300ms;
  BundleFixture app = writeApplication(trust_, folder(), "notes");
  setAge(app, 60min);
  listen();

  ASSERT_EQ(registerURL(app, false), "register 0");
  EXPECT_EQ(heard(wait), news);
  const std::string first = found("com.example.notes");

  // Up to date: find-or-register finds the unit and registers nothing.
  ASSERT_EQ(registerURL(app, false), "register 0");
  EXPECT_EQ(heard(700ms), "(nothing)") << "an unchanged re-registration posts nothing";
  EXPECT_EQ(found("com.example.notes"), first);

  // Changed on disk: registered again.
  writeApplication(trust_, folder(), "notes", "2.0");
  setAge(app, 30min);
  ASSERT_EQ(registerURL(app, false), "register 0");
  EXPECT_EQ(heard(wait), news);
  const std::string changed = found("com.example.notes");
  EXPECT_NE(changed, first);

  // Forced (QBRegisterURL's update): registered again though unchanged.
  ASSERT_EQ(registerURL(app, true), "register 0");
  EXPECT_EQ(heard(wait), news);
  EXPECT_NE(found("com.example.notes"), changed);
}

// The public registration's 0x8000000: an incomplete application (its
// executable is missing) is registered again at once, without the delay
// and retry limit other registrations keep; a complete one is left alone.
TEST_P(RegistrationEndToEnd, ThePublicRegistrationRegistersAnIncompleteApplicationAgainAtOnce) {
  BundleFixture incomplete(folder() / "Incomplete.app");
  incomplete.info({{"KRBundleIdentifier", plistString("com.example.incomplete")},
                   {"KRBundleExecutable", plistString("Incomplete")},
                   {"KRBundlePackageType", plistString("APPL")}});
  setAge(incomplete, 60min);
  BundleFixture complete = writeApplication(trust_, folder(), "notes");
  setAge(complete, 60min);
  for (const BundleFixture* app : {&incomplete, &complete}) ASSERT_EQ(registerURL(*app, false), "register 0");
  const std::string first = found("com.example.incomplete"), notes = found("com.example.notes");
  ASSERT_EQ(first.rfind("none", 0), std::string::npos) << first;

  for (const BundleFixture* app : {&incomplete, &complete}) ASSERT_EQ(registerURL(*app, false), "register 0");
  EXPECT_NE(found("com.example.incomplete"), first) << "registered again";
  EXPECT_EQ(found("com.example.notes"), notes) << "up to date";
}

TEST_P(RegistrationEndToEnd, APlugInThatCannotBeRegisteredTakesTheApplicationsUnitWithIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: only root's registrations keep the trusted bit here, and the plug-ins of an untrusted (launch-disabled) application are not registered";
  const BundleFixture app = writeApplication(trust_, folder(), "broken", "1.0", nullptr);
  const std::string before = censusWithVolumeKnown();
  EXPECT_NE(registerURL(app, false), "register 0");
  EXPECT_EQ(found("com.example.broken").rfind("none", 0), 0u);
  EXPECT_EQ(lookup(kQBBindingMapURLScheme, "qbnotes"), "lookup");
  EXPECT_EQ(ask("census"), before) << "nothing of the failed registration is left";
}

// An unregistration's state precondition asks the bundle table through the
// lookup the library installs: met while the registered state is the one
// it states, and the other way round once the application is gone.
TEST_P(RegistrationEndToEnd, AStatePreconditionSeesWhatIsRegistered) {
  const BundleFixture app = writeApplication(trust_, folder(), "notes");
  ASSERT_EQ(registerURL(app, false), "register 0");
  const struct {
    const char *placeholder, *full, *met;
  } registered[] = {{"no", "yes", "precondition 1"},
                    {"any", "yes", "precondition 1"},
                    {"any", "no", "precondition 0"},
                    {"yes", "any", "precondition 0"}};
  for (const auto& c : registered)
    EXPECT_EQ(ask(std::string("precondition com.example.notes ") + c.placeholder + " " + c.full), c.met)
        << c.placeholder << " " << c.full;
  EXPECT_EQ(ask("unregister " + app.path().string()), "unregister 0");
  EXPECT_EQ(ask("precondition com.example.notes any yes"), "precondition 0");
  EXPECT_EQ(ask("precondition com.example.notes no no"), "precondition 1");
}

// A wrapper registers the bundle it wraps; the applications among a
// bundle's library items are registered after the bundle.
TEST_P(RegistrationEndToEnd, WrappedBundlesAndLibraryApplicationsAreRegistered) {
  BundleFixture wrapper(folder() / "Wrapper.app");
  wrapper.wrapped("Inner.app")
      .info({{"KRBundleIdentifier", plistString("com.example.inner")},
             {"KRBundleExecutable", plistString("Inner")},
             {"KRBundlePackageType", plistString("APPL")}})
      .executable("Inner", executableImage());
  EXPECT_EQ(registerURL(wrapper, false), "register 0");
  EXPECT_EQ(found("com.example.inner").rfind("none", 0), std::string::npos) << "the wrapped bundle is registered";

  BundleFixture suite = writeApplication(trust_, folder(), "suite");
  suite.libraryItem("LoginItems", "Helper.app")
      .info({{"KRBundleIdentifier", plistString("com.example.suite.helper")},
             {"KRBundleExecutable", plistString("Helper")},
             {"KRBundlePackageType", plistString("APPL")}})
      .executable("Helper", executableImage());
  ASSERT_EQ(registerURL(suite, false), "register 0");
  const std::string bundle = found("com.example.suite"), helper = found("com.example.suite.helper");
  ASSERT_EQ(bundle.rfind("none", 0), std::string::npos) << bundle;
  ASSERT_EQ(helper.rfind("none", 0), std::string::npos) << helper;
  EXPECT_GT(std::stoull(helper.substr(helper.find(' ') + 1)), std::stoull(bundle.substr(bundle.find(' ') + 1)))
      << "the library's application is registered after the bundle";
}

INSTANTIATE_TEST_SUITE_P(Roads, RegistrationEndToEnd, ::testing::Values(Road::InProcess, Road::ThroughDaemon),
                         [](const ::testing::TestParamInfo<Road>& info) {
                           return info.param == Road::InProcess ? "InProcess" : "ThroughDaemon";
                         });

// In a process without a daemon: an untrusted registration refused over the
// trusted unit at the same path (-10675) is retried as trusted in the
// process's own database. Find-or-register keeps the trust of a unit it
// finds, so the untrusted request is dispatched as it stands; the
// application lies outside the trusted folders, and only a trusted
// registration registers its plug-in.
TEST(RegistrationInProcess, ARefusedUntrustedRegistrationIsRetriedTrusted) {
  dbprocess::SharedFolders folders;
  signtest::TestTrustStore trust;
  const fs::path folder = folders.path() / "Elsewhere";
  std::unique_ptr<dbprocess::Child> client = dbprocess::startRole("e2e-client", {"QB_NO_SERVER=1"});
  const std::string plugIn = "lookup 12 com.example.share-point";
  const BundleFixture app = writeApplication(trust, folder, "notes");

  client->send("dispatch " + app.path().string() + " 1");
  const std::string untrusted = client->waitFor("dispatch", 30s).value_or("(no reply)");
  ASSERT_EQ(untrusted.rfind("dispatch 0 ", 0), 0u) << untrusted;
  EXPECT_EQ(client->ask(plugIn), "lookup") << "a new untrusted application is registered untrusted, without retry";

  client->send("dispatch " + app.path().string() + " 3");
  const std::string trusted = client->waitFor("dispatch", 30s).value_or("(no reply)");
  ASSERT_EQ(trusted.rfind("dispatch 0 ", 0), 0u) << trusted;
  ASSERT_EQ(client->ask(plugIn), "lookup com.example.notes.share");

  client->send("dispatch " + app.path().string() + " 1");
  const std::string retried = client->waitFor("dispatch", 30s).value_or("(no reply)");
  ASSERT_EQ(retried.rfind("dispatch 0 ", 0), 0u) << retried << ": refused untrusted, then registered trusted";
  EXPECT_NE(retried, trusted) << "registered again";
  EXPECT_EQ(client->ask(plugIn), "lookup com.example.notes.share") << "and trusted";
  client->send("quit");
}

// Through the daemon, a registration of an application with the trusted bit
// is followed by a request that its bundle be trusted by signature; one
// without the bit asks nothing.
TEST(RegistrationThroughDaemon, OnlyATrustedRegistrationAsksThatItsBundleBeTrusted) {
  dbprocess::SharedFolders folders;
  signtest::TestTrustStore trust;
  testsupport::ScopedEnv root{"QB_ROOT", folders.path().c_str()};
  std::unique_ptr<dbprocess::Child> daemon = dbprocess::startRole("e2e-trust-daemon");
  std::unique_ptr<dbprocess::Child> client = dbprocess::startRole("e2e-client");
  const fs::path folder = folders.path() / "Elsewhere";
  const struct {
    const char* name;
    const char* options;
    bool asksTrust;
  } cases[] = {{"draft", "0", false}, {"notes", "2", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const BundleFixture app = writeApplication(trust, folder, c.name);
    client->send("register-with " + app.path().string() + " " + c.options);
    ASSERT_EQ(client->waitFor("register", 30s).value_or("(no reply)"), "register 0");
    EXPECT_EQ(daemon->readLine(c.asksTrust ? 10s : 1s).value_or("(nothing)"),
              c.asksTrust ? "trust " + app.path().string() : std::string("(nothing)"));
  }
  client->send("quit");
  daemon->send("quit");
}

// Server registration in a process without the daemon, with the real
// registration data of each kind of fixture bundle.
TEST(ServerCreateBundleDataAndRegister, EachKindOfBundleRegistersAsItsDataSays) {
  signtest::TestTrustStore trust;
  qbtest::ServerDatabase server;
  const fs::path folder = server.path("Applications");
  _QBDatabase* db = server.db();
  auto text = [&](VXStringID string) { return server.db().text(string); };
  auto bare = [&](const std::string& name, const std::string& identifier) {
    BundleFixture app(folder / (name + ".app"));
    app.info({{"KRBundleIdentifier", plistString(identifier)},
              {"KRBundleExecutable", plistString(name)},
              {"KRBundlePackageType", plistString("APPL")}})
        .executable(name, executableImage());
    return app;
  };
  struct Case {
    const char* name;
    std::function<fs::path()> make;
    qbtest::PlistEntries installation;
    const char* identifier;  // of the unit registered
    std::function<void(const QBBundleData&, KRArrayRef children)> check;
  };
  const std::vector<Case> cases = {
      {"plain", [&] { return bare("Plain", "com.example.plain").path(); }, {}, "com.example.plain",
       [&](const QBBundleData& data, KRArrayRef) {
         EXPECT_FALSE(data._bundleFlags & kQBBundleFlagLaunchDisabled) << "registered trusted";
         EXPECT_EQ(data.trustedCodeHashes, 0u) << "unsigned: no code hashes";
         EXPECT_FALSE(data.plugins);
       }},
      {"plug-ins and library items",
       [&] {
         BundleFixture app = writeApplication(trust, folder, "suite");
         app.libraryItem("LoginItems", "Helper.app")
             .info({{"KRBundleIdentifier", plistString("com.example.suite.helper")},
                    {"KRBundlePackageType", plistString("APPL")}});
         return app.path();
       },
       {}, "com.example.suite",
       [&](const QBBundleData& data, KRArrayRef children) {
         uint32_t plugins = 0;
         _VXArrayEnumerateAllValues(db->store(), data.plugins, [&](uint32_t, uint32_t, bool*) { ++plugins; });
         EXPECT_EQ(plugins, 1u);
         EXPECT_NE(data.libraryItems, 0u);
         ASSERT_TRUE(children) << "the library's application is handed back to be registered after the bundle";
         ASSERT_EQ(KRArrayGetCount(children), 1);
         EXPECT_EQ(qbtest::pathOf(static_cast<KRURLRef>(KRArrayGetValueAtIndex(children, 0))),
                   (folder / "suite.app/Contents/Library/LoginItems/Helper.app").string());
       }},
      {"wrapper",
       [&] {
         BundleFixture wrapper(folder / "Wrapper.app");
         wrapper.wrapped("Inner.app")
             .info({{"KRBundleIdentifier", plistString("com.example.inner")},
                    {"KRBundleExecutable", plistString("Inner")},
                    {"KRBundlePackageType", plistString("APPL")}})
             .executable("Inner", executableImage());
         return wrapper.path();
       },
       {}, "com.example.inner", [&](const QBBundleData& data, KRArrayRef) {
         EXPECT_TRUE(data.moreFlags & kQBBundleMoreFlagIsWrapper) << "registered as its wrapper";
       }},
      {"single file",
       [&] {
         // Its Info dictionary is the 'plst' resource of its resource fork.
         qbtest::writeFixtureFile(folder / "tool", executableImage(), 0755);
         const std::string fork = forktest::build(
             {{"plst", 0, qbtest::plistDocument(plistDict({{"KRBundleIdentifier", plistString("com.example.tool")}})),
               ""}});
         EXPECT_EQ(kr::xattr::write((folder / "tool").string(), "com.orvane.ResourceFork", fork, 0), 0);
         return folder / "tool";
       },
       {}, "com.example.tool", [&](const QBBundleData& data, KRArrayRef) {
         EXPECT_FALSE(data._bundleFlags & kQBBundleFlagNoInfoDictionary);
       }},
      {"template",
       [&] {
         BundleFixture app(folder / "Template.app");
         app.info({{"KRBundleIdentifier", plistString("com.example.template")},
                   {"KRBundleExecutable", plistString("Template")},
                   {"KRBundlePackageType", plistString("APPL")},
                   {"QBTemplateApplication", plistBool(true)},
                   {"QBTemplateApplicationParameters",
                    plistDict({{"KRBundleIdentifier", plistString("com.example.made")}})}});
         return app.path();
       },
       {}, "com.example.template", [&](const QBBundleData& data, KRArrayRef) {
         EXPECT_TRUE(data._plistContentFlags & kQBPlistContentHasSubstitutedExecutable);
         EXPECT_FALSE(_QBBundleDataIsIncomplete(db, &data)) << "its parameters name the bundle it stands for";
       }},
      {"placeholder", [&] { return bare("Placeholder", "com.example.placeholder").path(); },
       {{"IsPlaceholder", plistBool(true)}}, "com.example.placeholder", [&](const QBBundleData& data, KRArrayRef) {
         EXPECT_TRUE(data._bundleFlags & kQBBundleFlagPlaceholder);
       }},
      {"signed",
       [&] {
         BundleFixture app = bare("Signed", "com.example.signed");
         EXPECT_EQ(signtest::sign(app.path(), trust.trusted.privateKeyPEM, "TEAM000001"), 0);
         return app.path();
       },
       {}, "com.example.signed", [&](const QBBundleData& data, KRArrayRef) {
         EXPECT_NE(data.trustedCodeHashes, 0u) << "its verified code hashes";
       }},
      {"tampered",
       [&] {
         BundleFixture app = bare("Tampered", "com.example.tampered");
         EXPECT_EQ(signtest::sign(app.path(), trust.trusted.privateKeyPEM, "TEAM000001"), 0);
         app.executable("Tampered", executableImage() + "changed");
         return app.path();
       },
       {}, "com.example.tampered", [&](const QBBundleData& data, KRArrayRef) {
         EXPECT_EQ(data.trustedCodeHashes, 0u) << "a changed executable gives no code hashes";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = c.make();
    kr::Ref<QBRegistrationInfo> request = server.request({});
    request->options = kQBRegisterTrusted | (c.installation.empty() ? 0u : uint32_t(kQBRegisterInstallation));
    kr::Ref<KRDictionaryRef> installation =
        c.installation.empty() ? nullptr : qbtest::parsePlist(plistDict(c.installation));
    const bool directory = fs::is_directory(path);
    kr::Ref<FSNode> node = FSNode::nodeWithPath(kr::makeString(path.string()).get(), 0, nullptr);
    ASSERT_TRUE(node);
    kr::Ref<KRDataRef> bookmark = FSNodeBookmarks::bookmarkDataRelativeToNode(*node, nullptr, nullptr);
    uint32_t unit = 0;
    kr::Ref<KRArrayRef> children;
    Boolean childrenTrusted = false;
    ASSERT_EQ(_QBServerCreateBundleDataAndRegister(server.context(), request.get(), bookmark.get(),
                                                   qbtest::fixtureURL(path, directory), installation.get(), &unit, &children,
                                                   &childrenTrusted),
              0);
    const QBBundleData* data = server.unit(unit);
    ASSERT_TRUE(data);
    EXPECT_EQ(text(data->base.exactIdentifier), c.identifier);
    c.check(*data, children.get());
  }
}

}  // namespace
