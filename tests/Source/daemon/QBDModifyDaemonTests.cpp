// The modify service's access rules and requests, carried out by a
// daemon-role process for client processes (ModifyDaemonRoles.cpp; signed
// copies of this program carry the entitlements): the register/unregister
// rule as one table; who may reset, collect, save and update records, as one
// table of callers and requests; the record update's pending save token; and
// qbtool's commands through the daemon.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "Kelvane/KRArray.h"
#include "Platform/Security/SigningTestSupport.h"
#include "Platform/TestSupport.h"
#include "Support/OtherUser.h"
#include "Support/ToolOutput.h"
#include "Quaybell/registration/QBRegistrationInfo.h"
#include "QbdProcess.h"
#include "Source/database/DaemonProcessSupport.h"
#include "daemon/QBDInstallationRequests.h"
#include "daemon/QBDMaintenanceRequests.h"
#include "Source/tables/ScopedHooks.h"
#include "registration/QBRegistrationAccess.h"
#include "registration/QBRegistrationSecurityServices.h"
#include "registration/QBRegistrationRequests.h"

namespace {

namespace fs = std::filesystem;
using kr::Ref;
using Quaybell::Registration::PeerFacts;

// ---- The register/unregister rule ---------------------------------------------------

TEST(ModifyAccessRule, RegisterAndUnregisterAsOneTable) {
  // Both bundles have the same name and differ only in their parent folder. QB_ROOT points at the
  // temporary folder, so its "Applications" counts as an always-trusted place and its "Downloads"
  // does not. That difference alone decides the sandboxed rows with the trusted bit: allowed in
  // the first, refused in the second.
  testsupport::TempDir root;
  fs::create_directories(root.path() / "Applications" / "Mail.app");
  fs::create_directories(root.path() / "Downloads" / "Mail.app");
  testsupport::ScopedEnv platformRoot("QB_ROOT", root.path().c_str());
  const auto urlOf = [](const fs::path& path) {
    return kr::adopt(KRURLCreateWithFileSystemPath(nullptr, kr::makeString(path.string()).get(), kKRURLPOSIXPathStyle, true));
  };
  Ref<KRURLRef> trustedPlace = urlOf(root.path() / "Applications" / "Mail.app");
  Ref<KRURLRef> elsewhere = urlOf(root.path() / "Downloads" / "Mail.app");
  constexpr uint32_t kTrusted = kQBRegisterTrusted, kInstall = kQBRegisterInstallation;
  // kNoURL is handed to the rule as a null URL. The value is also printed in the trace of a
  // failing row, where 0 is no URL, 1 the trusted place and 2 the other one.
  enum Where { kNoURL, kTrustedPlace, kElsewhere };
  // Facts that a row leaves out keep the defaults of PeerFacts, so a row names just what sets its
  // peer apart. Options are judged together: the trusted entitlement admits kTrusted elsewhere,
  // but kTrusted | kInstall is refused because the install right is still missing. An app
  // container is refused even with every right, no options and a trusted place.
  struct Row {
    const char* peer;
    PeerFacts facts;
    uint32_t options;
    Where where;
    bool allowed;
  } rows[] = {
      {"plain", {}, 0, kNoURL, true},
      {"plain", {}, kTrusted, kElsewhere, true},
      {"plain", {}, kTrusted, kNoURL, true},
      {"plain, per-user instance or no install right", {}, kInstall, kElsewhere, false},
      {"install right (system instance)", {.mayRegisterInstallations = true}, kInstall, kElsewhere, true},
      {"app container", {.sandboxed = true, .hasAppContainer = true}, 0, kNoURL, false},
      {"app container with every right",
       {.sandboxed = true, .hasAppContainer = true, .mayRegisterTrusted = true, .mayRegisterInstallations = true},
       0, kTrustedPlace, false},
      {"sandboxed", {.sandboxed = true}, 0, kElsewhere, true},
      {"sandboxed", {.sandboxed = true}, kTrusted, kTrustedPlace, true},
      {"sandboxed", {.sandboxed = true}, kTrusted, kElsewhere, false},
      {"sandboxed", {.sandboxed = true}, kTrusted, kNoURL, false},
      {"sandboxed, trusted entitlement", {.sandboxed = true, .mayRegisterTrusted = true}, kTrusted, kElsewhere, true},
      {"sandboxed, trusted entitlement", {.sandboxed = true, .mayRegisterTrusted = true}, kTrusted | kInstall,
       kElsewhere, false},
  };
  for (const Row& row : rows) {
    KRURLRef url = row.where == kNoURL ? nullptr : row.where == kTrustedPlace ? trustedPlace.get() : elsewhere.get();
    SCOPED_TRACE(std::string(row.peer) + ", options " + std::to_string(row.options) + ", place " +
                 std::to_string(row.where));
    // The rule answers null for "allowed" and a text for a refusal. The table compares just
    // whether there is a refusal; the text is printed when a row fails, so changing its wording
    // breaks no row.
    const char* refusal = Quaybell::Registration::accessRefusal(row.facts, url, row.options);
    EXPECT_EQ(refusal == nullptr, row.allowed) << (refusal ? refusal : "allowed");
  }
  // The daemon's own decision on the trusted bit: the entitlement or an
  // always-trusted place keep it; elsewhere only an item without a
  // quarantine record does.
  struct Keep {
    bool entitled;
    Where where;
    // What the fake quarantine lookup below reports for the item. A row without a URL loses the
    // bit even with false here, so a missing quarantine record helps only an item that has a
    // place.
    bool quarantined;
    bool keeps;
  } keeps[] = {
      {true, kElsewhere, true, true},    {false, kTrustedPlace, true, true}, {false, kElsewhere, false, true},
      {false, kElsewhere, true, false},  {false, kNoURL, false, false},
  };
  for (const Keep& k : keeps) {
    SCOPED_TRACE(std::string(k.entitled ? "entitled" : "unentitled") + ", place " + std::to_string(k.where) +
                 (k.quarantined ? ", quarantined" : ""));
    // The hook below is a lambda without captures, so the row's value has to reach it through
    // static storage. A static is initialized only once, which is why the value is assigned in a
    // statement of its own on every turn; an initializer would keep the first row's value for the
    // whole table.
    static bool quarantined;
    quarantined = k.quarantined;
    Quaybell::RegistrationSecurityServices fakes;
    // The lookup succeeds for whatever node it is asked about and leaves the properties argument
    // untouched, so the flag is all that varies between rows.
    fakes._QBCopyNodeQuarantineProperties = [](const FSNode*, Boolean* out, kr::Ref<KRDictionaryRef>*) -> OSStatus {
      *out = quarantined;
      return 0;
    };
    // Lives until the end of this turn, so the decision below is taken while the fake is in place.
    // It has to come after the hook is assigned and before keepsTrustedBit is called.
    qbtest::ScopedHooks<Quaybell::RegistrationSecurityServices> scoped(fakes);
    KRURLRef url = k.where == kNoURL ? nullptr : k.where == kTrustedPlace ? trustedPlace.get() : elsewhere.get();
    EXPECT_EQ(Quaybell::Registration::keepsTrustedBit({.mayRegisterTrusted = k.entitled}, url), k.keeps);
  }
}

// ---- Client programs with entitlements ------------------------------------------------

// A signed copy of this program with the entitlements (name, value: "true",
// or an array of the parts of a text with ",").
std::string clientProgram(const signtest::TestTrustStore& trust,
                          const std::vector<std::pair<std::string, std::string>>& entitlements, int index) {
  // A caller without entitlements needs no bundle of its own: the running program is started again
  // as it is, and the index is not used.
  if (entitlements.empty()) return "/proc/self/exe";
  Ref<KRMutableDictionaryRef> dictionary = kr::adopt(
      KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  for (const auto& [name, text] : entitlements) {
    // Only the exact text "true" becomes a boolean. Any other text becomes an array, even without
    // a comma: "InstallForQuaybell" gives an array of one string.
    if (text == "true") {
      KRDictionarySetValue(dictionary.get(), kr::makeString(name).get(), kKRBooleanTrue);
      continue;
    }
    Ref<KRMutableArrayRef> array = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
    size_t start = 0;
    // Each turn appends the part in front of a comma, and the statement after the loop appends
    // what follows the last one. For "UpdateMelodeckMetadataForQuaybell,InstallForQuaybell" the
    // comma is found at 33, start becomes 34, the next search finds none, and the rest from 34 on
    // is the second element.
    for (size_t comma; (comma = text.find(',', start)) != std::string::npos; start = comma + 1)
      KRArrayAppendValue(array.get(), kr::makeString(text.substr(start, comma - start)).get());
    KRArrayAppendValue(array.get(), kr::makeString(text.substr(start)).get());
    KRDictionarySetValue(dictionary.get(), kr::makeString(name).get(), array.get());
  }
  // The index keeps the bundles of one trust store apart, in name and in identifier. Two entitled
  // clients of the same test must therefore get different numbers.
  const std::string name = "ModifyCaller" + std::to_string(index);
  // The link is resolved first, so that the bundle is made from the real path of the running
  // program and not from a name that means something else in each process.
  const fs::path bundle =
      signtest::makeBundle(trust.dir.path(), name, "com.example." + name, fs::read_symlink("/proc/self/exe"));
  // An ASSERT cannot be used in a function that returns a value. A failed signing is recorded and
  // the path is still returned, so the test goes on with a client that may lack its entitlements,
  // and later mismatches can follow from this one.
  EXPECT_EQ(signtest::sign(bundle, trust.trusted.privateKeyPEM, "ABCDE12345", dictionary.get()), 0);
  return signtest::bundleExecutable(bundle).string();
}

// The client's program lies inside the trust store's folder, so the store is declared before the
// client in each test and outlives it. The nullopt stands where other tests pass the ID of another
// user.
std::unique_ptr<dbprocess::Child> startClient(const signtest::TestTrustStore& trust,
                                              const std::vector<std::pair<std::string, std::string>>& entitlements,
                                              int index) {
  return dbprocess::startRole("modify-client", {}, std::nullopt, clientProgram(trust, entitlements, index));
}

// Must stay above kRequests, which is built from it: namespace-scope objects of one file are
// initialized in the order of their definitions. Being a std::string, it also lets "call " +
// kUpdate join two texts.
const std::string kUpdate = Quaybell::Installation::kUpdateRecordForApp;

// The requests of the entitlement table, as client commands.
const std::string kRequests[] = {
    std::string("call ") + Quaybell::Maintenance::kGarbageCollectDatabase,
    std::string("call ") + Quaybell::Maintenance::kForceSaveForTesting,
    std::string("call ") + Quaybell::Installation::kPerformPostUninstallationUnregistration + " com.example.x - 1 -",
    std::string("call ") + Quaybell::Installation::kPerformShimmedInstall + " url:/tmp dict:k",
    "call " + kUpdate + " com.example.none dict:itemName - 0 uuid 0",
    "call " + kUpdate + " com.example.none - dict:QBInstallType 0 uuid 0",
    "call " + kUpdate + " com.example.none baddict - 0 uuid 0",
    "call " + kUpdate + " - - - 0 uuid 0",
    std::string("call ") + Quaybell::Maintenance::kResetServerStore,
};

// Serves twice: as the entitlement a client is signed with, and as the text the daemon gives when
// it refuses a collection to a caller without it.
constexpr const char* kGC = "com.orvane.private.stratabase.canforcedatabasegc";
// The answer that shows the access check was passed. No test record is named com.example.none, so
// a caller who may write the metadata gets as far as the lookup and fails there, while others are
// stopped with -54.
constexpr const char* kNotFound = "status -10814 -";
// Expected in every row, with or without entitlements, for the update with a bad dictionary and
// for the one without identifier and metadata. The metadata is thus judged before the caller's
// rights.
constexpr const char* kBadMetadata = "status -50 invalid metadata, cannot update bundle record";

TEST(ModifyDaemonEntitlements, WhoMayMaintainAndUpdateRecords) {
  signtest::TestTrustStore trust;
  dbprocess::SharedFolders folders;
  // One daemon serves all rows, so what a granted request changes stays for the rows after it. The
  // store reset is the last request and is granted only in the last row, so nothing in this table
  // runs after a successful reset.
  std::unique_ptr<dbprocess::Child> daemon = dbprocess::startRole("modify-daemon");
  struct Row {
    std::vector<std::pair<std::string, std::string>> entitlements;
    // Matched to kRequests by position. A request added there needs a text at the same place in
    // every row, or the loop below reads past the end of this vector.
    std::vector<std::string> expected;  // one per request
  } rows[] = {
      {{},
       {std::string("status -54 ") + kGC, "status -54 -", "status -54 -", "status -4 -",
        "status -54 UpdateMelodeckMetadataForQuaybell", "status -54 UpdatePlaceholderMetadata", kBadMetadata,
        kBadMetadata, "status -54 -"}},
      {{{kGC, "true"}},
       {"status 0 -", "status -54 -", "status -54 -", "status -4 -", "status -54 UpdateMelodeckMetadataForQuaybell",
        "status -54 UpdatePlaceholderMetadata", kBadMetadata, kBadMetadata, "status -54 -"}},
      {{{"com.orvane.private.stratabase.can-force-database-save-for-testing", "true"}},
       {std::string("status -54 ") + kGC, "status 0 -", "status -54 -", "status -4 -",
        "status -54 UpdateMelodeckMetadataForQuaybell", "status -54 UpdatePlaceholderMetadata", kBadMetadata,
        kBadMetadata, "status -54 -"}},
      // The embedded registration operations admit every metadata and the
      // forced save, but not the others' entitlements.
      {{{"com.orvane.private.stratabase.qbaw", "true"}},
       {std::string("status -54 ") + kGC, "status 0 -", "status -4 not supported on this platform", "status -4 -",
        kNotFound, kNotFound, kBadMetadata, kBadMetadata, "status -54 -"}},
      {{{"com.orvane.private.deployra.allowedSPI", "UpdateMelodeckMetadataForQuaybell,InstallForQuaybell"}},
       {std::string("status -54 ") + kGC, "status -54 -", "status -54 -", "status -4 -", kNotFound,
        "status -54 UpdatePlaceholderMetadata", kBadMetadata, kBadMetadata, "status -54 -"}},
      {{{"com.orvane.private.stratabase.canresetserverstore", "true"}},
       {std::string("status -54 ") + kGC, "status -54 -", "status -54 -", "status -4 -",
        "status -54 UpdateMelodeckMetadataForQuaybell", "status -54 UpdatePlaceholderMetadata", kBadMetadata,
        kBadMetadata, "status 0 -"}},
  };
  int index = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.entitlements.empty() ? std::string("no entitlement") : row.entitlements.front().first);
    // Each row gets a client process of its own, because the entitlements belong to the signed
    // program and cannot change while it runs. Counting up the index keeps the rows' bundles
    // apart.
    std::unique_ptr<dbprocess::Child> client = startClient(trust, row.entitlements, index++);
    for (size_t r = 0; r < std::size(kRequests); ++r) EXPECT_EQ(client->ask(kRequests[r]), row.expected[r]) << kRequests[r];
  }
}

