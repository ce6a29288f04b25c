// qbd over whole runs as a person makes them: seeding a new database shows
// its progress (in the log every few hundred items, and in `qbtool status`
// while it seeds, which then exits 3), `qbtool status` answers 1 without a
// daemon and 0 with one, and a healthy
// run of qbd and quaybelld with the samples logs no error.
#include "Support/WaitUntil.h"
#include "Support/SignalProcess.h"
#include "DaemonProcess.h"
#include "Support/BundleFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

namespace {

using namespace daemontest;

using qbtest::writeApplication;

// The lines of a program's output at the error or fault level.
std::vector<std::string> errorLines(const std::string& output) {
  std::vector<std::string> lines;
  for (size_t start = 0, end; start < output.size(); start = end + 1) {
    end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    const std::string line = output.substr(start, end - start);
    if (line.find("<Error>") != std::string::npos || line.find("<Fault>") != std::string::npos) lines.push_back(line);
  }
  return lines;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

TEST(QbtoolStatus, AnswersOneWithoutADaemonAndZeroWithIt) {
  Place place;
  const Ran alone = run(QB_QBTOOL_PATH, {"status"}, place.environment());
  EXPECT_EQ(alone.status, 1);
  EXPECT_NE(alone.output.find("status 0x0 (no answer)\n"), std::string::npos) << alone.output;
  Process qbd(QB_QBD_PROGRAM, {}, place.environment());
  ASSERT_TRUE(qbd.waitForLine("Starting services:")) << qbd.output();
  // Seeding an empty root ends at once; the status word then says seeded.
  Ran answered{};
  qbtest::waitUntil(
      [&] {
        answered = run(QB_QBTOOL_PATH, {"status"}, place.environment({{"QB_LOG_LEVEL", "off"}}));
        return answered.output.find("seeding") == std::string::npos;
      },
      std::chrono::seconds(30));
  EXPECT_EQ(answered.status, 0);
  EXPECT_EQ(answered.output, "status 0x100 seeded\n");
}

TEST(QbdSeeding, ShowsItsProgressEveryFewHundredItemsAndInTheStatusWhileItSeeds) {
  Place place;
  constexpr int kApplications = 600;
  for (int i = 0; i < kApplications; ++i)
    writeApplication(place.root() / "Applications" / ("App" + std::to_string(i) + ".app"),
                     "org.example.seeding.app" + std::to_string(i));
  Process qbd(QB_QBD_PROGRAM, {}, place.environment());
  ASSERT_TRUE(qbd.waitForLine("Starting services:")) << qbd.output();
  // Asked while it seeds, the status shows the items done of those found.
  const std::regex seedingStatus("status 0x[0-9a-f]+ seeding( [a-z-]+)* ([0-9]+)/([0-9]+)\n");
  bool sawProgress = false;
  std::string last;
  for (int i = 0; i < 3000; ++i) {
    const Ran status = run(QB_QBTOOL_PATH, {"status"}, place.environment({{"QB_LOG_LEVEL", "off"}}));
    // The exit status says it too: 3 while it seeds, 0 once it runs.
    ASSERT_EQ(status.status, status.output.find(" seeding") != std::string::npos ? 3 : 0) << status.output;
    last = status.output;
    std::smatch parts;
    // Before it reaches the application folders it has found nothing (0/0);
    // from then on it has found every application.
    if (std::regex_match(last, parts, seedingStatus) && std::stoull(parts[3]) != 0) {
      sawProgress = true;
      EXPECT_LE(std::stoull(parts[2]), std::stoull(parts[3])) << last;
      EXPECT_GE(std::stoull(parts[3]), uint64_t(kApplications)) << last;
    }
    if (last.find("seeded") != std::string::npos) break;
  }
  EXPECT_EQ(last, "status 0x100 seeded\n");
  EXPECT_TRUE(sawProgress) << "no status was asked while the daemon seeded";
  // The log: a line every 250 items and one at the end, and no line per
  // bundle at the default level.
  ASSERT_TRUE(qbd.waitForLine("#QBDatabaseBuilder gc and save")) << qbd.output();
  const std::vector<std::string> progress = qbd.linesWith("#QBDatabaseBuilder seeding: ");
  ASSERT_GE(progress.size(), 3u) << qbd.output();
  for (int at : {250, 500})
    EXPECT_NE(progress[size_t(at / 250 - 1)].find("seeding: " + std::to_string(at) + " of "), std::string::npos)
        << progress[size_t(at / 250 - 1)];
  EXPECT_NE(progress.back().find(" items registered or tried"), std::string::npos);
  const std::string& log = qbd.output();
  EXPECT_LT(std::count(log.begin(), log.end(), '\n'), kApplications / 4)
      << "a line per bundle:\n"
      << qbd.output().substr(0, 4000);
  EXPECT_EQ(errorLines(qbd.output()), std::vector<std::string>{}) << joined(errorLines(qbd.output()));
}

// The samples registered, asked about, made defaults, checked in and
// listed, over two runs of qbd and one of quaybelld: nothing logs an error.
TEST(QbdLog, AHealthyRunWithTheSamplesLogsNoError) {
  Place place;
  // What a seeding finds: an application, and one with a localization but
  // no development region.
  writeApplication(place.root() / "Applications" / "Plain.app", "org.example.plain");
  writeApplication(place.root() / "Applications" / "Bonjour.app", "org.example.bonjour")
      .resource("fr.lproj/InfoPlist.strings", "\"KRBundleName\" = \"Bonjour\";\n");
  const std::string hello = std::string(QB_SOURCE_DIR) + "/examples/Hello.app";
  const std::string text = std::string(QB_SOURCE_DIR) + "/examples/greeting.txt";
  const std::vector<std::string> env = place.environment({{"__QBDWQSERVICENAME", "com.orvane.stratabase.quaybelld.test"}});
  std::string logs;
  const auto tool = [&](const std::vector<std::string>& arguments) {
    const Ran ran = run(QB_QBTOOL_PATH, arguments, env);
    EXPECT_EQ(ran.status, 0) << ran.output;
    logs += ran.output;
  };
  for (int runOfQbd = 0; runOfQbd < 2; ++runOfQbd) {
    Process qbd(QB_QBD_PROGRAM, {}, env);
    ASSERT_TRUE(qbd.waitForLine("Starting services:")) << qbd.output();
    if (runOfQbd == 0) {
      tool({"register", hello, QB_GREETER_BUNDLE});
      tool({"default", "public.plain-text", "com.example.greeter"});
      tool({"default", "hello", "com.example.hello"});
    }
    tool({"query", text, "hello:world"});
    tool({"handlers", text});
    tool({"type", text});
    tool({"status"});
    if (runOfQbd == 1) {
      Process quaybelld(QB_QUAYBELLD_PROGRAM, {}, env);
      ASSERT_TRUE(quaybelld.waitForLine("quaybelld: serving")) << quaybelld.output();
      Process checkin(QB_QBTOOL_PATH, {"checkin", hello}, env);
      ASSERT_TRUE(checkin.waitForLine("checked in as")) << checkin.output();
      tool({"running"});
      ASSERT_EQ(qbtest::signalProcess(checkin.pid(), SIGTERM), 0);
      EXPECT_EQ(checkin.waitForExit(), 0);
      logs += checkin.output();
      ASSERT_EQ(qbtest::signalProcess(quaybelld.pid(), SIGTERM), 0);
      EXPECT_EQ(quaybelld.waitForExit(), 0);
      logs += quaybelld.output();
    }
    ASSERT_EQ(qbtest::signalProcess(qbd.pid(), SIGTERM), 0);
    EXPECT_EQ(qbd.waitForExit(), 0);
    logs += qbd.output();
  }
  EXPECT_EQ(errorLines(logs), std::vector<std::string>{}) << joined(errorLines(logs));
}

}  // namespace
