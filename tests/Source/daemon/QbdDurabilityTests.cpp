// What the built qbd keeps when it cannot write, and when qbtool may say a
// change is done: a real daemon on a place of its own, stopped with SIGTERM
// or killed with SIGKILL, its preferences folder made read-only or its
// files limited in size as on a full disk, and the built qbtool as its
// client. Each case runs in a process of its own, as an ordinary user
// (root's processes keep no preferences file).
#include "QbdProcess.h"

#include "Support/OtherUser.h"
#include "Support/RunSelf.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qbdtest::DaemonPlace;
using qbdtest::Qbd;
using qbdtest::QbdOptions;
using qbdtest::runQbtool;
using qbdtest::started;

// The user the cases run as when the tests run as root.
constexpr uid_t kOrdinaryUser = 65534;

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// The secure preferences file under the place (the user's home below its
// platform root); empty when there is none.
fs::path securePreferences(const DaemonPlace& place) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(place.path(), ec); !ec && it != fs::end(it);
       it.increment(ec))
    if (it->path().filename() == "com.orvane.quaybell.secure.plist") return it->path();
  return {};
}

// An application bundle of its own at folder, which opens plain text and
// "mailto" URLs.
void writeApplication(const fs::path& folder, const std::string& identifier) {
  fs::create_directories(folder / "Contents/HaldenOS");
  std::ofstream(folder / "Contents/Info.plist")
      << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
         "<key>KRBundleIdentifier</key><string>" << identifier << "</string>"
         "<key>KRBundleExecutable</key><string>Run</string>"
         "<key>KRBundlePackageType</key><string>APPL</string>"
         "<key>KRBundleDocumentTypes</key><array><dict><key>KRBundleTypeName</key><string>Text</string>"
         "<key>KRBundleTypeRole</key><string>Viewer</string><key>QBItemContentTypes</key>"
         "<array><string>public.plain-text</string></array></dict></array>"
         "<key>KRBundleURLTypes</key><array><dict><key>KRBundleURLName</key><string>Mail</string>"
         "<key>KRBundleURLSchemes</key><array><string>mailto</string></array></dict></array>"
         "</dict></plist>\n";
  std::ofstream(folder / "Contents/HaldenOS/Run") << "#!/bin/sh\n";
  fs::permissions(folder / "Contents/HaldenOS/Run", fs::perms::owner_all);
}

// Runs a case as a process of its own (as the ordinary user when root):
// what it printed, checked to end in "ok"; or why the machine cannot run it.
std::optional<std::string> runCase(const std::vector<std::string>& env) {
  std::optional<uid_t> user;
  if (::geteuid() == 0) user = kOrdinaryUser;
  const qbtest::RoleOutcome outcome = qbtest::runSelf(env, user);
  if (outcome.output.rfind("skip: ", 0) == 0) return outcome.output.substr(6);
  EXPECT_EQ(outcome.exitStatus, 0) << outcome.output;
  EXPECT_NE(outcome.output.find("ok\n"), std::string::npos) << outcome.output;
  return std::nullopt;
}

// Skips unless the cases can run: as root, the ordinary user must reach
// this program, qbd and qbtool.
#define QB_SKIP_UNLESS_CASES_CAN_RUN()                                    \
  do {                                                                    \
    if (::geteuid() == 0) {                                               \
      QB_SKIP_UNLESS_USER_CAN_RUN_THIS_PROGRAM(kOrdinaryUser);            \
      QB_SKIP_UNLESS_USER_CAN_REACH(kOrdinaryUser, QB_QBD_PROGRAM);       \
      QB_SKIP_UNLESS_USER_CAN_REACH(kOrdinaryUser, QB_QBTOOL_PATH);       \
    }                                                                     \
  } while (0)

// ---- A default that cannot be written ------------------------------------------------------

