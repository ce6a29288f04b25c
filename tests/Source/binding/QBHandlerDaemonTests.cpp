// Default-handler changes carried out by a daemon-role process for client
// processes (HandlerDaemonRoles.cpp): who may change what, as one table of
// caller (entitlement, sandbox) and target; what the daemon's setters store
// and refuse; a choice that survives the daemon's death right after its
// reply; and the UI agent that "http" goes to.
#include <gtest/gtest.h>

#include <sys/xattr.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "DWQ/DWQConnection.h"
#include "Kelvane/KRArray.h"
#include "Platform/Security/SigningTestSupport.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/binding/QBDefaultHandlerPermission.h"
#include "Quaybell/binding/QBHandlerChange.h"
#include "Source/database/DaemonProcessSupport.h"
#include "Source/session/AgentProcess.h"
#include "Source/settings/SettingsProcessSupport.h"
#include "Source/tables/ScopedHooks.h"
#include "System/Sandbox.h"
#include "binding/QBAgentServices.h"
#include "Kelvane/KRNumber.h"
#include "database/QBDServiceConnection.h"
#include "database/QBMapDBDomain.h"
#include "tables/QBDModifyServiceClient.h"
#include "Support/WaitUntil.h"

namespace {

namespace fs = std::filesystem;
using kr::Ref;

std::string status(OSStatus value) { return "status " + std::to_string(value); }

// The entitlement's value: one string, or an array of the parts of a text
// with ",".
Ref<const kr::Object> entitlementValue(const std::string& text) {
  if (text.find(',') == std::string::npos) return Ref<const kr::Object>(rz::object(kr::makeString(text).get()));
  Ref<KRMutableArrayRef> array = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
  size_t start = 0;
  for (size_t comma; (comma = text.find(',', start)) != std::string::npos; start = comma + 1)
    KRArrayAppendValue(array.get(), kr::makeString(text.substr(start, comma - start)).get());
  KRArrayAppendValue(array.get(), kr::makeString(text.substr(start)).get());
  return Ref<const kr::Object>(rz::object(array.get()));
}

// A client program: this test program, or a copy of it signed with the
// entitlement (none for "") and the sandbox.
struct Caller {
  const char* entitlement;
  bool sandboxed;
};

std::string clientProgram(const signtest::TestTrustStore& trust, const Caller& caller, int index) {
  if (!*caller.entitlement && !caller.sandboxed) return "/proc/self/exe";
  std::vector<std::pair<const char*, KRTypeRef>> pairs;
  Ref<const kr::Object> value;
  if (*caller.entitlement) {
    value = entitlementValue(caller.entitlement);
    pairs.emplace_back("com.orvane.private.quaybell.changedefaulthandlers", value.get());
  }
  if (caller.sandboxed) pairs.emplace_back(sys::kAppSandboxEntitlement, kKRBooleanTrue);
  Ref<KRMutableDictionaryRef> entitlements = kr::adopt(
      KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  for (const auto& [name, v] : pairs) KRDictionarySetValue(entitlements.get(), kr::makeString(name).get(), v);
  const std::string name = "Caller" + std::to_string(index);
  const fs::path bundle = signtest::makeBundle(trust.dir.path(), name, "com.example." + name,
                                               fs::read_symlink("/proc/self/exe"));
  EXPECT_EQ(signtest::sign(bundle, trust.trusted.privateKeyPEM, "ABCDE12345", entitlements.get()), 0);
  return signtest::bundleExecutable(bundle).string();
}

constexpr OSStatus kOK = 0, kParam = kQBParamErr, kRefused = kQBPermissionErr;

// The targets of the permission table, as client commands.
const char* const kTargets[] = {
    "set-scheme mailto com.example.mail",         "set-scheme https com.example.browser",
    "set-scheme FILE com.example.files",          "set-type public.html ffffffff com.example.browser",
    "set-type public.plain-text e com.example.editor", "remove-bundle com.example.seeded",
    "remove-all",
};

struct Row {
  Caller caller;
  OSStatus expected[std::size(kTargets)];
};

TEST(HandlerDaemonPermissions, WhoMayChangeWhat) {
  signtest::TestTrustStore trust;  // before the daemon, which reads the clients' signatures
  dbprocess::SharedFolders folders;
  std::unique_ptr<dbprocess::Child> daemon = dbprocess::startRole("handler-daemon");
  //                                 mailto    https     FILE    html      text      bundle    all
  const Row rows[] = {
      {{"", false}, {kOK, kRefused, kParam, kRefused, kOK, kRefused, kRefused}},
      {{"", true}, {kRefused, kRefused, kParam, kRefused, kRefused, kRefused, kRefused}},
      {{"*", false}, {kOK, kOK, kParam, kOK, kOK, kOK, kOK}},
      {{"*", true}, {kOK, kOK, kParam, kOK, kOK, kOK, kOK}},
      {{"MAILTO,public.plain-text", true}, {kOK, kRefused, kParam, kRefused, kOK, kRefused, kRefused}},
      {{"https,public.html", false}, {kOK, kOK, kParam, kOK, kOK, kRefused, kRefused}},
      {{"file", false}, {kOK, kRefused, kParam, kRefused, kOK, kRefused, kRefused}},
  };
  int index = 0;
  for (const Row& row : rows) {
    const std::string name = std::string("entitlement \"") + row.caller.entitlement + "\"" +
                             (row.caller.sandboxed ? " sandboxed" : "");
    SCOPED_TRACE(name);
    // The bundle identifier that removal by bundle names is in the store.
    ASSERT_EQ(daemon->ask("seed public.data com.example.seeded"), status(0));
    std::unique_ptr<dbprocess::Child> client =
        dbprocess::startRole("handler-client", {}, std::nullopt, clientProgram(trust, row.caller, index++));
    for (size_t t = 0; t < std::size(kTargets); ++t)
      EXPECT_EQ(client->ask(kTargets[t]), status(row.expected[t])) << kTargets[t];
  }
}

// With default-application categories on, a change of a claim of a category
// is the category's: allowed only by the category's type identifier or by
// every claim, and then made for the whole category (its type identifier and
// every subordinate claim).
TEST(HandlerDaemonPermissions, WithCategoriesACategoryDecides) {
  signtest::TestTrustStore trust;
  dbprocess::SharedFolders folders;
  std::unique_ptr<dbprocess::Child> daemon =
      dbprocess::startRole("handler-daemon", {"QB_FEATURE_FLAGS=Quaybell/newDefaultApps2024"});
  struct Case {
    Caller caller;
    OSStatus https, mailto, plainText;
  } cases[] = {
      {{"https", false}, kRefused, kOK, kOK},
      {{"com.orvane.default-app.web-browser", true}, kOK, kRefused, kRefused},
      {{"https,http,public.html", true}, kOK, kRefused, kRefused},
      {{"", false}, kRefused, kOK, kOK},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.caller.entitlement);
    std::unique_ptr<dbprocess::Child> client =
        dbprocess::startRole("handler-client", {}, std::nullopt, clientProgram(trust, c.caller, index++));
    EXPECT_EQ(client->ask("set-scheme https com.example.browser"), status(c.https));
    EXPECT_EQ(client->ask("set-scheme mailto com.example.mail"), status(c.mailto));
    EXPECT_EQ(client->ask("set-type public.plain-text ffffffff com.example.editor"), status(c.plainText));
  }
  for (const char* slot : {"0 com.orvane.default-app.web-browser", "7 https", "7 http", "0 public.html"})
    EXPECT_EQ(daemon->ask(std::string("slots ") + slot), "slots - - - - - | com.example.browser") << slot;
  for (const char* slot : {"0 com.orvane.default-app.mail-client", "7 mailto"})
    EXPECT_EQ(daemon->ask(std::string("slots ") + slot), "slots - - - - - | com.example.mail") << slot;
}

// This test program is an unentitled, unsandboxed client of the daemon.
class HandlerDaemon : public ::testing::Test {
 protected:
  void TearDown() override { Quaybell::ModifyDB::ModifyClient::forDomain(nullptr).dropConnection(); }