// Arguments the Parts name are checked before anything is changed, with
// their texts; the unchecked requests are served to the system's users.
TEST(ModifyDaemonRequests, BadArgumentsAreRefusedWithTheirTexts) {
  // Declared first and therefore destroyed last, after the client and the daemon that work in
  // these folders. The other tests keep the same order.
  dbprocess::SharedFolders folders;
  std::unique_ptr<dbprocess::Child> daemon = dbprocess::startRole("modify-daemon");
  std::unique_ptr<dbprocess::Child> client = dbprocess::startRole("modify-client");
  using namespace Quaybell::Registration;
  // The client has no entitlements, so -50 with a text shows that the argument was at fault and
  // not the caller. The two extension point registrations fail with the same text for different
  // reasons: one has an identifier and a bad dictionary, the other a dictionary but no identifier.
  // Marking the database as seeded is the one row that succeeds, and the rows after it are still
  // served.
  const std::pair<std::string, std::string> cases[] = {
      {std::string("call ") + kUnregisterBundleUnit + " 0 0", "status -50 invalid bundleInit for unregistering"},
      {std::string("call ") + kUpdateContainerUnit + " 0", "status -50 invalid container Unit"},
      {std::string("call ") + kRegisterExtensionPoint + " com.example.point 1 - baddict",
       "status -50 invalid extensionPoint SDK dictionary"},
      {std::string("call ") + kRegisterExtensionPoint + " - 1 - dict:k", "status -50 invalid extensionPoint SDK dictionary"},
      {std::string("call ") + kUnregisterExtensionPoint + " - 1 - 0", "status -50 invalid extensionPoint identifier"},
      {std::string("call registerContainerURL:completionHandler: web:https://example.invalid/x"),
       "status -50 invalid containerURL"},
      {std::string("call ") + kSetDatabaseIsSeeded + " 1", "status 0 -"},
      {"call removeHandlerForContentType:roles:completionHandler: - 1", "status -50 contentType"},
      {"call removeHandlerForURLScheme:completionHandler: -", "status -50 scheme"},
      {"call removeAllHandlerPrefsForBundleID:completionHandler: -", "status -50 bundleID"},
      {"call setHandler:version:forURLScheme:completionHandler: - - mailto", "status -50 bad inputs"},
  };
  for (const auto& [command, expected] : cases) EXPECT_EQ(client->ask(command), expected) << command;
}

