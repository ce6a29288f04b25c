// The registrants' database context as the daemon hands it out: a daemon
// process runs each operation in one write block of the daemon's strategy,
// over its own database, with the real bundle reading, registration and
// records of the whole library; fixture bundles written to disk are
// registered inside and outside bundle containers, looked up, made into
// records and removed again, and non-bundled extension points come and go.
// A client of that daemon then sees what the operations saved.
//
//   registrant-daemon  becomes the daemon (serving "mapdb") and says
//       "ready". Each command runs in one write block of the strategy:
//         register <path> <container or ->   registerBundleNode…; "register <unit>"
//         full <identifier> [<path>]         "full yes|no"
//         containerized <identifier>         "containerized yes|no"
//         at <path>                          "at <unit>"
//         record <unit>                      "record <class> <bundle identifier>"
//         plugin-at <path>                   "plugin-at <unit> <identifier>" or "plugin-at none"
//         register-plugin <path>             "register-plugin done"
//         unregister-plugin <unit>           "unregister-plugin done"
//         unregister <identifier> <type>     "unregister done"
//         unregister-unit <unit>             "unregister-unit done"
//         point-add <identifier>             "point-add done" (no parent)
//         bundled-point <identifier> <unit>  a point of that parent, registered
//                                            by the engine itself; "bundled-point done"
//         point-remove <identifier>          "point-remove done"
//         points                             "points" and each record's
//                                            "<identifier>:<b|n>" (with or without
//                                            a parent bundle), sorted
//         first-point                        how many records the enumeration
//                                            gave before its block stopped it
//         save                               arms the delayed save and waits;
//                                            "saved <attempted> <context 0|1> <error>"
//       A failure answers "<command> error <code> <debug description>".
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "Kelvane/KRDictionary.h"
#include "Quaybell/base/KRDictionaryBuilders.h"
#include "Kelvane/KRString.h"
#include "Platform/Security/SigningTestSupport.h"
#include "Quaybell/records/QBApplicationRecord.h"
#include "Quaybell/records/QBExtensionPointRecord.h"
#include "Quaybell/registration/QBExtensionPointRegistration.h"
#include "Source/database/DaemonProcessSupport.h"
#include "Support/BundleFixture.h"
#include "Support/ExecutableImages.h"
#include "VXStore/VXString.h"
#include "database/QBDReadService.h"
#include "filesystem/FSNode.h"
#include "registration/QBRegistrantServerStrategy.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace Quaybell;
using dbprocess::say;
using qbtest::BundleFixture;
using qbtest::plistDict;
using qbtest::plistString;

// A null string reads as "-", so an answer keeps its number of words when a record has no
// identifier: such an application would answer "record QBApplicationRecord -".
std::string text(KRStringRef s) { return s ? std::string(kr::utf8(s)) : std::string("-"); }

// The URL is made with the directory flag set, whatever lies at the path, since the commands name
// bundle folders. No error is taken here, so trouble with a path can show only in the answer of
// the operation that is given the node.
kr::Ref<FSNode> nodeAt(const std::string& path) {
  kr::Ref<KRURLRef> url =
      kr::adopt(KRURLCreateWithFileSystemPath(nullptr, kr::makeString(path).get(), kKRURLPOSIXPathStyle, true));
  return FSNode::nodeWithURL(url.get(), 0, nullptr);
}