  signtest::TestTrustStore trust;  // before the daemon, which reads its clients' signatures
  dbprocess::SharedFolders folders;
  std::unique_ptr<dbprocess::Child> daemon = dbprocess::startRole("handler-daemon");
  std::unique_ptr<dbprocess::Child> client = dbprocess::startRole("handler-client");
};

TEST_F(HandlerDaemon, TheOpenRolesWriteTheAllRolesHandlerAndOthersTheirSlots) {
  EXPECT_EQ(client->ask("set-type public.plain-text e com.example.Editor 2.1"), status(0));
  EXPECT_EQ(daemon->ask("slots 0 public.plain-text"), "slots - - - - - | com.example.editor@2.1")
      << "stored lower-cased, for all roles";
  EXPECT_EQ(client->ask("set-type public.plain-text 6 com.example.viewer"), status(0));
  EXPECT_EQ(daemon->ask("slots 0 public.plain-text"),
            "slots - com.example.viewer com.example.viewer - - | com.example.editor@2.1");
  EXPECT_EQ(client->ask("client-slots 0 public.plain-text"),
            "slots - com.example.viewer com.example.viewer - - | com.example.editor@2.1")
      << "the client maps the changed store after a change";

  EXPECT_EQ(client->ask("remove-type public.plain-text 2"), status(0));
  EXPECT_EQ(daemon->ask("slots 0 public.plain-text"),
            "slots - - com.example.viewer - - | com.example.editor@2.1");
  // All roles takes the all-roles choice too.
  EXPECT_EQ(client->ask("remove-type public.plain-text ffffffff"), status(0));
  EXPECT_EQ(daemon->ask("slots 0 public.plain-text"), "slots - - - - - | -");
}

TEST_F(HandlerDaemon, SchemesHoldTheAllRolesHandlerAndComeOutWhole) {
  EXPECT_EQ(client->ask("set-scheme FTP com.example.Files 1.5"), status(0));
  EXPECT_EQ(daemon->ask("slots 7 ftp"), "slots - - - - - | com.example.files@1.5");
  EXPECT_EQ(client->ask("remove-scheme Ftp"), status(0));
  EXPECT_EQ(daemon->ask("slots 7 ftp"), "slots - - - - - | -");
}

TEST_F(HandlerDaemon, WhatTheSettersRefuseChangesNothing) {
  ASSERT_EQ(client->ask("set-type public.plain-text ffffffff com.example.editor"), status(0));
  const std::string before = daemon->ask("slots 0 public.plain-text");
  struct Case {
    const char* command;
    OSStatus status;
  } cases[] = {
      {"remove-type public.never-stored ffffffff", kQBParamErr},  // no string of it: no tag
      {"remove-type com.example.editor ffffffff", 0},             // its string exists, no preference
      {"remove-scheme never-stored", kQBDataErr},
      {"set-type - ffffffff com.example.editor", kQBParamErr},    // nil arguments
      {"set-type public.plain-text ffffffff -", kQBParamErr},
      {"set-scheme mailto -", kQBParamErr},
      {"set-scheme file com.example.files", kQBParamErr},
      // Validation after case folding.
      {"set-scheme OTPAUTH com.orvane.SystemPreferences", kQBPermissionErr},
      {"set-scheme otpauth-migration com.orvane.systempreferences", kQBPermissionErr},
      // Without the entitlement through the public setter: the daemon refuses.
      {"scheme-handler https com.example.browser", kQBPermissionErr},
  };
  for (const Case& c : cases) EXPECT_EQ(client->ask(c.command), status(c.status)) << c.command;
  EXPECT_EQ(daemon->ask("slots 0 public.plain-text"), before);
  EXPECT_EQ(daemon->ask("slots 7 otpauth"), "slots none");
  EXPECT_EQ(daemon->ask("slots 7 https"), "slots none");
  EXPECT_EQ(daemon->ask("server-set-nil public.plain-text ffffffff"), status(kQBDataErr));
  EXPECT_EQ(daemon->ask("slots 0 public.plain-text"), before) << "a nil handler changes nothing";
  EXPECT_EQ(client->ask("set-scheme otpauth com.example.authenticator"), status(0)) << "another handler is fine";
}

TEST_F(HandlerDaemon, RemovalByBundleTakesEveryChoiceOfTheBundleOnly) {
  ASSERT_EQ(client->ask("set-type public.plain-text ffffffff com.example.editor"), status(0));
  ASSERT_EQ(client->ask("set-type public.plain-text 4 com.example.other"), status(0));
  ASSERT_EQ(client->ask("set-scheme ftp com.example.Editor"), status(0));
  // Needs the entitlement even of a caller who may set each of these.
  EXPECT_EQ(client->ask("remove-bundle COM.EXAMPLE.EDITOR"), status(kQBPermissionErr));
  std::unique_ptr<dbprocess::Child> entitled =
      dbprocess::startRole("handler-client", {}, std::nullopt, clientProgram(trust, {"*", false}, 0));
  EXPECT_EQ(entitled->ask("remove-bundle COM.EXAMPLE.EDITOR"), status(0));
  EXPECT_EQ(entitled->ask("remove-bundle com.example.never-stored"), status(kQBApplicationNotFoundErr));
  EXPECT_EQ(daemon->ask("slots 0 public.plain-text"), "slots - - com.example.other - - | -");
  EXPECT_EQ(daemon->ask("slots 7 ftp"), "slots - - - - - | -");
}

// A weak binding of an extension changes the preference of the extension's
// preferred type under the content type, never of the content type itself;
// of a file, that of its type, and it deletes the file's strong binding.
TEST_F(HandlerDaemon, WeakBindingsChangeThePreferredTypeOfTheTag) {
  const std::string typeAnswer = client->ask("preferred-type public.filename-extension qbweak public.data");
  ASSERT_EQ(typeAnswer.rfind("type ", 0), 0u) << typeAnswer;
  const std::string type = typeAnswer.substr(5);
  ASSERT_NE(type, "-");
  // A dynamic type's preference is kept under its extension.
  const std::string unit = type.rfind("dyn.", 0) == 0 ? "1 qbweak" : "0 " + type;
  ASSERT_EQ(client->ask("set-type " + type + " ffffffff com.example.editor"), status(0));
  ASSERT_EQ(daemon->ask("slots " + unit), "slots - - - - - | com.example.editor");
  ASSERT_EQ(client->ask("set-type public.data ffffffff com.example.data"), status(0));
  EXPECT_EQ(client->ask("weak-ext qbweak public.data ffffffff"), status(0));
  EXPECT_EQ(daemon->ask("slots " + unit), "slots - - - - - | -");
  EXPECT_EQ(daemon->ask("slots 0 public.data"), "slots - - - - - | com.example.data") << "the content type is left";
  EXPECT_EQ(client->ask("weak-ext qbweak public.data 0"), status(kQBParamErr)) << "no roles";

  ASSERT_EQ(client->ask("set-type " + type + " ffffffff com.example.editor"), status(0));
  const fs::path file = folders.path() / "Notes.qbweak";
  const fs::path app = folders.path() / "Editor.app";
  fs::create_directories(app);
  { std::ofstream(file) << "text"; }
  ASSERT_EQ(client->ask("strong-set " + file.string() + " " + app.string()), "written")
      << "by path alone: the application is not registered";
  char value[1024];
  ASSERT_GT(::lgetxattr(file.c_str(), "user.com.orvane.Quaybell.OpenWith", value, sizeof value), 0);
  EXPECT_EQ(client->ask("weak-file " + file.string() + " ffffffff"), status(0));
  EXPECT_LT(::lgetxattr(file.c_str(), "user.com.orvane.Quaybell.OpenWith", value, sizeof value), 0)
      << "the strong binding went with it";
  EXPECT_EQ(daemon->ask("slots " + unit), "slots - - - - - | -");
}

// The default web browser, by a process entitled to change "http": "http",
// "https" and "public.html" name it; a reset gives "public.html" back to the
// built-in browser and leaves the schemes without a preference.
TEST_F(HandlerDaemon, TheDefaultWebBrowserAndItsReset) {
  std::unique_ptr<dbprocess::Child> entitled =
      dbprocess::startRole("handler-client", {}, std::nullopt, clientProgram(trust, {"*", false}, 0));
  EXPECT_EQ(entitled->ask("browser com.example.Browser 2.0"), status(0));
  for (const char* scheme : {"http", "https"})
    EXPECT_EQ(daemon->ask(std::string("slots 7 ") + scheme), "slots - - - - - | com.example.browser@2.0") << scheme;
  EXPECT_EQ(daemon->ask("slots 0 public.html"), "slots - - - - - | com.example.browser@2.0");
  EXPECT_EQ(entitled->ask("browser -"), status(0));
  for (const char* scheme : {"http", "https"})
    EXPECT_EQ(daemon->ask(std::string("slots 7 ") + scheme), "slots - - - - - | -") << scheme;
  EXPECT_EQ(daemon->ask("slots 0 public.html"), "slots - - - - - | com.orvane.voyara");
  EXPECT_EQ(client->ask("browser com.example.Other"), status(kQBPermissionErr)) << "this client may not";
  EXPECT_EQ(daemon->ask("slots 0 public.html"), "slots - - - - - | com.orvane.voyara");
}

// A call whose arguments are not of the declared classes never reaches a
// handler: its connection is closed, changes nothing, and other clients go on.
TEST_F(HandlerDaemon, AMalformedCallClosesOnlyItsConnection) {
  kr::Ref<RZDWQInterface> wrong = RZDWQInterface::interfaceWithProtocol("_QBDModifyService");
  wrong->addSelector("setHandler:version:forURLScheme:completionHandler:",
                     {RZClass::number(), RZClass::number(), RZClass::number()},
                     {{RZClass::number(), RZError::staticClass()}});
  kr::Ref<RZDWQConnection> connection = Quaybell::Database::makeServiceConnection(
      kQBConnectionTypeModifyDB, _QBDServiceDomain::defaultServiceDomain()->resolvedSessionKey(), false, wrong.get());
  ASSERT_TRUE(connection);
  kr::Ref<const RZError> failure;
  bool replied = false;
  auto number = [](int64_t value) {
    return kr::Ref<const kr::Object>::adopt(rz::object(KRNumberCreate(nullptr, kKRNumberSInt64Type, &value)));
  };
  connection->synchronousRemoteObjectProxyWithErrorHandler(
                [&](const RZError* e) { failure = kr::Ref<const RZError>(e); }, std::chrono::seconds(10))
      ->call("setHandler:version:forURLScheme:completionHandler:", {number(1), number(2), number(3)},
             [&](RZDWQArguments) { replied = true; });
  EXPECT_FALSE(replied);
  EXPECT_TRUE(failure) << "the connection was closed";
  connection->invalidate();
  EXPECT_EQ(client->ask("set-scheme ftp com.example.files"), status(0)) << "another client is served";
  EXPECT_EQ(daemon->ask("slots 7 ftp"), "slots - - - - - | com.example.files");
}

// The daemon makes "QBHandlers" durable before it replies, by an append to
// the secure preferences' journal (the file itself is not rewritten for the
// reply): killed at once, the next daemon loads the choice again from the
// file and its journal. Persistent preferences are kept only for ordinary
// users, so both processes run as one (nobody under root).
TEST(HandlerDaemonDurability, AChoiceSurvivesTheDaemonsDeathRightAfterTheReply) {
  settingsprocess::Folders folders;
  QB_SKIP_UNLESS_SETTINGS_PROCESSES_CAN_RUN(folders);
  std::unique_ptr<dbprocess::Child> daemon = settingsprocess::start("handler-daemon", folders);
  std::unique_ptr<dbprocess::Child> client = settingsprocess::start("handler-client", folders);
  const fs::path secure = folders.preferencesFolder() / "com.orvane.quaybell.secure.plist";
  const auto fileState = [&secure] {
    std::ifstream in(secure, std::ios::binary);
    return in ? std::string(std::istreambuf_iterator<char>(in), {}) : std::string("(none)");
  };
  const std::string fileBefore = fileState();
  ASSERT_EQ(client->ask("set-type public.plain-text ffffffff com.example.kept 3.0"), status(0));
  ASSERT_EQ(client->ask("set-scheme ftp com.example.files"), status(0));
  EXPECT_EQ(fileState(), fileBefore) << "the replies did not wait for a rewrite of the file";
  EXPECT_TRUE(fs::exists(secure.string() + ".journal"));
  daemon->kill();  // SIGKILL: no save of the store file runs
  daemon = settingsprocess::start("handler-daemon", folders);
  EXPECT_EQ(daemon->ask("slots 0 public.plain-text"), "slots - - - - - | com.example.kept@3.0");
  EXPECT_EQ(daemon->ask("slots 7 ftp"), "slots - - - - - | com.example.files");

  ASSERT_EQ(client->ask("remove-scheme ftp"), status(0));
  daemon->kill();
  daemon = settingsprocess::start("handler-daemon", folders);
  EXPECT_EQ(daemon->ask("slots 7 ftp"), "slots none") << "a removal is as durable";
  EXPECT_EQ(daemon->ask("slots 0 public.plain-text"), "slots - - - - - | com.example.kept@3.0");
}

// ---- Default-application categories ------------------------------------------

// With categories on, a plain client's change of "mailto" (the mail client's
// one claim, open to it) sets the category with every claim, and the choice
// survives the daemon's death; the web browser's claims it may not change,
// and its refusal stores nothing. The start-up's migration makes the
// browser's category preference from an existing "https" handler once: a
// second run finds nothing to do and saves nothing, and the preference too
// survives a restart.
TEST(DefaultAppCategoriesDaemon, CategoryChoicesAndTheMigrationAreStoredOnceAndKept) {
  settingsprocess::Folders folders;
  QB_SKIP_UNLESS_SETTINGS_PROCESSES_CAN_RUN(folders);
  const std::vector<std::string> flag = {"QB_FEATURE_FLAGS=Quaybell/newDefaultApps2024"};
  std::unique_ptr<dbprocess::Child> daemon = settingsprocess::start("handler-daemon", folders, flag);
  std::unique_ptr<dbprocess::Child> client = settingsprocess::start("handler-client", folders, flag);
  ASSERT_EQ(client->ask("set-scheme mailto com.example.Mail 2.0"), status(0));
  EXPECT_EQ(client->ask("set-scheme https com.example.browser"), status(kRefused));
  EXPECT_EQ(daemon->ask("slots 7 https"), "slots none") << "a refused change stores nothing";
  EXPECT_EQ(daemon->ask("slots 0 com.orvane.default-app.web-browser"), "slots none");

  ASSERT_EQ(daemon->ask("seed-scheme https com.example.Browser"), status(0));
  EXPECT_EQ(daemon->ask("migrate"), "migrated changes YES");
  EXPECT_EQ(daemon->ask("slots 0 com.orvane.default-app.web-browser"), "slots - - - - - | com.example.browser");
  EXPECT_EQ(daemon->ask("migrate"), "migrated changes NO") << "every category has its preference now";

  daemon->kill();  // SIGKILL: only what was saved before is there
  daemon = settingsprocess::start("handler-daemon", folders, flag);
  for (const char* slot : {"0 com.orvane.default-app.mail-client", "7 mailto"})
    EXPECT_EQ(daemon->ask(std::string("slots ") + slot), "slots - - - - - | com.example.mail@2.0") << slot;
  EXPECT_EQ(daemon->ask("slots 0 com.orvane.default-app.web-browser"), "slots - - - - - | com.example.browser")
      << "the migration saved its preference";
  EXPECT_EQ(daemon->ask("migrate"), "migrated changes NO");
}

// Removing a category checks every preference it takes away first: with the
// store holding no "http" at all, the removal is refused and the category's
// type and "https" keep their handlers; once every claim is known it takes
// them all.
TEST(DefaultAppCategoriesDaemon, ARefusedRemovalChangesNothing) {
  dbprocess::SharedFolders folders;
  std::unique_ptr<dbprocess::Child> daemon =
      dbprocess::startRole("handler-daemon", {"QB_FEATURE_FLAGS=Quaybell/newDefaultApps2024"});
  ASSERT_EQ(daemon->ask("seed com.orvane.default-app.web-browser com.example.browser"), status(0));
  ASSERT_EQ(daemon->ask("seed-scheme https com.example.browser"), status(0));
  ASSERT_EQ(daemon->ask("slots 7 http"), "slots none");
  EXPECT_EQ(daemon->ask("remove-category 1"), status(kQBDataErr)) << "no \"http\" in the store";
  EXPECT_EQ(daemon->ask("slots 0 com.orvane.default-app.web-browser"), "slots - - - - - | com.example.browser");
  EXPECT_EQ(daemon->ask("slots 7 https"), "slots - - - - - | com.example.browser");

  ASSERT_EQ(daemon->ask("seed-scheme http com.example.browser"), status(0));
  ASSERT_EQ(daemon->ask("seed public.html com.example.browser"), status(0));
  EXPECT_EQ(daemon->ask("remove-category 1"), status(0));
  for (const char* slot : {"0 com.orvane.default-app.web-browser", "7 https", "7 http", "0 public.html"})
    EXPECT_EQ(daemon->ask(std::string("slots ") + slot), "slots - - - - - | -") << slot;
}

// Setting a category checks every preference it writes first: with
// "public.html" (the browser's secondary claim, written last) bound to a claim
// the user may not override, the setting is refused and none of the four
// preferences changes, not even those the walk would have written before it;
// the mail client, which does not touch that type, is still set.
TEST(DefaultAppCategoriesDaemon, ARefusedSettingChangesNothing) {
  dbprocess::SharedFolders folders;
  std::unique_ptr<dbprocess::Child> daemon =
      dbprocess::startRole("handler-daemon", {"QB_FEATURE_FLAGS=Quaybell/newDefaultApps2024"});
  const char* const browserSlots[] = {"0 com.orvane.default-app.web-browser", "7 https", "7 http", "0 public.html"};
  ASSERT_EQ(daemon->ask("set-category 1 com.example.Old"), status(0));
  std::vector<std::string> before;
  for (const char* slot : browserSlots) before.push_back(daemon->ask(std::string("slots ") + slot));
  ASSERT_EQ(before[3], "slots - - - - - | com.example.old") << "the setting reached the secondary claim";

  ASSERT_EQ(daemon->ask("unoverridable public.html"), "declared");
  EXPECT_EQ(daemon->ask("set-category 1 com.example.New"), status(kQBPermissionErr));
  for (size_t i = 0; i < std::size(browserSlots); ++i)
    EXPECT_EQ(daemon->ask(std::string("slots ") + browserSlots[i]), before[i]) << browserSlots[i];

  EXPECT_EQ(daemon->ask("set-category 2 com.example.Mail"), status(0));
  EXPECT_EQ(daemon->ask("slots 7 mailto"), "slots - - - - - | com.example.mail");
}

// ---- The UI agent --------------------------------------------------------------

dwq_connection_t gAgent = nullptr;

class UIAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    Quaybell::AgentServices fakes;
    fakes._QBAgentGetConnection = [] { return gAgent; };
    hooks = std::make_unique<qbtest::ScopedHooks<Quaybell::AgentServices>>(fakes);
  }
  void TearDown() override {
    hooks.reset();
    if (gAgent) {
      dwq_connection_cancel(gAgent);
      dwq_release(gAgent);
    }
    gAgent = nullptr;
  }
  // Starts the fake agent with its environment and connects to it.
  std::unique_ptr<dbprocess::Child> startAgent(std::vector<std::string> env) {
    env.push_back("QBTEST_AGENT_SERVICE=com.example.test.uiagent");
    std::unique_ptr<dbprocess::Child> agent = dbprocess::startRole("fake-agent", env);
    gAgent = dwq_connection_create_mach_service("com.example.test.uiagent", dispatch::Queue(), 0);
    dwq_connection_set_event_handler(gAgent, [](dwq_object_t) {});
    dwq_connection_activate(gAgent);
    return agent;
  }

  dbprocess::SharedFolders folders;
  std::unique_ptr<qbtest::ScopedHooks<Quaybell::AgentServices>> hooks;
};

