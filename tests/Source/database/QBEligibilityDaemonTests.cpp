// Eligibility answers across processes: a client's eligibility cache asks the
// daemon's read service, which answers domain 122 from its own cache over
// the platform's answers and refuses every other domain (-50) and every peer
// that may not map the database (-54); a change of the answers posted by the
// platform reaches both caches and every listener; a stopped daemon holds
// back only the thread that asks it, and that one only as long as the bound.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "DaemonProcessSupport.h"
#include "Support/SignalProcess.h"
#include "Support/OtherUser.h"
#include "Support/RunSelf.h"
#include "Support/StoppedProcess.h"

namespace {

namespace fs = std::filesystem;
using dbprocess::Child;
using namespace std::chrono_literals;

class EligibilityProcessTest : public ::testing::Test {
 protected:
  EligibilityProcessTest() {
    fs::create_directories(answers_);
    writeAnswers(4);
  }
  // The platform's answers: domain 122 answers `answer`, domain 130 answers 4.
  void writeAnswers(uint64_t answer) {
    const fs::path file = answers_ / "answers.plist";
    std::ofstream(file.string() + ".new")
        << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>122</key><integer>" << answer
        << "</integer><key>130</key><integer>4</integer></dict></plist>";
    ::chmod((file.string() + ".new").c_str(), 0644);
    fs::rename(file.string() + ".new", file);
  }
  std::unique_ptr<Child> start(const std::string& role, std::vector<std::string> env = {}) {
    env.push_back("QB_ELIGIBILITY_DIR=" + answers_.string());
    return dbprocess::startRole(role, std::move(env));
  }
  static uint64_t milliseconds(const std::string& line) {
    const size_t at = line.rfind(" ms ");
    return at == std::string::npos ? 0 : std::stoull(line.substr(at + 4));
  }

  dbprocess::SharedFolders folders_;
  fs::path answers_ = folders_.path() / "eligibility";
};

TEST_F(EligibilityProcessTest, Domain122IsAnsweredThroughTheReadServiceAndOtherDomainsRefused) {
  auto daemon = start("eligibility-daemon");
  auto client = start("eligibility-client");
  EXPECT_EQ(client->ask("ask 122"), "answer 4");
  EXPECT_EQ(client->ask("ask 130"), "err -50 Can't ask to evaluate domain 130")
      << "the daemon answers only domain 122, whatever the platform knows";
  EXPECT_EQ(client->ask("ask 18446744073709551615"), "err -50 Can't ask to evaluate domain 18446744073709551615");
}

TEST_F(EligibilityProcessTest, APostedChangeMakesBothCachesAskAgainAndRunsEachListenerOnce) {
  auto daemon = start("eligibility-daemon");
  auto client = start("eligibility-client");
  EXPECT_EQ(client->ask("listen A"), "listening");
  EXPECT_EQ(client->ask("listen B"), "listening");
  EXPECT_EQ(client->ask("ask 122"), "answer 4");
  writeAnswers(2);
  EXPECT_EQ(client->ask("ask 122"), "answer 4") << "kept until the platform posts the change";
  // The daemon's process posts it (this process's notifications may use
  // another test's folder).
  EXPECT_EQ(daemon->ask("post"), "posted");
  std::vector<std::string> changes;
  for (int i = 0; i < 2; ++i) {
    std::optional<std::string> line = client->waitFor("changed ");
    ASSERT_TRUE(line);
    changes.push_back(*line);
  }
  std::sort(changes.begin(), changes.end());
  EXPECT_EQ(changes, (std::vector<std::string>{"changed A", "changed B"}));
  // The daemon's cache was emptied as well: the answer is the new one.
  EXPECT_EQ(client->ask("ask 122"), "answer 2");
  EXPECT_FALSE(client->readLine(300ms)) << "no listener ran twice";
}

TEST_F(EligibilityProcessTest, AStoppedDaemonHoldsBackOnlyTheAskerAndThatOneUntilTheBound) {
  auto daemon = start("eligibility-daemon");
  auto client = start("eligibility-client");
  EXPECT_EQ(client->ask("ask 122"), "answer 4");
  ASSERT_TRUE(qbtest::stopProcess(daemon->pid()));
  EXPECT_EQ(client->ask("ask-later 5"), "started");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(client->ask("ask 122"), "answer 4") << "a cached answer is served meanwhile";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  std::optional<std::string> later = client->waitFor("later ", 10s);
  qbtest::signalProcess(daemon->pid(), SIGCONT);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->rfind("later err ", 0), 0u) << *later;
  EXPECT_GE(milliseconds(*later), 1900u) << *later;
  EXPECT_LT(milliseconds(*later), 4000u) << *later;
}

// A process of another user asking the system instance may not map its
// database: its question is refused with -54, naming the entitlement that
// allows mapping (the daemon here connects every peer, so that the request
// itself decides).
TEST_F(EligibilityProcessTest, AProcessThatMayNotMapTheDatabaseIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "the system instance runs as root";
  QB_SKIP_UNLESS_USER_CAN_RUN_THIS_PROGRAM(65534);
  for (fs::path p = folders_.path() / "services"; p != p.parent_path(); p = p.parent_path())
    if (p == fs::temp_directory_path()) break;
    else ::chmod(p.c_str(), 0755);
  QB_SKIP_UNLESS_USER_CAN_REACH(65534, (folders_.path() / "services").string());
  auto daemon = start("eligibility-daemon", {"QBET_CONNECT_EVERY_PEER=1"});
  qbtest::RoleOutcome outcome = qbtest::runSelf({"QBDB_TEST_ROLE=eligibility-ask-system"}, 65534);
  EXPECT_EQ(outcome.exitStatus, 0);
  // The role says its outcome after the test program's banner.
  const std::string said = outcome.output.substr(outcome.output.rfind('\n', outcome.output.size() - 2) + 1);
  EXPECT_EQ(said, "err -54 com.orvane.private.stratabase.canmapqbdatabase\n") << outcome.output;
}

}  // namespace