// The lambdas below capture the strategy, the command's variables and one another by reference.
// That holds because they are locals of this function, which hands them to serveAsDaemon as its
// last step and does not store them anywhere that outlives it.
int runRegistrantDaemon() {
  dbprocess::becomeDaemon();
  std::shared_ptr<MapDB::ReadService> reads = MapDB::ReadService::startForDaemon();
  QBRegistrantServerStrategy strategy;
  // The answer of `operation` over the database context of one write block.
  const auto inContext = [&](const std::function<std::string(QBRegistrantDatabaseContext&)>& operation) {
    // Stays as the answer only if the strategy never runs the block, which tells that case from a
    // block that ran but got no context ("no context …").
    std::string answer = "no write";
    strategy.runSyncBlockInWriteContext([&](QBRegistrantDatabaseContextProviding& provider) {
      kr::Ref<const RZError> error;
      // The context belongs to this one block and is destroyed at its end. An operation therefore
      // returns a finished string; a record, a node or a pointer into the store must not leave the
      // block.
      std::unique_ptr<QBRegistrantDatabaseContext> context = provider.databaseContextWithError(&error);
      answer = context ? operation(*context) : "no context " + dbprocess::errorText(error.get());
    });
    // Returning the local is right only because the block runs synchronously: `answer` has been
    // assigned by the time the strategy's call returns.
    return answer;
  };
  // Takes the error by reference and reads it only when called. Callers can thus pass the call
  // that fills `error` and `error` itself in one argument list, as the order in which those
  // arguments are evaluated makes no difference.
  const auto outcome = [](const std::string& command, bool done, const kr::Ref<const RZError>& error) {
    return command + (done ? " done" : " error " + dbprocess::errorText(error.get()));
  };
  // `in` holds what follows the command word. The variables are new for each command, so no error
  // or unit is carried over from the one before, and a missing number leaves the unit 0. Arguments
  // are split at white space, so a path containing a space would be cut short.
  const dbprocess::Commands commands = [&](const std::string& command, std::istringstream& in) {
    std::string path, identifier;
    uint32_t unit = 0;
    kr::Ref<const RZError> error;
    if (command == "register") {
      std::string container;
      in >> path >> container;
      say(inContext([&](QBRegistrantDatabaseContext& c) {
        // The one word decides both the install dictionary and the flag passed below, so the two
        // agree: "-" gives no dictionary and false, while a path gives a dictionary naming that
        // container and true.
        kr::Ref<KRDictionaryRef> install =
            container == "-" ? nullptr
                             : kr::adopt(KRDictionaryCreateWithItems(KRSTR("BundleContainer"),
                                                                     kr::makeString(container).get(), nullptr, nullptr));
        const QBBundleID registered = c.registerBundleNode(nodeAt(path).get(), container != "-", install.get(),
                                                           nullptr, &error);
        // Unit 0 stands for failure, so a registration is answered with either its unit, which the
        // later commands take as their argument, or the error.
        return registered ? "register " + std::to_string(registered) : outcome(command, false, error);
      }));
    } else if (command == "full") {
      in >> identifier >> path;
      say(inContext([&](QBRegistrantDatabaseContext& c) {
        // The path is optional. Without a second word `path` stays empty and the node null, and
        // the question is asked of the identifier alone; with one, the bundle must also be the one
        // at that node.
        kr::Ref<FSNode> node = path.empty() ? nullptr : nodeAt(path);
        return std::string("full ") +
               (c.fullBundleExistsForIdentifier(kr::makeString(identifier).get(), node.get()) ? "yes" : "no");
      }));
    } else if (command == "containerized") {
      in >> identifier;
      say(inContext([&](QBRegistrantDatabaseContext& c) {
        return std::string("containerized ") +
               (c.containerizedBundleExistsForIdentifier(kr::makeString(identifier).get()) ? "yes" : "no");
      }));
    } else if (command == "at") {
      in >> path;
      say(inContext([&](QBRegistrantDatabaseContext& c) {
        // A found unit is answered by number, and 0 turns into the error the lookup left. The
        // tests compare this number with the one "register" gave for the same path.
        const QBBundleID found = c.findApplicationBundleAtNode(nodeAt(path).get(), &error);
        return found ? "at " + std::to_string(found) : outcome(command, false, error);
      }));
    } else if (command == "record") {
      in >> unit;
      say(inContext([&](QBRegistrantDatabaseContext& c) {
        kr::Ref<const RZObject> record = c.findContainerizedRecordForBundleUnit(unit, &error);
        // The cast gives null both for no record and for a record of another class, so either is
        // answered as a failure. `app` borrows from `record`, which has to stay in scope until the
        // answer is put together.
        const auto* app = dynamic_cast<const QBApplicationRecord*>(record.get());
        return app ? std::string("record ") + app->rzClass()->name() + " " + text(app->bundleIdentifier())
                   : outcome(command, false, error);
      }));
    } else if (command == "plugin-at") {
      in >> path;
      say(inContext([&](QBRegistrantDatabaseContext& c) {
        // No error is taken, so a lookup that fails and one that finds nothing both answer
        // "plugin-at none". The plug-in's data is asked for only with a unit other than 0.
        const VXStoreUnitID found = c.findPluginAtNode(nodeAt(path).get(), nullptr);
        const QBPluginData* data = found ? c.pluginDataForPlugin(found) : nullptr;
        if (!data) return std::string("plugin-at none");
        // The identifier in the plug-in's data is a string of the store, not text. It is copied
        // out through the same store while the context is still open.
        kr::Ref<KRStringRef> name =
            kr::adopt(_VXStringCopyKRString(c.contextPointer()->db->store(), data->identifier));
        return "plugin-at " + std::to_string(found) + " " + text(name.get());
      }));
    } else if (command == "register-plugin") {
      in >> path;
      say(inContext([&](QBRegistrantDatabaseContext& c) {
        return outcome(command, c.registerPluginNode(nodeAt(path).get(), nullptr, 0, &error), error);
      }));
    } else if (command == "unregister-plugin") {
      in >> unit;
      say(inContext([&](QBRegistrantDatabaseContext& c) {
        return outcome(command, c.unregisterPluginBundleByUnit(unit, &error), error);
      }));
    } else if (command == "unregister") {
      uint32_t type = 0;
      in >> identifier >> type;
      say(inContext([&](QBRegistrantDatabaseContext& c) {
        // The unregistration hands back an action, and an empty one means failure. The action is
        // run here, inside the write block and with a null argument, before the answer is made.
        PostUnregistrationAction action =
            c.unregisterApplicationWithBundleIdentifier(kr::makeString(identifier).get(), type, &error);
        if (action) action(nullptr);
        return outcome(command, bool(action), error);
      }));
    } else if (command == "unregister-unit") {
      in >> unit;
      say(inContext([&](QBRegistrantDatabaseContext& c) {
        PostUnregistrationAction action = c.unregisterApplicationBundleByUnit(unit, &error);
        if (action) action(nullptr);
        return outcome(command, bool(action), error);
      }));
    } else if (command == "point-add") {
      in >> identifier;
      say(inContext([&](QBRegistrantDatabaseContext& c) {
        return outcome(command,
                       c.registerNonBundledExtensionPointWithIdentifier(kr::makeString(identifier).get(), 2, nullptr,
                                                                        nullptr, &error),
                       error);
      }));
    } else if (command == "bundled-point") {
      in >> identifier >> unit;
      say(inContext([&](QBRegistrantDatabaseContext& c) {
        // Calls the engine directly so that the point gets a parent unit, which the "point-add"
        // command does not give it. The engine reports a status, 0 for success, and leaves `error`
        // untouched, so a failure's answer does not carry that status.
        return outcome(command,
                       _QBRegisterExtensionPoint(c.contextPointer()->db.get(), unit, kr::makeString(identifier).get(),
                                                 2, nullptr, nullptr) == 0,
                       error);
      }));
    } else if (command == "point-remove") {
      in >> identifier;
      say(inContext([&](QBRegistrantDatabaseContext& c) {
        return outcome(command,
                       c.unregisterNonBundledExtensionPointWithIdentifier(kr::makeString(identifier).get(), &error),
                       error);
      }));
    } else if (command == "points") {
      say(inContext([&](QBRegistrantDatabaseContext& c) {
        std::vector<std::string> names;
        c.enumerateExtensionPointRecords([&](const RZObject* record, bool*) {
          const auto* point = dynamic_cast<const QBExtensionPointRecord*>(record);
          // A record of another class is listed under a text no test expects, so it makes the
          // comparison fail instead of silently dropping out of the list.
          if (!point) return names.push_back("(not a point)");
          names.push_back(text(point->identifier().get()) + (point->parentAppRecord() ? ":b" : ":n"));
        });
        // Sorting makes the answer independent of the order of enumeration. For equal identifiers
        // ":b" comes before ":n", as in "com.example.point:b com.example.point:n". With no records
        // the answer is the bare word "points".
        std::sort(names.begin(), names.end());
        std::string out = "points";
        for (const std::string& name : names) out += " " + name;
        return out;
      }));
    } else if (command == "first-point") {
      say(inContext([&](QBRegistrantDatabaseContext& c) {
        int given = 0;
        // The block asks to stop at its first record, so with several records the count is 1 only
        // if the enumeration heeds the flag. With no records the block never runs and the count is
        // 0.
        c.enumerateExtensionPointRecords([&](const RZObject*, bool* stop) {
          ++given;
          *stop = true;
        });
        return "first-point " + std::to_string(given);
      }));
    } else if (command == "save") {
      std::mutex lock;
      std::condition_variable done;
      std::string heard;
      strategy.runSyncBlockInWriteContext([&](QBRegistrantDatabaseContextProviding& provider) {
        // The callback reports the outcome of the save, which may come after the write block has
        // ended and from another thread. The mutex therefore guards `heard`, and the condition
        // variable wakes the command.
        provider.armSaveTimerIfNecessary([&](bool attempted, QBRegistrantDatabaseContext* saved, const RZError* e) {
          std::lock_guard<std::mutex> guard(lock);
          heard = std::string("saved ") + (attempted ? "1" : "0") + (saved && saved->contextPointer() ? " 1 " : " 0 ") +
                  dbprocess::errorText(e);
          done.notify_all();
        });
      });
      std::unique_lock<std::mutex> guard(lock);
      // The predicate covers a callback that ran before the wait began, since `heard` is then
      // already filled and the wait returns at once. The 20 seconds are shorter than the 30 the
      // test waits for an answer, so "saved never" can still reach it.
      done.wait_for(guard, 20s, [&] { return !heard.empty(); });
      say(heard.empty() ? "saved never" : heard);
    }
  };
  return dbprocess::serveAsDaemon(commands, reads);
}

