// The programs' command lines as a person meets them: --version on every
// program, a usage error that names its reason and shows only that
// command's usage, qbtool quiet by default (only its answer on standard
// output, nothing on standard error), one register line per bundle, one
// line naming the socket when no daemon answers, the status's exit codes
// and the database dump's refusals. The texts are golden files.
#include "DaemonProcess.h"
#include "QBProgramVersion.h"
#include "Support/GoldenFile.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <future>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

namespace {

using namespace daemontest;

// A command run to its end with its standard output and error apart.
struct Split {
  int status = -1;
  std::string out, err;
};

Split runSplit(const std::string& program, const std::vector<std::string>& arguments,
               const std::vector<std::string>& env) {
  testsupport::TempDir dir;
  const std::string errors = (dir.path() / "errors").string();
  std::vector<std::string> shell{"-c", "exec \"$0\" \"$@\" 2>\"$QBTEST_ERRORS\"", program};
  shell.insert(shell.end(), arguments.begin(), arguments.end());
  // The programs' own levels: none chosen by the environment the tests
  // run in.
  std::vector<std::string> variables;
  for (const std::string& entry : env)
    if (entry.rfind("QB_LOG_LEVEL=", 0) != 0) variables.push_back(entry);
  variables.push_back("QBTEST_ERRORS=" + errors);
  Split ran;
  const Ran whole = run("/bin/sh", shell, variables);
  ran.status = whole.status;
  ran.out = whole.output;
  std::ifstream in(errors);
  ran.err.assign(std::istreambuf_iterator<char>(in), {});
  return ran;
}

// "$ <program> <arguments>", the exit status and each stream's text, as the
// golden files hold a run.
std::string transcript(const std::string& name, const std::vector<std::string>& arguments, const Split& ran) {
  std::string text = "$ " + name;
  for (const std::string& argument : arguments) text += " " + argument;
  text += "\n[exit " + std::to_string(ran.status) + "]\n";
  if (!ran.out.empty()) text += "-- stdout --\n" + ran.out;
  if (!ran.err.empty()) text += "-- stderr --\n" + ran.err;
  return text;
}

std::string withoutVersion(std::string text) {
  static const std::regex version(" " + std::regex_replace(std::string(QB_PROJECT_VERSION), std::regex("\\."), "\\.") +
                                  "\n");
  return std::regex_replace(text, version, " <VERSION>\n");
}

TEST(CommandLine, EveryProgramPrintsItsVersionAndRefusesAnUnknownArgument) {
  Place place;
  const struct {
    const char* name;
    const char* program;
  } programs[] = {
      {"qbtool", QB_QBTOOL_PATH}, {"qbd", QB_QBD_PROGRAM}, {"quaybelld", QB_QUAYBELLD_PROGRAM}, {"qbagent", QB_QBAGENT_PROGRAM}};
  std::string text;
  for (const auto& p : programs) {
    SCOPED_TRACE(p.name);
    const Split version = runSplit(p.program, {"--version"}, place.environment());
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, std::string(p.name) + " " + QB_PROJECT_VERSION + "\n");
    EXPECT_EQ(version.err, "");
    text += transcript(p.name, {"--version"}, version);
    // A daemon's usage error: the reason and its usage; nothing starts.
    if (std::string(p.name) != "qbtool") {
      const Split refused = runSplit(p.program, {"--bogus"}, place.environment());
      EXPECT_EQ(refused.status, 64);
      EXPECT_EQ(refused.out, "");
      text += transcript(p.name, {"--bogus"}, refused);
    }
  }
  const Split missingValue = runSplit(QB_QBAGENT_PROGRAM, {"--policy"}, place.environment());
  EXPECT_EQ(missingValue.status, 64);
  text += transcript("qbagent", {"--policy"}, missingValue);
  qbtest::expectMatchesGolden(withoutVersion(text), "programs-version-and-usage.txt");
}