// The install bit and the requests without a check of their own by
// instance: the system instance (root's daemon) takes the install bit only
// from a peer whose allowed install calls name "InstallForQuaybell", and the
// unchecked requests only from the system's users; a per-user instance
// refuses the install bit to everyone and serves its own user.
TEST(ModifyDaemonInstances, TheInstallBitAndUncheckedRequestsByInstance) {
  if (::geteuid() != 0) GTEST_SKIP() << "the system instance runs as root";
  // Later steps start this same program as user 65534. If that user may not execute it, those
  // starts fail for reasons that have nothing to do with the access rule.
  QB_SKIP_UNLESS_USER_CAN_RUN_THIS_PROGRAM(65534);
  signtest::TestTrustStore trust;
  dbprocess::SharedFolders folders;
  // Opens each folder from the shared one upwards, so that user 65534 can pass through. For
  // /tmp/a/b that is /tmp/a/b and /tmp/a; the walk stops at the temporary directory and leaves its
  // mode alone. If that directory is not among the parents, the loop ends at the root, which is
  // its own parent.
  for (fs::path p = folders.path(); p != p.parent_path(); p = p.parent_path())
    if (p == fs::temp_directory_path()) break;
    else ::chmod(p.c_str(), 0755);
  // Checked after the modes were changed, since it is the result of that change which counts. A
  // parent that still shuts the user out skips the test.
  QB_SKIP_UNLESS_USER_CAN_REACH(65534, (folders.path() / "services").string());
  const std::string hello = std::string(QB_SOURCE_DIR) + "/examples/Hello.app";
  const std::string seeded = std::string("call ") + Quaybell::Registration::kSetDatabaseIsSeeded + " 1";
  {
    // This block holds root's instance. Its end destroys the daemon and the clients before the
    // folders change their owner and the second daemon starts on them.
    std::unique_ptr<dbprocess::Child> daemon = dbprocess::startRole("modify-daemon");
    std::unique_ptr<dbprocess::Child> plain = dbprocess::startRole("modify-client");
    EXPECT_EQ(plain->ask("register " + hello + " 10"), "status -10819");
    EXPECT_EQ(plain->ask(seeded), "status 0 -");
    std::unique_ptr<dbprocess::Child> installer =
        startClient(trust, {{"com.orvane.private.deployra.allowedSPI", "InstallForQuaybell"}}, 0);
    // The same command that the plain client was refused with -10819. Only the entitlement of the
    // caller differs, so the success is due to it.
    EXPECT_EQ(installer->ask("register " + hello + " 10"), "status 0");
    std::unique_ptr<dbprocess::Child> otherUser = dbprocess::startRole("modify-client", {}, uid_t(65534));
    // Refused before it is served: by the service's folder, or by the rule.
    const std::string refused = otherUser->ask(seeded);
    // Two outcomes count as a refusal. The second is compared by its beginning, as rfind with
    // position 0 matches only at the start, so any text may follow -10822.
    EXPECT_TRUE(refused == "status -54 -" || refused.rfind("status -10822 ", 0) == 0) << refused;
  }
  std::error_code ignored;
  // The second daemon runs as user 65534 and has to work with the files root's daemon left behind.
  // The iterator visits what lies below the folder but not the folder itself, hence the separate
  // chown after the loop. With the error code, a folder that cannot be opened gives an empty range
  // and no exception.
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folders.path(), ignored))
    (void)::chown(entry.path().c_str(), 65534, 65534);
  (void)::chown(folders.path().c_str(), 65534, 65534);
  std::unique_ptr<dbprocess::Child> daemon = dbprocess::startRole("modify-daemon", {}, uid_t(65534));
  std::unique_ptr<dbprocess::Child> client = dbprocess::startRole("modify-client", {}, uid_t(65534));
  // The request that user 65534 was refused by root's daemon is served here, as daemon and client
  // now belong to the same user.
  EXPECT_EQ(client->ask(seeded), "status 0 -");
  EXPECT_EQ(client->ask("register " + hello + " 10"), "status -10819");
}