// One case: QB_CASE_FOLDER ("read-only" or "full"), QB_CASE_STOP (the
// signal's number) and QB_CASE_TARGET (a content type or a scheme). A first
// default is set and saved; with the folder broken a second one must be
// refused, and after the stop and a restart the first one is still the
// default. Says "ok" when it all holds, else what did not.
QB_TEST_ROLE_MAIN(unwritableDefault) {
  const std::string folderCase = env("QB_CASE_FOLDER"), target = env("QB_CASE_TARGET");
  const int signal = std::atoi(env("QB_CASE_STOP").c_str());
  DaemonPlace place;
  testsupport::ScopedEnv notify("QB_NOTIFY_DIR", (place.path() / "notify").c_str());
  std::string report;
  const auto check = [&](bool holds, const std::string& what) {
    if (!holds) report += what + "\n";
    return holds;
  };
  const fs::path first = place.path() / "root/Apps/First.app", second = place.path() / "root/Apps/Second.app";
  writeApplication(first, "com.example.first");
  writeApplication(second, "com.example.second");
  {
    Qbd qbd;
    if (!check(started(qbd, place), "the first daemon did not start")) return qbtest::say(report), 1;
    const auto [registered, listing] = runQbtool("register '" + first.string() + "' '" + second.string() + "'");
    if (!check(registered == 0, "the applications were not registered: " + listing)) return qbtest::say(report), 1;
    const auto [set, output] = runQbtool("default " + target + " com.example.first");
    if (!check(set == 0, "the first default was refused: " + output)) return qbtest::say(report), 1;
    check(qbd.stop(SIGTERM) == 0, "the first daemon did not stop cleanly");
  }
  const fs::path file = securePreferences(place);
  if (!check(!file.empty(), "no preferences file was written")) return qbtest::say(report), 1;
  const fs::path folder = file.parent_path();
  QbdOptions broken;
  if (folderCase == "read-only")
    ::chmod(folder.c_str(), 0500);
  else
    broken.fullFolder = folder;
  {
    Qbd qbd(broken);
    if (!started(qbd, place) && qbd.waitForExit(5s) == qbdtest::kCannotMakeFullFolder) {
      qbtest::say("skip: this machine cannot give the daemon a full file system of its own\n");
      return 0;
    }
    if (check(qbd.pid() > 0, "the daemon with the broken folder did not start")) {
      const auto [set, output] = runQbtool("default " + target + " com.example.second");
      check(set != 0, "a default that could not be written was answered as set: " + output);
      const auto [asked, answer] = runQbtool("default " + target);
      check(answer == target + ": com.example.first\n", "the daemon answers a default it could not write: " + answer);
      check(qbd.stop(signal) >= 0, "the daemon did not stop");
    }
  }
  ::chmod(folder.c_str(), 0700);
  {
    Qbd qbd;
    if (check(started(qbd, place), "the restarted daemon did not start")) {
      const auto [asked, answer] = runQbtool("default " + target);
      check(answer == target + ": com.example.first\n", "after the restart the default is " + answer);
    }
  }
  qbtest::say(report.empty() ? "ok\n" : report);
  return report.empty() ? 0 : 1;
}

TEST(QbdDurability, ADefaultThatCannotBeWrittenIsRefusedAndTheOldOneStays) {
  QB_SKIP_UNLESS_CASES_CAN_RUN();
  std::optional<std::string> skipped;
  for (const char* folder : {"read-only", "full"})
    for (const int signal : {SIGTERM, SIGKILL})
      for (const char* target : {"public.plain-text", "mailto"}) {
        SCOPED_TRACE(std::string(folder) + " folder, " + strsignal(signal) + ", " + target);
        if (auto why = runCase({"QB_TEST_ROLE=unwritableDefault", std::string("QB_CASE_FOLDER=") + folder,
                                "QB_CASE_STOP=" + std::to_string(signal), std::string("QB_CASE_TARGET=") + target}))
          skipped = std::string(folder) + " folder rows: " + *why;
      }
  if (skipped) GTEST_SKIP() << *skipped;
}

}  // namespace

namespace {

// ---- A registration reported done survives a killed daemon --------------------------------

// The folder of the daemon's store file under the place.
fs::path storeFolder(const DaemonPlace& place) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(place.path(), ec); !ec && it != fs::end(it); it.increment(ec))
    if (it->path().extension() == ".vxstore" && it->path().filename().string().rfind("com.orvane.Quaybell-", 0) == 0)
      return it->path().parent_path();
  return {};
}

