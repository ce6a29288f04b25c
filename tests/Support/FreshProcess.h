// FreshProcess.h — runs the current test again, alone, in a new process of
// this program. It is for a test whose subject keeps process-wide state that
// nothing may take back (a start-up that happens once per process): run with
// the rest of its program, the test would see what the tests before it left.
//
//   TEST(Suite, Name) {
//     if (!qbtest::inFreshProcess()) return;  // here: the new process's verdict
//     ...                                     // there: the test itself
//   }
//
// The new process runs only this test (QB_TEST_FRESH_PROCESS names it there);
// when it fails, its output is this test's failure message, and when it
// skips, this test skips too.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "Support/RunSelf.h"

namespace qbtest {

inline bool inFreshProcess() {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string name = std::string(test->test_suite_name()) + "." + test->name();
  const char* running = std::getenv("QB_TEST_FRESH_PROCESS");
  if (running && name == running) return true;
  RoleOutcome outcome = runSelf({"QB_TEST_FRESH_PROCESS=" + name, "QB_TEST_ROLE="}, std::nullopt, "/proc/self/exe",
                                {"--gtest_filter=" + name});
  if (outcome.exitStatus == 0 && outcome.output.find("[  SKIPPED ] " + name) != std::string::npos) {
    [&] { GTEST_SKIP() << "skipped in its new process:\n" << outcome.output; }();
    return false;
  }
  EXPECT_EQ(outcome.exitStatus, 0) << outcome.output;
  EXPECT_NE(outcome.output.find("[       OK ] " + name), std::string::npos)
      << "the new process did not pass the test:\n" << outcome.output;
  return false;
}

}  // namespace qbtest