// While the daemon seeds, requests wait without a time limit and then run in
// the order the connection delivered them.
TEST(ModifyDaemonRequests, RequestsWaitForSeedingToEnd) {
  dbprocess::SharedFolders folders;
  std::unique_ptr<dbprocess::Child> daemon = dbprocess::startRole("modify-daemon");
  std::unique_ptr<dbprocess::Child> client = dbprocess::startRole("modify-client");
  // An ASSERT, because the silence checked below proves nothing unless the daemon is really
  // holding its seeding.
  ASSERT_EQ(daemon->ask("seed-hold"), "holding");
  // Sent without waiting for the answer; ask would not return while the daemon holds the request
  // back.
  client->send("call removeHandlerForURLScheme:completionHandler: -");
  EXPECT_FALSE(client->readLine(std::chrono::milliseconds(500))) << "served while seeding";
  ASSERT_EQ(daemon->ask("seed-release"), "released");
  // The answer that the plain request gets in the table of bad arguments. Even a request that is
  // bound to be refused waits, so the wait comes before the argument check.
  EXPECT_EQ(client->readLine(), "status -50 scheme");
}

// ---- The pending save token --------------------------------------------------------------

TEST(ModifyDaemonRecordUpdate, TheTokenAnswersAfterTheSaveAndWhenItIsAbandoned) {
  signtest::TestTrustStore trust;
  dbprocess::SharedFolders folders;
  std::unique_ptr<dbprocess::Child> daemon = dbprocess::startRole("modify-daemon");
  // Placeholder metadata updates the placeholder: the application has one.
  ASSERT_EQ(daemon->ask("updatable-app placeholder").rfind("done ", 0), 0u);
  std::unique_ptr<dbprocess::Child> client =
      startClient(trust, {{"com.orvane.private.stratabase.can-register-install-results", "true"}}, 0);
  // The last argument says whether a token is wanted. With 0 the update succeeds and the reply
  // carries none, so the token is no sign of success by itself.
  EXPECT_EQ(client->ask("update com.example.Viewer store 0"), "status 0 token 0") << "no token asked for";

  ASSERT_EQ(client->ask("update com.example.Viewer both 1"), "status 0 token 1");
  // Sent and not asked, so that the test can look for an answer before the save, find none, and
  // then collect it after "save-now".
  client->send("wait-token");
  EXPECT_FALSE(client->readLine(std::chrono::milliseconds(300))) << "the token answers only once the save ran";
  ASSERT_EQ(daemon->ask("save-now"), "saved");
  EXPECT_EQ(client->readLine(), "token 1 0");

  // The first token has been answered, so a new update is needed to have a save pending. This one
  // never runs: the database is replaced before any "save-now", and the token answers 0 with error
  // 89 instead of staying silent.
  ASSERT_EQ(client->ask("update com.example.Viewer placeholder 1"), "status 0 token 1");
  ASSERT_EQ(daemon->ask("replace-db"), "replaced");
  EXPECT_EQ(client->ask("wait-token"), "token 0 89") << "an abandoned save is cancelled, never a success";
}