TEST_F(UIAgent, HttpWithoutTheEntitlementGoesToTheAgent) {
  // The real agent, whose policy refuses every change of a scheme's handler.
  sessiontest::AgentProcess agent(folders.path() / "services",
                                  "<dict><key>SchemeHandlerChangeStatus</key><integer>-128</integer></dict>");
  gAgent = dwq_connection_create_mach_service("com.orvane.stratabase.quarantine-resolver", dispatch::Queue(), 0);
  dwq_connection_set_event_handler(gAgent, [](dwq_object_t) {});
  dwq_connection_activate(gAgent);
  const std::string peer = "cmd=8 peer=" + std::to_string(::getpid());
  EXPECT_EQ(_QBSetSchemeHandler(KRSTR("HTTP"), KRSTR("com.example.Browser"), true, _QBMakeVersionNumber(2, 1, 0)), -128)
      << "the agent's status is the result";
  std::optional<std::string> asked = agent.waitForQuestion("cmd=8 ");
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->rfind(peer + " bundleidentifier=\"com.example.Browser\" bundleversion=", 0), 0u) << *asked;
  EXPECT_NE(asked->find(" remove=false scheme=\"HTTP\" waitUntilDone=true"), std::string::npos) << *asked;
  EXPECT_EQ(QBSetDefaultHandlerForURLScheme(KRSTR("http"), KRSTR("com.example.Browser")), -128);
  ASSERT_TRUE(qbtest::waitUntil([&] { return agent.count("cmd=8 ") >= 2; }));
  ASSERT_EQ(agent.count("cmd=8 "), 2u);
  EXPECT_EQ(agent.questions().back(), peer + " bundleidentifier=\"com.example.Browser\" remove=false scheme=\"http\"")
      << "no version, and no wait asked";
  EXPECT_EQ(_QBSetSchemeHandler(KRSTR("http"), nullptr, false, _kQBVersionNumberNull), kQBParamErr);
  // A later request's question comes after anything the refused one sent.
  EXPECT_EQ(QBSetDefaultHandlerForURLScheme(KRSTR("http"), KRSTR("com.example.Browser")), -128);
  ASSERT_TRUE(qbtest::waitUntil([&] { return agent.count("cmd=8 ") >= 3; }));
  EXPECT_EQ(agent.count("cmd=8 "), 3u) << "nothing sent without a handler";
  EXPECT_EQ(agent.questions().back(), peer + " bundleidentifier=\"com.example.Browser\" remove=false scheme=\"http\"");
}

TEST_F(UIAgent, NoAgentOrNoAnswerIsACommunicationError) {
  EXPECT_EQ(_QBSetSchemeHandler(KRSTR("http"), KRSTR("com.example.Browser"), true, _kQBVersionNumberNull),
            kQBServerCommunicationError)
      << "no agent";
  std::unique_ptr<dbprocess::Child> agent = startAgent({"QBTEST_AGENT_SILENT=1"});
  EXPECT_EQ(_QBSetSchemeHandler(KRSTR("http"), KRSTR("com.example.Browser"), true, _kQBVersionNumberNull),
            kQBServerCommunicationError)
      << "the agent closed without a reply";
  EXPECT_TRUE(agent->waitFor("request"));
}

TEST(UIAgentContract, WithoutSessionsThereIsNoAgent) {
  EXPECT_EQ(Quaybell::agentServices()._QBAgentGetConnection(), nullptr);
}

}  // namespace