// Initialising this global registers the role, so it is known before a test or a started process
// asks for it by name. SetUp mentions the variable only to make use of it.
const bool gRoles = dbprocess::registerRoles({{"registrant-daemon", &runRegistrantDaemon}});

std::string executableImage() { return qbtest::images::elf(62, {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6}); }

// An application of the identifier, with a plug-in "Share.appex" when
// `withPlugIn` (signed with the trusted key, as a plug-in's entitlements come
// from its verified signature).
BundleFixture writeApplication(const signtest::TestTrustStore& trust, const fs::path& path,
                               const std::string& identifier, bool withPlugIn = false) {
  // The order of the steps matters. The plug-in is written and signed before the application that
  // contains it is signed, and the modification times are set last, because writing and signing
  // change files and folders and would make them recent again.
  BundleFixture app(path);
  app.info({{"KRBundleIdentifier", plistString(identifier)},
            {"KRBundleExecutable", plistString("Run")},
            {"KRBundleVersion", plistString("1.0")},
            {"KRBundlePackageType", plistString("APPL")}})
      .executable("Run", executableImage());
  if (withPlugIn) {
    BundleFixture plugIn = app.plugIn("Share.appex");
    plugIn
        .info({{"KRBundleIdentifier", plistString(identifier + ".share")},
               {"KRBundleExecutable", plistString("Share")},
               {"KRBundleShortVersionString", plistString("1.0")},
               {"RZExtension", plistDict({{"RZExtensionPointIdentifier", plistString("com.example.share-point")},
                                          {"RZExtensionAttributes", plistDict({})}})}})
        .executable("Share", executableImage());
    // The entitlement is given to the plug-in alone; the application itself is signed below
    // without any.
    const kr::Ref<KRDictionaryRef> entitlements = signtest::entitlements({{"com.example.share", kKRBooleanTrue}});
    EXPECT_EQ(signtest::sign(plugIn.path(), trust.trusted.privateKeyPEM, "TEAM000002", entitlements.get()), 0);
  }
  // These checks are EXPECT and not ASSERT because a fatal assertion can only be used in a
  // function returning void, and this one returns the fixture. A failed signing is reported, and
  // the test goes on.
  EXPECT_EQ(signtest::sign(app.path(), trust.trusted.privateKeyPEM, "TEAM000002", nullptr), 0);
  // Changed long enough ago that a registration reads it whole.
  const auto when = fs::file_time_type::clock::now() - 60min;
  for (const fs::path& p : {app.support() / "Info.plist", app.support(), app.path()}) fs::last_write_time(p, when);
  return app;
}