// With the dissemination service running, an installation, the removal of
// a bundle with an app container and a record update are reported before
// the reply, which is a success even though every report failed.
TEST(ModifyDaemonDissemination, ChangesAreReportedBeforeTheReply) {
  signtest::TestTrustStore trust;
  dbprocess::SharedFolders folders;
  // The variable is given to the daemon alone; the clients need nothing for the reports.
  std::unique_ptr<dbprocess::Child> daemon = dbprocess::startRole("modify-daemon", {"QBTEST_DISSEMINATION=1"});
  const std::string hello = std::string(QB_SOURCE_DIR) + "/examples/Hello.app";
  // Run by another user, the test leaves out the installation and its report, and the rest still
  // holds, as no later line depends on it.
  if (::geteuid() == 0) {  // the install bit needs the system instance
    std::unique_ptr<dbprocess::Child> installer =
        startClient(trust, {{"com.orvane.private.deployra.allowedSPI", "InstallForQuaybell"}}, 0);
    EXPECT_EQ(installer->ask("register " + hello + " 10"), "status 0");
    // Read at once, so that the line is not still waiting when the daemon is asked its next
    // question.
    EXPECT_EQ(daemon->readLine(), "noted installed com.example.hello");
  }
  std::unique_ptr<dbprocess::Child> plain = dbprocess::startRole("modify-client");
  EXPECT_EQ(plain->ask("register " + hello + " 0"), "status 0");
  // Also a check on the registration above: a report of it would stand in front of this answer,
  // which then would not begin with "done ".
  const std::string done = daemon->ask("updatable-app");
  ASSERT_EQ(done.rfind("done ", 0), 0u) << done;
  // Index 1, because the installer above may already have made the bundle with index 0 in the same
  // trust store.
  std::unique_ptr<dbprocess::Child> embedded =
      startClient(trust, {{"com.orvane.private.stratabase.qbaw", "true"}}, 1);
  EXPECT_EQ(embedded->ask("update com.example.Viewer store 0"), "status 0 token 0");
  EXPECT_EQ(daemon->readLine(), "noted updated com.example.Viewer");
  // The unit to unregister comes from the daemon's answer. substr(5) drops "done ", so "done 12"
  // would give "12".
  EXPECT_EQ(plain->ask(std::string("call ") + Quaybell::Registration::kUnregisterBundleUnit + " " + done.substr(5) + " 0"),
            "status 0 -");
  EXPECT_EQ(daemon->readLine(), "noted uninstalled com.example.Viewer");
  // Looks for a late report after everything else was read. By now the plain registration has long
  // been answered, so 200 ms of silence means that it was not reported.
  EXPECT_FALSE(daemon->readLine(std::chrono::milliseconds(200))) << "a plain registration is not reported";
}

