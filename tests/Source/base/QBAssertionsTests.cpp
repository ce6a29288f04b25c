#include "base/QBAssertions.h"

#include "Log/CrashReport.h"

#include <gtest/gtest.h>

namespace {

void requirePositive(int value) { QB_PARAMETER_ASSERT(value > 0); }

TEST(QBAssertions, ParameterFailureNamesConditionFunctionAndFile) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  requirePositive(1);
  EXPECT_DEATH(requirePositive(0),
               "\\*\\*\\* Assertion failure in void \\{anonymous\\}::requirePositive\\(int\\), "
               "QBAssertionsTests\\.cpp:[0-9]+\nInvalid parameter not satisfying: value > 0\n");
}

TEST(QBAssertions, TheDescriptionIsTheCrashReportMessage) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(requirePositive(-3), "SIGABRT: crash report message: Invalid parameter not satisfying: value > 0");
}

}  // namespace