// One daemon process and one temporary folder tree serve each test, so no test sees units or
// extension points left by another. The tests speak to the daemon only in command lines and judge
// its answers as text.
class RegistrantDatabaseContext : public ::testing::Test {
 protected:
  // The members are built before this runs, so QB_ROOT already names the temporary folder when the
  // daemon is started. The two folders are created first too, so the daemon finds them from its
  // start.
  void SetUp() override {
    (void)gRoles;
    fs::create_directories(applications());
    fs::create_directories(container());
    daemon_ = dbprocess::startRole("registrant-daemon");
  }
  void TearDown() override {
    // TearDown also runs after a SetUp that failed, when there may be no daemon to send to.
    if (daemon_) daemon_->send("quit");
  }
  // The trusted application folder below the platform root, and a bundle
  // container outside it.
  fs::path applications() const { return folders_.path() / "Applications"; }
  fs::path container() const { return folders_.path() / "Containers" / "Bundle" / "C0FFEE"; }
  std::string ask(const std::string& command) { return daemon_->ask(command, 30s); }
  // The unit the answer names after its first word; 0 for a failure.
  uint32_t unitIn(const std::string& answer) {
    // Reads the number after the first space and stops at the next character that is no digit:
    // "register 12" gives 12 and "plugin-at 7 com.example.Notes.share" gives 7. "plugin-at none"
    // has no digits there and gives 0, just as an answer without a space does.
    const size_t space = answer.find(' ');
    if (space == std::string::npos || answer.compare(space + 1, 5, "error") == 0) return 0;
    return static_cast<uint32_t>(std::strtoul(answer.c_str() + space + 1, nullptr, 10));
  }