// ---- qbtool through the daemon -------------------------------------------------------------

// qbtool's exit status and its own lines.
std::pair<int, std::string> qbtool(const std::string& arguments) { return qbdtest::runQbtool(arguments); }

TEST(ModifyDaemonTool, ARegistrationAndADefaultHandlerAreSeenByAnotherProcess) {
  dbprocess::SharedFolders folders;
  // A platform root of its own: with the machine's, a checkout below /tmp
  // would put the sample in the temporary folder, where nothing is bound.
  fs::create_directories(folders.path() / "root");
  // Set before the daemon, the client and the tool are started, since a process receives the
  // environment as it is at its start.
  testsupport::ScopedEnv platformRoot("QB_ROOT", (folders.path() / "root").c_str());
  std::unique_ptr<dbprocess::Child> daemon = dbprocess::startRole("modify-daemon");
  std::unique_ptr<dbprocess::Child> other = dbprocess::startRole("modify-client");
  // The starting point: without this "no", the "yes" after the registration could come from an
  // earlier state.
  EXPECT_EQ(other->ask("bundle com.example.hello"), "bundle no");

  const std::string hello = std::string(QB_SOURCE_DIR) + "/examples/Hello.app";
  auto [registered, registerOutput] = qbtool("register " + hello);
  EXPECT_EQ(registered, 0) << registerOutput;
  EXPECT_EQ(other->ask("bundle com.example.hello"), "bundle yes");

  // Setting a handler prints the same line as asking for it. The query that follows is a new
  // process, so its answer has to come from what was stored and not from the memory of the first.
  EXPECT_EQ(qbtool("default mailto com.example.hello"), std::make_pair(0, std::string("mailto: com.example.hello\n")));
  EXPECT_EQ(qbtool("default mailto"), std::make_pair(0, std::string("mailto: com.example.hello\n")));
  EXPECT_EQ(qbtool("default mailto --remove"), std::make_pair(0, std::string("mailto: removed\n")));
  // The application is still registered here, yet the answer is "none": the removal took away the
  // choice and not the registration.
  EXPECT_EQ(qbtool("default mailto"), std::make_pair(0, std::string("mailto: none\n")));
  EXPECT_EQ(qbtool("default public.plain-text com.example.hello").first, 0);
  EXPECT_EQ(qbtool("default public.plain-text"),
            std::make_pair(0, std::string("public.plain-text: com.example.hello\n")));
  auto [statusCode, statusOutput] = qbtool("status");
  EXPECT_EQ(statusCode, 0);
  // Only the beginning is fixed; the digits after 0x may vary.
  EXPECT_EQ(statusOutput.rfind("status 0x", 0), 0u) << statusOutput;

  auto [unregistered, unregisterOutput] = qbtool("unregister " + hello);
  EXPECT_EQ(unregistered, 0) << unregisterOutput;
  EXPECT_EQ(other->ask("bundle com.example.hello"), "bundle no");
}

