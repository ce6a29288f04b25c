/*
 * Checks the path of a log message from its handle to the place where it is written. A handle
 * stands for a subsystem and category, the threshold decides whether a message passes, and the
 * text is then formatted and given to the current sink. Threshold, privacy setting and sink are
 * shared by the whole process, so tests that change them must put them back. Most tests read
 * messages through a CaptureSink, one reads the real standard-error line through a pipe, and one
 * starts the program again to see the settings made at load time.
 */
#include "Log/Log.h"
#include "Log/Sink.h"

#include "Kelvane/KRString.h"

#include "Support/RunSelf.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

const Log::Handle& dbLog() { return Log::Handle::get("com.orvane.quaybell", "db"); }

TEST(LogHandle, OneHandlePerSubsystemAndCategory) {
  const Log::Handle& a = Log::Handle::get("com.orvane.quaybell", "db");
  // The names arrive in temporary strings here, so finding the same handle proves that the lookup
  // compares text and not addresses.
  const Log::Handle& b = Log::Handle::get(std::string("com.orvane.quaybell"), std::string("db"));
  const Log::Handle& c = Log::Handle::get("com.orvane.quaybell", "open");
  // The key keeps the two names apart: ("a.b", "c") is not ("a", "b.c").
  const Log::Handle& d = Log::Handle::get("com.orvane.quaybell.db", "");
  EXPECT_EQ(&a, &b);
  EXPECT_NE(&a, &c);
  EXPECT_NE(&a, &d);
  EXPECT_STREQ(c.subsystem(), "com.orvane.quaybell");
  EXPECT_STREQ(c.category(), "open");
}

TEST(LogHandle, HandlesAreMadeOnceAcrossThreads) {
  const Log::Handle* seen[8] = {};
  std::vector<std::thread> threads;
  // Each thread writes only its own slot and the slots are read after the joins, so the array
  // needs no lock.
  for (auto& slot : seen) threads.emplace_back([&slot] { slot = &Log::Handle::get("com.orvane.quaybell", "race"); });
  for (auto& t : threads) t.join();
  for (auto* h : seen) EXPECT_EQ(h, seen[0]);
}

TEST(LogLevels, ThresholdFiltersAndIsEnabledAgrees) {
  Log::CaptureSink capture(Log::Level::Error);
  const Log::Level all[] = {Log::Level::Debug, Log::Level::Info, Log::Level::Default, Log::Level::Error,
                            Log::Level::Fault};
  for (Log::Level l : all) dbLog().log(l, "%{public}s", Log::levelName(l));
  EXPECT_EQ(capture.texts(), (std::vector<std::string>{"Error", "Fault"}));
  EXPECT_FALSE(dbLog().enabled(Log::Level::Default));
  EXPECT_TRUE(dbLog().enabled(Log::Level::Error));

  // An empty threshold turns every level off, Fault included. The capture puts the earlier
  // threshold back when it goes out of scope.
  Log::setThreshold(std::nullopt);
  for (Log::Level l : all) EXPECT_FALSE(dbLog().enabled(l));
  dbLog().log(Log::Level::Fault, "dropped");
  EXPECT_EQ(capture.entries().size(), 2u);
}

TEST(LogLevels, MacrosDoNotEvaluateArgumentsWhenOff) {
  Log::CaptureSink capture(Log::Level::Info);
  int evaluated = 0;
  // The counter rises only if a macro evaluates its argument: it stays 0 for the Debug message
  // below the Info threshold and reaches 1 with the Info message.
  auto count = [&] { return ++evaluated; };
  QB_LOG_DEBUG(dbLog(), "%d", count());
  EXPECT_EQ(evaluated, 0);
  QB_LOG_INFO(&dbLog(), "info %d", count());
  QB_LOG_DEFAULT(dbLog(), "plain");
  QB_LOG_ERROR(dbLog(), "error %{public}s", "x");
  QB_LOG_FAULT(dbLog(), "fault");
  EXPECT_EQ(evaluated, 1);
  auto entries = capture.entries();
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].text, "info 1");
  EXPECT_EQ(entries[0].level, Log::Level::Info);
  EXPECT_EQ(entries[0].subsystem, "com.orvane.quaybell");
  EXPECT_EQ(entries[0].category, "db");
  EXPECT_EQ(entries[2].level, Log::Level::Error);
  EXPECT_EQ(entries[3].level, Log::Level::Fault);
}

TEST(LogLevels, NamesParseInAnyCase) {
  EXPECT_EQ(Log::parseLevel("DEBUG"), Log::Level::Debug);
  EXPECT_EQ(Log::parseLevel("Fault"), Log::Level::Fault);
  // "off" and an unknown word give the same empty result, so the caller must tell them apart. The
  // environment test below expects "off" to silence logging but "nonsense" to fall back to
  // Default.
  EXPECT_EQ(Log::parseLevel("off"), std::nullopt);
  EXPECT_EQ(Log::parseLevel("verbose"), std::nullopt);
  EXPECT_EQ(Log::parseLevel(""), std::nullopt);
}

// Restores the environment and the settings read from it.
class LogEnvironment : public ::testing::Test {
 protected:
  void TearDown() override {
    // The variables must be gone before the reload, or it would read the test's values again.
    unsetenv("QB_LOG_LEVEL");
    unsetenv("QB_LOG_PRIVATE");
    Log::reloadEnvironment();
  }
};