// Each usage error names its reason and shows that command's usage only (an
// unknown command, the whole usage); it exits 2 at once, whether or not a
// daemon answers, and writes nothing on standard output.
TEST(CommandLine, QbtoolUsageErrorsNameTheirReasonAndShowThatCommandsUsage) {
  Place place;  // no daemon: a usage error never waits for one
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"frobnicate"},
      {"info"},
      {"info", "a", "b"},
      {"register"},
      {"register", "--frob", "Hello.app"},
      {"register", "Hello.app", "--query"},
      {"unregister"},
      {"unregister", "a", "b"},
      {"default"},
      {"default", "--remove"},
      {"status", "extra"},
      {"query"},
      {"handlers", "--bogus", "x"},
      {"type"},
      {"open"},
      {"open", "--new", "a"},
      {"checkin"},
      {"running", "x"},
      {"launch"},
      {"launch", "Hello.app", "--stdout"},
      {"launch", "Hello.app", "--loud"},
      {"db", "a", "b"},
      {"db", "--json", "--archive"},
      {"db", "--table"},
      {"db", "--predicate", "name == 1"},
      {"db", "--uid", "me"},
  };
  std::string text;
  for (const auto& arguments : cases) {
    std::string shown;
    for (const std::string& a : arguments) shown += " " + a;
    SCOPED_TRACE("qbtool" + shown);
    const auto started = std::chrono::steady_clock::now();
    const Split ran = runSplit(QB_QBTOOL_PATH, arguments, place.environment());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "a usage error does not wait for a daemon";
    EXPECT_EQ(ran.status, 2);
    EXPECT_EQ(ran.out, "");
    EXPECT_NE(ran.err.find("usage:"), std::string::npos);
    text += transcript("qbtool", arguments, ran);
  }
  qbtest::expectMatchesGolden(text, "qbtool-usage-errors.txt");
  // Asked for, the usage goes to standard output and the tool succeeds.
  const Split help = runSplit(QB_QBTOOL_PATH, {"--help"}, place.environment());
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  EXPECT_EQ(help.out, runSplit(QB_QBTOOL_PATH, {}, place.environment()).err);
}

// Every command that needs the database daemon, without one (and without
// QB_NO_SERVER=1): one line that names the socket it tried, exit 1. The
// session commands name the session daemon's socket alike.
TEST(CommandLine, WithoutADaemonACommandNamesTheSocketItTried) {
  Place place;
  const std::string hello = std::string(QB_SOURCE_DIR) + "/examples/Hello.app";
  // A service's socket file: its name with every byte but letters, digits,
  // "-", "_" and "." written %XX (the place's base makes the names).
  const auto socketOf = [&](const std::string& service) {
    std::string file;
    for (const unsigned char c : service) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
        file += char(c);
      } else {
        char escaped[4];
        std::snprintf(escaped, sizeof escaped, "%%%02X", c);
        file += escaped;
      }
    }
    return (place.serviceFolder() / file).string();
  };
  const std::string database = socketOf(place.base() + ".mapdb");
  const std::string session = (place.serviceFolder() / "com.orvane.stratabase.quaybelld").string();
  const std::string noDatabase =
      "qbtool: cannot open the database: the database daemon qbd does not answer at " + database +
      " (-10822: the daemon cannot be reached)\n";
  const struct {
    std::vector<std::string> arguments;
    std::string err;
  } cases[] = {
      {{"register", hello}, noDatabase},
      {{"unregister", hello}, noDatabase},
      {{"query", "public.plain-text"}, noDatabase},
      {{"default", "public.plain-text"}, noDatabase},
      {{"open", hello}, noDatabase},
      {{"launch", hello}, noDatabase},
      {{"db", "--table", "Bundle"}, noDatabase},
      {{"running"}, "qbtool: no running applications: the session daemon does not answer at " + session + "\n"},
      {{"checkin", hello}, "qbtool: cannot check in " + hello + ": the session daemon does not answer at " + session + "\n"},
  };
  // Together: each waits the library's bound for a daemon that starts.
  std::vector<std::future<Split>> runs;
  for (const auto& c : cases)
    runs.push_back(std::async(std::launch::async, [&] {
      return runSplit(QB_QBTOOL_PATH, c.arguments, place.environment({{"__QBDWQSERVICENAME", ""}}));
    }));
  for (size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(cases[i].arguments.front());
    const Split ran = runs[i].get();
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.err, cases[i].err);
  }
}