// With default-application categories on, a scheme a category claims is the
// category's: the change is made for the whole category (the handler
// daemon tests read its every preference) and succeeds. The handler is a
// registered application, as qbtool asks.
TEST(ModifyDaemonTool, WithCategoriesOnAClaimOfACategoryGoesToTheCategory) {
  dbprocess::SharedFolders folders;
  fs::create_directories(folders.path() / "root");
  testsupport::ScopedEnv platformRoot("QB_ROOT", (folders.path() / "root").c_str());
  std::unique_ptr<dbprocess::Child> daemon =
      dbprocess::startRole("modify-daemon", {"QB_FEATURE_FLAGS=Quaybell/newDefaultApps2024"});
  auto [registered, registerOutput] = qbtool("register " + std::string(QB_SOURCE_DIR) + "/examples/Hello.app");
  ASSERT_EQ(registered, 0) << registerOutput;
  auto [code, output] = qbtool("default mailto com.example.hello");
  EXPECT_EQ(code, 0) << output;
  EXPECT_EQ(qbtool("default public.plain-text com.example.hello").first, 0) << "a type no category claims";
}

}  // namespace

// Placeholder metadata changes the placeholder's unit; the application's
// stays as it was.
TEST(ModifyDaemonRecordUpdate, PlaceholderMetadataUpdatesThePlaceholder) {
  signtest::TestTrustStore trust;
  dbprocess::SharedFolders folders;
  std::unique_ptr<dbprocess::Child> daemon = dbprocess::startRole("modify-daemon");
  // The answer is split at spaces into the word "done", the application's unit and the
  // placeholder's. A missing third part leaves the last string empty, which the check below
  // catches before it is used in a command.
  std::istringstream units(daemon->ask("updatable-app placeholder"));
  std::string done, application, placeholder;
  units >> done >> application >> placeholder;
  ASSERT_EQ(done, "done");
  ASSERT_FALSE(placeholder.empty());
  std::unique_ptr<dbprocess::Child> client =
      startClient(trust, {{"com.orvane.private.stratabase.can-register-install-results", "true"}}, 0);
  // The 0 asks for no token and the 7 is the install type to write. It differs from the fixture's
  // 5, so the two answers below tell which unit was changed.
  EXPECT_EQ(client->ask("update com.example.Viewer placeholder 0 7"), "status 0 token 0");
  EXPECT_EQ(daemon->ask("install-type " + placeholder), "install-type 7");
  EXPECT_EQ(daemon->ask("install-type " + application), "install-type 5") << "the fixture's";
}

