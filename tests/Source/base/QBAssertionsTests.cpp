/*
 * Checks, through death tests, the text that raiseAssertionFailure leaves on standard error as it
 * ends the process.
 */
#include <gtest/gtest.h>

#include "base/QBAssertions.h"

namespace {

TEST(QBAssertions, FailureNamesFunctionFileAndDescriptionAndIsTheCrashMessage) {
  // Threadsafe style runs the test program afresh for the dying statement instead of continuing
  // from a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      Quaybell::raiseAssertionFailure("void f(int)", "QBUtils", "Must call f from within the Quaybell daemon."),
      "\\*\\*\\* Assertion failure in void f\\(int\\), QBUtils: Must call f from within the Quaybell daemon\\.");
  EXPECT_DEATH(Quaybell::raiseAssertionFailure("g", "QBUtils", "text"),
               "SIGABRT: crash report message: \\*\\*\\* Assertion failure in g, QBUtils: text");
}

}  // namespace