TEST_F(LogEnvironment, LevelAndPrivacyComeFromTheEnvironment) {
  struct {
    const char* level;
    std::optional<Log::Level> expected;
  } levels[] = {{"debug", Log::Level::Debug}, {"ERROR", Log::Level::Error}, {"off", std::nullopt},
                {"nonsense", Log::Level::Default}, {nullptr, Log::Level::Default}};
  for (auto& c : levels) {
    if (c.level) setenv("QB_LOG_LEVEL", c.level, 1);
    else unsetenv("QB_LOG_LEVEL");
    Log::reloadEnvironment();
    EXPECT_EQ(Log::threshold(), c.expected) << (c.level ? c.level : "(unset)");
  }
  struct {
    const char* value;
    bool shown;
  } privacy[] = {{"1", true}, {"YES", true}, {"true", true}, {"0", false}, {"", false}, {nullptr, false}};
  // An empty value hides private data just as an unset variable does.
  for (auto& c : privacy) {
    if (c.value) setenv("QB_LOG_PRIVATE", c.value, 1);
    else unsetenv("QB_LOG_PRIVATE");
    Log::reloadEnvironment();
    EXPECT_EQ(Log::privateDataShown(), c.shown) << (c.value ? c.value : "(unset)");
    EXPECT_EQ(Log::format("%{private}s", "secret"), c.shown ? "secret" : "<private>");
  }
}

TEST_F(LogEnvironment, CapturedTextFollowsThePrivacySetting) {
  Log::CaptureSink capture;
  QB_LOG_DEFAULT(dbLog(), "path %@", KRSTR("/Users/a/secret"));
  setenv("QB_LOG_PRIVATE", "1", 1);
  // With QB_LOG_LEVEL unset, the reload also moves the threshold from the capture's Debug to
  // Default, so the second message must be at Default or above to be captured.
  Log::reloadEnvironment();
  QB_LOG_DEFAULT(dbLog(), "path %@", KRSTR("/Users/a/secret"));
  // The first entry stays hidden after the setting changes, because the text is made when the
  // message is logged and not when it is read.
  EXPECT_EQ(capture.texts(), (std::vector<std::string>{"path <private>", "path /Users/a/secret"}));
}

// The settings as the library read them when it was loaded.
QB_TEST_ROLE_MAIN(logSettings) {
  qbtest::sayExecutionMode();
  auto level = Log::threshold();
  qbtest::say(std::string("level ") + (level ? Log::levelName(*level) : "off") + ", private " +
              (Log::privateDataShown() ? "shown" : "hidden") + "\n");
  return 0;
}

TEST(LogEnvironmentOfAPrivilegedProgram, IsIgnored) {
  const std::vector<std::string> env = {"QB_TEST_ROLE=logSettings", "QB_LOG_LEVEL=debug", "QB_LOG_PRIVATE=1"};
  // The ordinary run comes first to prove that these variables take effect. Only then does the
  // same list giving the defaults in the privileged run show that they were ignored.
  EXPECT_EQ(qbtest::runSelf(env).output, "secure 0\nlevel Debug, private shown\n");

  std::string whyNot;
  auto privileged = qbtest::runPrivileged(env, 65534, whyNot);
  if (!privileged) GTEST_SKIP() << whyNot;
  EXPECT_EQ(privileged->output, "secure 1\nlevel Default, private hidden\n");
}

TEST(LogSink, CaptureRestoresThePreviousSinkAndThreshold) {
  // Fault differs from the level of either capture, so each step back is visible: Info inside,
  // Debug after the inner one ends, Fault after the outer one.
  Log::setThreshold(Log::Level::Fault);
  {
    Log::CaptureSink outer;
    {
      Log::CaptureSink inner(Log::Level::Info);
      QB_LOG_INFO(dbLog(), "to inner");
    }
    EXPECT_EQ(Log::threshold(), Log::Level::Debug);
    QB_LOG_DEBUG(dbLog(), "to outer");
    // The inner message is missing here, so a nested capture replaces the outer sink instead of
    // adding to it.
    EXPECT_EQ(outer.texts(), std::vector<std::string>{"to outer"});
  }
  EXPECT_EQ(Log::threshold(), Log::Level::Fault);
  Log::reloadEnvironment();
}

// The standard-error line, read back through a pipe.
TEST(LogSink, StandardErrorLine) {
  const std::optional<Log::Level> saved = Log::threshold();
  Log::setThreshold(Log::Level::Error);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Text still buffered must reach the real standard error before the descriptor is switched, or
  // it would end up in the pipe.
  fflush(stderr);
  int savedStderr = dup(STDERR_FILENO);
  dup2(fds[1], STDERR_FILENO);
  QB_LOG_ERROR(Log::Handle::get("com.orvane.quaybell", "open"), "failed with %d", -10814);
  QB_LOG_DEFAULT(dbLog(), "below the threshold");
  dup2(savedStderr, STDERR_FILENO);
  close(savedStderr);
  // With this, the last write end is closed, so the read below returns 0 if nothing was logged
  // instead of waiting forever.
  close(fds[1]);
  char buf[512] = {};
  ssize_t n = read(fds[0], buf, sizeof buf - 1);
  close(fds[0]);
  // The threshold is restored before the assertion, which leaves the test when it fails.
  Log::setThreshold(saved);
  ASSERT_GT(n, 0);
  std::string line(buf, static_cast<size_t>(n));
  // The whole output must be this single line, so the message below the threshold would break the
  // match if it were written.
  std::regex shape(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6}[+-]\d{4} )" + std::string(program_invocation_short_name) +
                   R"(\[\d+:\d+\] \[com\.orvane\.quaybell:open\] <Error> failed with -10814\n$)");
  EXPECT_TRUE(std::regex_match(line, shape)) << line;
}

TEST(LogSink, ConcurrentWritersLoseNothing) {
  Log::CaptureSink capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      // The thread number and counter make each text distinct, and 4 threads with 250 messages
      // each must give 1000 entries.
      for (int i = 0; i < 250; ++i) QB_LOG_DEFAULT(dbLog(), "%d-%d", t, i);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(capture.entries().size(), 1000u);
}

}  // namespace