TEST(ModifyDaemonRecordUpdate, AnIdentifierThatIsNotInTheDatabaseIsNotFound) {
  signtest::TestTrustStore trust;
  dbprocess::SharedFolders folders;
  std::unique_ptr<dbprocess::Child> daemon = dbprocess::startRole("modify-daemon");
  // Without the word "placeholder", the fixture has the application alone, which the refusals
  // below depend on.
  ASSERT_EQ(daemon->ask("updatable-app").rfind("done ", 0), 0u);
  std::unique_ptr<dbprocess::Child> client =
      startClient(trust, {{"com.orvane.private.stratabase.can-register-install-results", "true"}}, 0);
  // A token is asked for here, but a failed update has no save to wait for, so the reply says 0.
  EXPECT_EQ(client->ask("update com.example.Missing store 1"), "status -10814 token 0");
  // Placeholder metadata is for the placeholder, which this application lacks.
  EXPECT_EQ(client->ask("update com.example.Viewer placeholder 0"), "status -10814 token 0");
  // An update of both fails as a whole when one of its targets is missing, although the
  // application itself is there. The "store" update after it succeeds, so neither the rights nor
  // the application were the cause.
  EXPECT_EQ(client->ask("update com.example.Viewer both 0"), "status -10814 token 0");
  EXPECT_EQ(client->ask("update com.example.Viewer store 0"), "status 0 token 0");
}
