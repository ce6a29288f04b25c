// The tables across processes: a daemon-role process builds a store of
// fixture bundles through the tables' add functions (claims, services,
// binding lists, strings, aliases, a wrapper and its wrapped application, a
// placeholder beside its application, a browser and a mail client), saves
// it, removes every bundle and checks that every table's unit count and
// every string's reference count are back where they were; a client process
// maps the saved store and reads every unit of every table through the
// tables' readers and dump hooks; this process sees the removals announced.
#include <regex>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Kelvane/KRArray.h"
#include "Kelvane/KRDictionary.h"
#include "Ostrabase/RZDistributedNotificationCenter.h"
#include "Ostrabase/RZNotification.h"
#include "Platform/TestSupport.h"
#include "Quaybell/database/QBContext.h"
#include "Source/tables/BundleFixtures.h"
#include "Source/tables/DumpText.h"
#include "Source/tables/TableHooks.h"
#include "Support/GoldenFile.h"
#include "Support/RunSelf.h"
#include "tables/QBBundleTable.h"

#include <unistd.h>

namespace {

using kr::Ref;
using tablestest::BundleFactory;
using tablestest::BundleSpec;
using tablestest::ScratchDatabase;
using tablestest::StoreCensus;

std::string text(KRStringRef s) { return s ? std::string(kr::utf8(s)) : "<null>"; }

// What a role says begins after this line (the test program says its own
// lines before).
constexpr const char* kRoleOutput = "---- role output ----\n";
std::string roleOutput(const qbtest::RoleOutcome& outcome) {
  const size_t at = outcome.output.find(kRoleOutput);
  return at == std::string::npos ? outcome.output : outcome.output.substr(at + std::strlen(kRoleOutput));
}

// The fixture bundles, in the order they are added and removed.
std::vector<BundleSpec> fixtureBundles() {
  std::vector<BundleSpec> specs(7);
  specs[0].identifier = "com.example.Browser";
  specs[0].path = "/Applications/Browser.app";
  specs[0].name = "Browser";
  specs[0].moreFlags = kQBBundleMoreFlagIsWebBrowser;
  specs[0].schemes = {"http", "https"};
  specs[1].identifier = "com.example.Mail";
  specs[1].path = "/Applications/Mail.app";
  specs[1].name = "Mail";
  specs[1].moreFlags = kQBBundleMoreFlagIsMailClient;
  specs[1].schemes = {"mailto"};
  specs[1].extensions = {"eml"};
  specs[2].identifier = "com.example.Wrapper";
  specs[2].path = "/Applications/Wrapper.app";
  specs[2].name = "Wrapper";
  specs[2].moreFlags = kQBBundleMoreFlagIsWrapper;
  specs[3].identifier = "com.example.Wrapped";
  specs[3].path = "/Applications/Wrapper.app/Wrapped/Wrapped.app";
  specs[3].name = "Wrapped";
  specs[3].moreFlags = kQBBundleMoreFlagIsWrapped;
  specs[4].identifier = "com.example.Game";
  specs[4].path = "/Applications/Game.app";
  specs[4].name = "Game";
  specs[4].flags = kQBBundleFlagHasParallelPlaceholder;
  specs[4].itemID = 1001;
  specs[5].identifier = "com.example.Game";
  specs[5].path = "/Applications/Game Placeholder.app";
  specs[5].name = "Game";
  specs[5].flags = kQBBundleFlagPlaceholder;
  specs[5].withService = false;
  specs[6].identifier = "com.example.Kit";
  specs[6].path = "/Library/Frameworks/Kit.framework";
  specs[6].name = "Kit";
  specs[6].bundleClass = kQBBundleClassFramework;
  specs[6].extensions.clear();
  specs[6].schemes.clear();
  specs[6].withService = false;
  specs[6].withStrings = false;
  return specs;
}

// The daemon's side: build, save, remove, account. Says "saved", then one
// line per removal, then "clean" or the differences.
int tablesDaemonRole() {
  const char* path = std::getenv("QB_TABLES_STORE");
  if (!path) return 2;
  ScratchDatabase db;
  BundleFactory make(db);
  const StoreCensus before = StoreCensus::of(db.store());
  std::vector<QBBundleID> units;
  for (const BundleSpec& spec : fixtureBundles()) units.push_back(make.add(spec));
  for (QBBundleID unit : units)
    if (!unit) return 3;
  if (_VXStoreWriteToPath(db.store(), path, 0600, 0) != 0) return 4;
  std::printf("%ssaved\n", kRoleOutput);
  // The placeholder first (its application loses the parallel bit), then
  // the wrapper (its wrapped application goes with it), then the rest.
  for (size_t index : {5, 2, 4, 0, 1, 6}) {
    if (index == 4 && (_QBBundleGet(db, units[4])->_bundleFlags & kQBBundleFlagHasParallelPlaceholder))
      std::printf("the placeholder's application kept its parallel bit\n");
    std::printf("remove %zu: %d\n", index, int(_QBBundleRemove(db, units[index], true)));
    if (index == 2 && Quaybell::bundleUnit(db, units[3])) std::printf("the wrapped application stayed\n");
  }
  const StoreCensus after = StoreCensus::of(db.store());
  std::printf("%s\n", after == before ? "clean" : after.differencesFrom(before).c_str());
  std::fflush(stdout);
  return after == before ? 0 : 1;
}

// The client's side: the saved store through a context of its own, every
// unit of every table read through the tables' readers and dump hooks, and
// the binding maps that find the bundles.
int tablesClientRole() {
  const char* path = std::getenv("QB_TABLES_STORE");
  QBContext context{};
  kr::Ref<const RZError> error;
  if (!path || !_QBContextInitWithPath(&context, kr::makeString(path).get(), &error)) return 2;
  _QBDatabase* db = context.db.get();
  std::string out = kRoleOutput;
  for (const tablestest::TableHooks& table : tablestest::tableHooks(*db->schema())) {
    _VXStoreEnumerateUnits(db->store(), table.table, [&](VXStoreUnitID unit, const void*, uint32_t, bool*) {
      tablestest::Dump dump(db);
      Ref<KRStringRef> summary =
          table.hooks.getSummary ? kr::adopt(table.hooks.getSummary(&context, table.table, unit)) : nullptr;
      out += "==== " + std::string(table.name) + " " + std::to_string(unit) + " " + text(summary.get()) + "\n";
      if (!table.hooks.display(&context, table.table, unit, dump.writer)) out += "(not displayed)\n";
      out += std::string(dump.text->utf8());
      if (out.back() != '\n') out += '\n';
    });
  }
  for (const BundleSpec& spec : fixtureBundles()) {
    std::string lower = spec.identifier;
    for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    const VXStringID key = _VXGetStringForCharacters(db->store(), lower.data(), uint32_t(lower.size()));
    out += "bundle identifier " + lower + ":";
    _QBDatabaseEnumeratingBindingMap(db, kQBBindingMapBundleID, key, [&](uint32_t unit, bool*) {
      out += " " + std::to_string(unit);
    });
    out += "\n";
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  _QBContextDestroy(&context);
  return 0;
}

// The roles run once the program's static objects exist (the tables' own
// constants among them), as the test program's first global environment
// would: QB_TEST_ROLE names the role, and the process ends with it.
class Roles : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* role = std::getenv("QB_TEST_ROLE");
    if (!role) return;
    if (std::string(role) == "tablesDaemon") _exit(tablesDaemonRole());
    if (std::string(role) == "tablesClient") _exit(tablesClientRole());
  }
};
[[maybe_unused]] ::testing::Environment* const gRoles = ::testing::AddGlobalTestEnvironment(new Roles);