// With qbd: qbtool prints only its answer. A first registration is one line
// (and logs no error, in the tool or the daemon); --verbose prints the whole
// unit; the dump refuses a table or key that names nothing.
TEST(CommandLine, QbtoolPrintsOnlyItsAnswer) {
  Place place;
  // A copy, so that the line's path is the test's own.
  const fs::path hello = place.path() / "Hello.app";
  fs::copy(std::string(QB_SOURCE_DIR) + "/examples/Hello.app", hello,
           fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  Process qbd(QB_QBD_PROGRAM, {}, place.environment());
  ASSERT_TRUE(qbd.waitForLine("Starting services:")) << qbd.output();
  const auto tool = [&](const std::vector<std::string>& arguments) {
    return runSplit(QB_QBTOOL_PATH, arguments, place.environment());
  };
  std::string text;
  const Split first = tool({"register", hello.string()});
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(first.err, "") << "only errors reach standard error, and a first registration has none";
  text += transcript("qbtool", {"register", "<TMP>/Hello.app"}, first);
  // A bundle that cannot be registered: its line of error, the others'
  // lines still.
  const Split again = tool({"register", hello.string(), (place.path() / "Missing.app").string()});
  EXPECT_EQ(again.status, 1);
  text += transcript("qbtool", {"register", "<TMP>/Hello.app", "<TMP>/Missing.app"}, again);
  const Split whole = tool({"register", "--verbose", hello.string()});
  EXPECT_EQ(whole.status, 0);
  EXPECT_EQ(whole.out.rfind("==== Hello.app ===", 0), 0u) << whole.out;
  EXPECT_NE(whole.out.find("identifier:                 com.example.hello\n"), std::string::npos) << whole.out;
  const std::vector<std::vector<std::string>> dumps = {
      {"db", "--table", "NoSuchTable"},
      {"db", "--table", "Bundle", "--predicate", "SELF CONTAINS \"com.example.hello\"", "--key", "identifier", "--key",
       "no such field"},
  };
  for (const auto& arguments : dumps) {
    const Split ran = tool(arguments);
    EXPECT_EQ(ran.status, 1);
    text += transcript("qbtool", arguments, ran);
  }
  const Split named = tool({"db", "--table", "Bundle", "--key", "identifier"});
  EXPECT_EQ(named.status, 0) << named.err;
  EXPECT_NE(named.out.find("com.example.hello"), std::string::npos) << named.out;
  qbtest::expectMatchesGolden(text, "qbtool-quiet-answers.txt",
                              qbtest::Normaliser().temporaryFolder(place.path().string()));
  // The daemon logged no failure to get a unit for any of it.
  EXPECT_EQ(qbd.linesWith("Failed to get unit"), std::vector<std::string>{});
}

// Quiet by default; -v (before or after the command) lets the library's log
// through at its default level, and QB_LOG_LEVEL, when set, chooses the level
// itself. Here the tool builds a database of its own (QB_NO_SERVER=1), which
// the library logs at the default level.
TEST(CommandLine, TheLibrarysLogShowsOnlyWhenAskedFor) {
  Place place;
  const fs::path hello = place.path() / "Hello.app";
  fs::copy(std::string(QB_SOURCE_DIR) + "/examples/Hello.app", hello,
           fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  const struct {
    std::vector<std::string> arguments;
    std::string level;  // QB_LOG_LEVEL, "" for none
    bool logs;
  } cases[] = {
      {{"register", hello.string()}, "", false},
      {{"-v", "register", hello.string()}, "", true},
      {{"register", "--verbose", hello.string()}, "", true},
      {{"-v", "register", hello.string()}, "error", false},
      {{"register", hello.string()}, "info", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.front() + " " + c.arguments[1] + " QB_LOG_LEVEL=" + c.level);
    const std::vector<std::string> env = place.environment({{"QB_NO_SERVER", "1"}});
    // runSplit leaves the tests' own QB_LOG_LEVEL out; the case's goes in
    // through the shell.
    const Split ran = runSplit("/usr/bin/env", [&] {
      std::vector<std::string> arguments;
      if (!c.level.empty()) arguments.push_back("QB_LOG_LEVEL=" + c.level);
      arguments.push_back(QB_QBTOOL_PATH);
      arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
      return arguments;
    }(), env);
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.err.find("<Default>") != std::string::npos, c.logs) << ran.err;
  }
}

}  // namespace