// Whether the daemon's database holds a bundle of the identifier, as a
// dump of its bundles through qbtool shows.
bool daemonHolds(const std::string& identifier) {
  const auto [status, output] = runQbtool("db --table Bundle --key identifier");
  return status == 0 && output.find(identifier) != std::string::npos;
}

// qbtool register and unregister answer once the change is in the store
// file: a daemon killed right after the answer loses nothing. With its
// files limited as on a full disk, the daemon cannot save, and qbtool says
// the change is not saved instead of answering success.
TEST(QbdDurability, ARegistrationReportedDoneSurvivesADaemonKilledRightAfter) {
  DaemonPlace place;
  const fs::path bundle = place.path() / "root/Kept/Kept.app";
  writeApplication(bundle, "com.example.kept");
  struct Row {
    const char* step;
    std::string command;
    bool heldAfterRestart;
  } rows[] = {
      {"register", "register '" + bundle.string() + "'", true},
      {"unregister", "unregister '" + bundle.string() + "'", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.step);
    {
      Qbd qbd;
      ASSERT_TRUE(started(qbd, place));
      const auto [status, output] = runQbtool(row.command);
      ASSERT_EQ(status, 0) << output;
      EXPECT_EQ(daemonHolds("com.example.kept"), row.heldAfterRestart);
      qbd.stop(SIGKILL);
    }
    Qbd again;
    ASSERT_TRUE(started(again, place));
    EXPECT_EQ(daemonHolds("com.example.kept"), row.heldAfterRestart) << "after a kill -9 right after the answer";
  }
  // A daemon whose store's folder is a full file system.
  const fs::path other = place.path() / "root/Lost/Lost.app";
  writeApplication(other, "com.example.lost");
  QbdOptions full;
  full.fullFolder = storeFolder(place);
  ASSERT_FALSE(full.fullFolder->empty()) << "the store file was saved";
  Qbd qbd(full);
  if (!started(qbd, place) && qbd.waitForExit(5s) == qbdtest::kCannotMakeFullFolder)
    GTEST_SKIP() << "this machine cannot give the daemon a full file system of its own";
  const auto [status, output] = runQbtool("register '" + other.string() + "'");
  EXPECT_NE(status, 0) << "a registration that could not be saved was answered as done";
  EXPECT_NE(output.find("not saved"), std::string::npos) << output;
}

// ---- No answers from a database made up while qbd starts or is down ----------------------

// While no daemon answers, qbtool waits for one within its bound and then
// fails saying why, instead of answering "none" from an empty database of
// its own; a daemon that comes up within the bound gives the answer; and
// QB_NO_SERVER=1 still works without a daemon on purpose.
TEST(QbdDurability, QbtoolAnswersOnlyFromTheDaemonWhileItStartsOrIsDown) {
  DaemonPlace place;
  const std::string hello = std::string(QB_SOURCE_DIR) + "/examples/Hello.app";
  {
    Qbd qbd;
    ASSERT_TRUE(started(qbd, place));
    const auto [status, output] = runQbtool("register " + hello);
    ASSERT_EQ(status, 0) << output;
    qbd.stop(SIGTERM);
  }
  struct Row {
    const char* when;
    std::optional<std::chrono::milliseconds> daemonAfter;  // none: no daemon at all
    const char* environment;
    int status;
    std::string output;
  } rows[] = {
      {"no daemon", std::nullopt, "", 1, "the database daemon qbd does not answer"},
      {"the daemon starts a second later", 1000ms, "", 0, "default: com.example.hello " + hello + "\n"},
      {"no daemon, on purpose", std::nullopt, "QB_NO_SERVER=1 ", 1, "default: none"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.when);
    std::pair<int, std::string> answer;
    const auto start = std::chrono::steady_clock::now();
    std::thread asking([&] { answer = runQbtool("handlers hello:world", row.environment); });
    std::optional<Qbd> qbd;
    if (row.daemonAfter) {
      // The daemon comes up late on purpose, while qbtool waits for one.
      std::this_thread::sleep_for(*row.daemonAfter);
      qbd.emplace();
    }
    asking.join();
    EXPECT_EQ(answer.first, row.status) << answer.second;
    EXPECT_NE(answer.second.find(row.output), std::string::npos) << answer.second;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << "the wait is bounded";
  }
}

}  // namespace