  // The order of the members counts: `root_` is initialised from `folders_`, and members are
  // destroyed in reverse, so the handle of the daemon goes first and the folders it works in go
  // last.
  dbprocess::SharedFolders folders_;
  signtest::TestTrustStore trust_;
  testsupport::ScopedEnv root_{"QB_ROOT", folders_.path().c_str()};
  std::unique_ptr<dbprocess::Child> daemon_;
};

TEST_F(RegistrantDatabaseContext, ApplicationsInAndOutOfBundleContainersAreFoundRecordedAndRemoved) {
  const BundleFixture viewer = writeApplication(trust_, container() / "Viewer.app", "com.example.Viewer");
  const BundleFixture loose = writeApplication(trust_, applications() / "Loose.app", "com.example.Loose");
  const std::string viewerAnswer = ask("register " + viewer.path().string() + " " + container().string());
  const uint32_t viewerUnit = unitIn(viewerAnswer);
  // The units are needed to build the commands and answers below, so a failed registration ends
  // the test here and shows the daemon's own answer.
  ASSERT_NE(viewerUnit, 0u) << viewerAnswer;
  const std::string looseAnswer = ask("register " + loose.path().string() + " -");
  const uint32_t looseUnit = unitIn(looseAnswer);
  ASSERT_NE(looseUnit, 0u) << looseAnswer;

  // These questions change nothing, so their order is free and all of them see the same two
  // registrations. Viewer asked for with Loose's path must answer no, which shows that a matching
  // identifier is not enough when a node is given.
  const struct {
    std::string command, answer;
  } lookups[] = {
      {"full com.example.Viewer", "full yes"},
      {"full com.example.Viewer " + viewer.path().string(), "full yes"},
      {"full com.example.Viewer " + loose.path().string(), "full no"},
      {"full com.example.Loose", "full no"},  // registered outside any bundle container
      {"full com.example.Nobody", "full no"},
      {"containerized com.example.Viewer", "containerized yes"},
      {"containerized com.example.Loose", "containerized no"},
      {"at " + loose.path().string(), "at " + std::to_string(looseUnit)},
      {"at " + viewer.path().string(), "at " + std::to_string(viewerUnit)},
      {"record " + std::to_string(viewerUnit), "record QBApplicationRecord com.example.Viewer"},
      {"record 987654", "record error -10814 Unable to find this application record in the Quaybell database."},
  };
  for (const auto& l : lookups) EXPECT_EQ(ask(l.command), l.answer) << l.command;
  // Only the start of the answer is compared, so the code and the description for a bundle that
  // was never written are left open.
  EXPECT_EQ(ask("at " + (applications() / "Missing.app").string()).rfind("at error ", 0), 0u);

  // What the daemon saved is what its clients see.
  EXPECT_EQ(ask("save").rfind("saved 1 1 none", 0), 0u);
  // The client is started after the save has been reported, so it reads saved data. It must give
  // Viewer the same unit number that the daemon answered at registration.
  std::unique_ptr<dbprocess::Child> client = dbprocess::startRole("e2e-client");
  EXPECT_EQ(client->ask("node " + viewer.path().string(), 30s), "node " + std::to_string(viewerUnit));
  client->send("quit");

  // Type 4 asks for the placeholder alone (options 5), and there is none;
  // type 2 removes the application.
  EXPECT_EQ(ask("unregister com.example.Viewer 4"), "unregister done");
  // "unregister done" alone does not tell whether something was removed, so each unregistration is
  // followed by a lookup. Here it shows that the application outlived the request for the
  // placeholder.
  EXPECT_EQ(ask("full com.example.Viewer"), "full yes");
  EXPECT_EQ(ask("unregister com.example.Viewer 2"), "unregister done");
  EXPECT_EQ(ask("full com.example.Viewer"), "full no");
  EXPECT_EQ(ask("containerized com.example.Viewer"), "containerized no");
  EXPECT_EQ(ask("unregister com.example.Viewer 2"), "unregister done") << "nothing left to remove is no failure";

  // By unit the rule differs from that by identifier: a second removal of the same unit is an
  // error, as there is no bundle data behind the number any more.
  EXPECT_EQ(ask("unregister-unit " + std::to_string(looseUnit)), "unregister-unit done");
  EXPECT_EQ(ask("at " + loose.path().string()).rfind("at error ", 0), 0u);
  EXPECT_EQ(ask("unregister-unit " + std::to_string(looseUnit)), "unregister-unit error -10814 no bundle data");
}

