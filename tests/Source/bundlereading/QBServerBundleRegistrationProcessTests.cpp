// Server registration in a daemon-role process: the daemon's own database,
// written inside its execution context, through the same registrations as
// the in-process tests.
//
// Role "registration-daemon" (DaemonProcessSupport.h) says "ready", then:
//   register <path> <options> [<word>…] — registers the folder at the path
//     (below a root of its own) as com.example.maps; words: incomplete (no
//     Info.plist), type=<n> (install type), placeholder, downgrade,
//     container (a bundle container). Answers "registered <status> <unit>
//     <new> <unit's sequence number> <install type> <bundle flags in hex>".
//   flags <unit> — "flags <hex>", or "flags none" for a unit not registered.
//   count — "count <bundle units>".  seq — "seq <database sequence number>".
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>
#include <string>

#include "Source/base/BaseTestSupport.h"
#include "Source/bundlereading/ServerRegistrationSupport.h"
#include "Source/database/DaemonProcessSupport.h"
#include "Source/tables/ScopedHooks.h"
#include "VXStore/VXStoreTable.h"

namespace {

using dbprocess::inWrite;
using dbprocess::say;

// Writes no 0x prefix and no padding, so 255 becomes "ff"; parse and flagsOf read the value back
// as base 16.
std::string hex(uint64_t value) {
  std::ostringstream out;
  out << std::hex << value;
  return out.str();
}

// Sets up the database role, the binding fake and one root container, then answers commands until
// serveCommands returns. Exit code 3 means the container could not be made, since a register
// request needs its unit.
int runRegistrationDaemon() {
  dbprocess::becomeDaemon();
  Quaybell::BindingServices fakes = Quaybell::Hooks<Quaybell::BindingServices>::get();
  fakes.BindingEvaluator_getBestBinding = &qbtest::fakeBestBinding;
  (void)Quaybell::Hooks<Quaybell::BindingServices>::install(fakes);
  qbtest::TemporaryFolder root;
  QBContainerID container = 0;
  // Made once and shared: every later register command puts this unit into its request.
  inWrite([&](_QBDatabase* db) { container = qbtest::addRootContainer(db); });
  if (!container) {
    say("no container");
    return 3;
  }
  // Captures root and container by reference, so both must stay alive until serveCommands returns.
  const dbprocess::Commands commands = [&](const std::string& command, std::istringstream& in) {
    if (command == "register") {
      std::string path, word;
      // Options are read as hex, so "12" gives 0x12, which is 18, and "52" gives 0x52.
      uint32_t options = 0;
      in >> path >> std::hex >> options >> std::dec;
      qbtest::PlistEntries info = {{"KRBundleIdentifier", qbtest::plistString("com.example.maps")}};
      qbtest::PlistEntries install;
      // The words may come in any order, and an unknown one is ignored. Only "incomplete" goes
      // into the bundle's info dictionary; the others describe the installation and go into the
      // install dictionary.
      while (in >> word) {
        if (word == "incomplete") info.push_back({"_QBInfoPlistIsMissing", qbtest::plistBool(true)});
        // rfind with position 0 matches only at the start of the word, and substr(5) drops
        // "type=", so "type=3" gives 3. A value that is no number makes stoi throw.
        if (word.rfind("type=", 0) == 0) install.push_back({"QBInstallType", qbtest::plistInteger(std::stoi(word.substr(5)))});
        if (word == "placeholder") install.push_back({"IsPlaceholder", qbtest::plistBool(true)});
        if (word == "downgrade") install.push_back({"QBAppDowngrade", qbtest::plistBool(true)});
        if (word == "container") install.push_back({"BundleContainer", qbtest::plistString(root.path().c_str())});
      }
      std::string answer;
      // The answer is put together inside the write block, because data points at the unit's
      // record in the database; only the finished string is used outside.
      inWrite([&](_QBDatabase* db) {
        kr::Ref<KRDataRef> bookmark = qbtest::folderBookmark(root / path);
        kr::Ref<QBRegistrationInfo> request = QBRegistrationInfo::init();
        request->action = kQBRegistrationActionRegisterBundle;
        request->options = options;
        request->bundleClass = kQBBundleClassApplication;
        request->containerUnit = container;
        kr::Ref<KRDictionaryRef> d = qbtest::parsePlist(qbtest::plistDict(info));
        kr::Ref<KRDictionaryRef> i = qbtest::parsePlist(qbtest::plistDict(install));
        QBContext context{kr::Ref<_QBDatabase>(db)};
        uint32_t unit = 0;
        Boolean registeredNew = false;
        const OSStatus status = _QBServerItemInfoRegistration(&context, request.get(), bookmark.get(), d.get(), i.get(),
                                                              &unit, nullptr, &registeredNew, nullptr);
        // With no unit there is no record to read, so the last three fields print as 0. A refusal
        // that writes no outs answers "registered -10675 0 0 0 0 0".
        const QBBundleData* data = unit ? _QBBundleGet(db, unit) : nullptr;
        answer = "registered " + std::to_string(status) + " " + std::to_string(unit) + " " +
                 std::to_string(int(registeredNew)) + " " + std::to_string(data ? data->sequenceNumber : 0) + " " +
                 std::to_string(data ? data->installType : 0) + " " + hex(data ? data->_bundleFlags : 0);
      });
      say(answer);
    } else if (command == "flags") {
      uint32_t unit = 0;
      in >> unit;
      std::string answer = "flags none";
      inWrite([&](_QBDatabase* db) {
        uint32_t length = 0;
        const void* bytes = VXStoreGetUnit(db->store(), db->schema()->bundleTable, unit, &length);
        // The bytes are read as QBBundleData only if their length matches its size; otherwise the
        // answer stays "flags none".
        if (bytes && length == sizeof(QBBundleData))
          answer = "flags " + hex(static_cast<const QBBundleData*>(bytes)->_bundleFlags);
      });
      say(answer);
    } else if (command == "count") {
      uint32_t count = 0;
      inWrite([&](_QBDatabase* db) {
        _VXStoreEnumerateUnits(db->store(), db->schema()->bundleTable,
                               [&](VXStoreUnitID, const void*, uint32_t, bool*) { ++count; });
      });
      say("count " + std::to_string(count));
    } else if (command == "seq") {
      uint64_t sequence = 0;
      inWrite([&](_QBDatabase* db) { sequence = _QBDatabaseGetSequenceNumber(db); });
      say("seq " + std::to_string(sequence));
    }
  };
  dbprocess::serveCommands(commands);
  return 0;
}

// Runs during static initialization, so the role name is known before a test asks startRole for
// it.
const bool gRoles = dbprocess::registerRoles({{"registration-daemon", &runRegistrationDaemon}});

// "registered <status> <unit> <new> <sequence> <install type> <flags>".
struct Answer {
  // Starts at 1 and not 0, so an empty line from the daemon cannot pass for a successful
  // registration; registeredNew starts at -1 for the same reason.
  OSStatus status = 1;
  uint32_t unit = 0;
  int registeredNew = -1;
  uint64_t sequence = 0;
  uint32_t installType = 0;
  uint64_t flags = 0;
};
// Fields are decimal up to the flags, where the stream switches to hex. A wrong first word marks
// the test as failed but does not stop it, and the line itself is shown in the message.
Answer parse(const std::string& line) {
  std::istringstream in(line);
  std::string word;
  Answer a;
  in >> word >> a.status >> a.unit >> a.registeredNew >> a.sequence >> a.installType >> std::hex >> a.flags;
  EXPECT_EQ(word, "registered") << line;
  return a;
}
// Returns ~0ULL for a unit that is not registered. Otherwise it skips the six characters of "flags
// " and reads the rest as hex: "flags 1a" gives 26.
uint64_t flagsOf(dbprocess::Child& daemon, uint32_t unit) {
  const std::string line = daemon.ask("flags " + std::to_string(unit));
  if (line == "flags none") return ~0ULL;
  return std::stoull(line.substr(6), nullptr, 16);
}

class ServerRegistrationProcessTest : public ::testing::Test {
 protected:
  // A fixture member, so it outlives the daemon, which is a local of each test body.
  dbprocess::SharedFolders folders_;
};

TEST_F(ServerRegistrationProcessTest, ReplacementRulesInTheDaemon) {
  auto daemon = dbprocess::startRole("registration-daemon");
  // Re-registration: a new sequence number, the install type kept.
  const Answer first = parse(daemon->ask("register Maps.app 2 type=3"));
  ASSERT_EQ(first.status, 0);
  EXPECT_EQ(first.registeredNew, 1);
  EXPECT_EQ(first.installType, 3u);
  // Sends no type word, so the 3 expected below can only come from the unit being replaced.
  const Answer second = parse(daemon->ask("register Maps.app 2"));
  ASSERT_EQ(second.status, 0);
  EXPECT_GT(second.sequence, first.sequence);
  EXPECT_EQ(second.installType, 3u);
  EXPECT_EQ(daemon->ask("count"), "count 1");
  EXPECT_EQ(daemon->ask("seq"), "seq " + std::to_string(second.sequence));

  // Incomplete over complete changes nothing; untrusted over trusted is refused.
  const Answer incomplete = parse(daemon->ask("register Maps.app 2 incomplete"));
  // Skipping counts as success: the answer carries status 0 and the existing unit, and only
  // registeredNew tells that nothing was registered.
  EXPECT_EQ(incomplete.status, 0);
  EXPECT_EQ(incomplete.unit, second.unit);
  EXPECT_EQ(incomplete.registeredNew, 0);
  EXPECT_EQ(daemon->ask("seq"), "seq " + std::to_string(second.sequence));
  // Same path as before, but options 0 lack the trust that options 2 gave the registered unit.
  EXPECT_EQ(parse(daemon->ask("register Maps.app 0")).status, -10675);
  EXPECT_EQ(daemon->ask("count"), "count 1");
}

TEST_F(ServerRegistrationProcessTest, PlaceholdersAndDowngradesInTheDaemon) {
  auto daemon = dbprocess::startRole("registration-daemon");
  const Answer installed = parse(daemon->ask("register Maps.app 12 container"));
  ASSERT_EQ(installed.status, 0);
  // The path differs from the installed one, so the two units are related by their identifier,
  // com.example.maps, and not by location. 52 is 12 with 0x40 added, as the in-process test adds
  // an option for placeholders.
  const Answer placeholder = parse(daemon->ask("register Placeholder/Maps.app 52 container placeholder"));
  ASSERT_EQ(placeholder.status, 0);
  EXPECT_NE(placeholder.flags & kQBBundleFlagApplicationUpdate, 0u);
  EXPECT_NE(flagsOf(*daemon, installed.unit) & kQBBundleFlagHasParallelPlaceholder, 0u);

  const Answer downgrade = parse(daemon->ask("register Other/Maps.app 52 container placeholder downgrade"));
  ASSERT_EQ(downgrade.status, 0);
  EXPECT_EQ(flagsOf(*daemon, installed.unit), ~0ULL) << "the installed application is gone";
  // Three units were registered in this test. The downgrade leaves only its own, so the earlier
  // placeholder went as well as the application.
  EXPECT_EQ(daemon->ask("count"), "count 1");
}

}  // namespace