// The removal announcements this process sees.
class Announcements {
 public:
  Announcements() {
    token_ = RZDistributedNotificationCenter::defaultCenter()->addObserverForName(
        KRSTR("com.orvane.Quaybell.applicationUnregistered"), queue_, [this](const RZNotification* n) {
          auto ids = static_cast<KRArrayRef>(KRDictionaryGetValue(n->userInfo(), KRSTR("bundleIDs")));
          std::string id = ids && KRArrayGetCount(ids) ? text(static_cast<KRStringRef>(KRArrayGetValueAtIndex(ids, 0)))
                                                       : "<none>";
          const bool placeholder = KRDictionaryGetValue(n->userInfo(), KRSTR("isPlaceholder")) == kKRBooleanTrue;
          std::lock_guard guard(lock_);
          seen_.insert(id + (placeholder ? " (placeholder)" : ""));
          changed_.notify_all();
        });
  }
  ~Announcements() { RZDistributedNotificationCenter::defaultCenter()->removeObserver(token_.get()); }
  bool observing() const { return bool(token_); }
  std::set<std::string> waitFor(size_t count) {
    std::unique_lock guard(lock_);
    changed_.wait_for(guard, std::chrono::seconds(20), [&] { return seen_.size() >= count; });
    return seen_;
  }

 private:
  dispatch::Queue queue_ = dispatch::Queue::serial("tables.test.announcements");
  std::mutex lock_;
  std::condition_variable changed_;
  std::set<std::string> seen_;
  Ref<const RZObject> token_;
};

TEST(TablesAcrossProcesses, ADaemonBuildsAndEmptiesAStoreThatAClientReads) {
  testsupport::TempDir folder;
  const std::string store = (folder.path() / "tables.vxstore").string();
  Announcements announcements;
  ASSERT_TRUE(announcements.observing());

  const qbtest::RoleOutcome daemon = qbtest::runSelf({"QB_TEST_ROLE=tablesDaemon", "QB_TABLES_STORE=" + store});
  EXPECT_EQ(daemon.exitStatus, 0) << daemon.output;
  EXPECT_EQ(roleOutput(daemon),
            "saved\n"
            "remove 5: 0\n"
            "remove 2: 0\n"
            "remove 4: 0\n"
            "remove 0: 0\n"
            "remove 1: 0\n"
            "remove 6: 0\n"
            "clean\n");

  const qbtest::RoleOutcome client = qbtest::runSelf({"QB_TEST_ROLE=tablesClient", "QB_TABLES_STORE=" + store});
  EXPECT_EQ(client.exitStatus, 0);
  // Why a bundle's node is not on disk is the file system's word, which
  // depends on who asks (root reads the missing folder's error, another
  // user the node's): the line keeps that it is not found.
  const std::string text = std::regex_replace(roleOutput(client), std::regex("(Bundle node not found on disk: )[^\n]*"),
                                              "$1<the file system's error>");
  qbtest::expectMatchesGolden(text, "Tables-across-processes-client.txt",
                              qbtest::Normaliser().temporaryFolder(folder.path().string()).dates());

  const std::set<std::string> expected = {"com.example.Browser", "com.example.Mail", "com.example.Wrapper",
                                          "com.example.Game", "com.example.Game (placeholder)", "com.example.Kit"};
  EXPECT_EQ(announcements.waitFor(expected.size()), expected) << "the wrapped application is not announced";
}

}  // namespace