TEST_F(RegistrantDatabaseContext, APlugInIsFoundReadRemovedAndRegisteredAgain) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "only root's applications in the application folder register trusted, and only trusted "
                    "applications have their plug-ins registered";
  const BundleFixture notes = writeApplication(trust_, applications() / "Notes.app", "com.example.Notes", true);
  ASSERT_NE(unitIn(ask("register " + notes.path().string() + " -")), 0u);
  // The same path is used for all the lookups and for registering again, so the plug-in is met
  // each time at its place inside the application's folder.
  const std::string plugIn = (notes.support() / "PlugIns" / "Share.appex").string();
  const std::string found = ask("plugin-at " + plugIn);
  const uint32_t unit = unitIn(found);
  ASSERT_NE(unit, 0u) << found;
  EXPECT_EQ(found, "plugin-at " + std::to_string(unit) + " com.example.Notes.share");

  // Only the plug-in is unregistered. Its application stays registered and its files stay on disk,
  // which is what lets it be registered again from its path alone.
  EXPECT_EQ(ask("unregister-plugin " + std::to_string(unit)), "unregister-plugin done");
  EXPECT_EQ(ask("plugin-at " + plugIn), "plugin-at none");
  EXPECT_EQ(ask("register-plugin " + plugIn), "register-plugin done");
  const std::string again = ask("plugin-at " + plugIn);
  // The new unit is not compared with the old one: whether a number is used again is left open,
  // and only a unit other than 0 and the same identifier are required.
  EXPECT_NE(unitIn(again), 0u) << again;
  // Takes the text after the last space, which is the identifier in "plugin-at <unit>
  // <identifier>". For "plugin-at none" it would be "none" and the comparison would fail.
  EXPECT_EQ(again.substr(again.rfind(' ') + 1), "com.example.Notes.share");
  EXPECT_EQ(ask("plugin-at " + notes.path().string()), "plugin-at none") << "an application is no plug-in";
}

TEST_F(RegistrantDatabaseContext, OnlyNonBundledExtensionPointsOfTheIdentifierAreRemoved) {
  // The application is here only to be the parent of the bundled point; its unit is passed to
  // "bundled-point" below.
  const BundleFixture host = writeApplication(trust_, applications() / "Host.app", "com.example.Host");
  const uint32_t hostUnit = unitIn(ask("register " + host.path().string() + " -"));
  ASSERT_NE(hostUnit, 0u);
  // Registering the host has added no extension point, so the lists below can be compared whole.
  EXPECT_EQ(ask("points"), "points");
  EXPECT_EQ(ask("first-point"), "first-point 0");
  EXPECT_EQ(ask("point-add com.example.point"), "point-add done");
  EXPECT_EQ(ask("point-add com.example.other"), "point-add done");
  // The identifier is the same as that of a point added before without a parent. Both records
  // exist side by side, which gives the removal below something it must leave alone.
  EXPECT_EQ(ask("bundled-point com.example.point " + std::to_string(hostUnit)), "bundled-point done");
  EXPECT_EQ(ask("points"), "points com.example.other:n com.example.point:b com.example.point:n");
  EXPECT_EQ(ask("first-point"), "first-point 1") << "the block stops the enumeration";

  EXPECT_EQ(ask("point-remove com.example.point"), "point-remove done");
  // One of the two records named com.example.point is gone, the one without a parent. The bundled
  // one and the point of another identifier remain.
  EXPECT_EQ(ask("points"), "points com.example.other:n com.example.point:b");
  EXPECT_EQ(ask("point-remove com.example.nowhere"), "point-remove done") << "nothing matched is no failure";
  // The list is asked for again because "done" is also the answer when nothing matched; it shows
  // that the request changed nothing.
  EXPECT_EQ(ask("points"), "points com.example.other:n com.example.point:b");
}

}  // namespace
