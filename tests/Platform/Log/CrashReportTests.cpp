#include "Log/CrashReport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>

namespace {

class CrashReport : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
  void TearDown() override { Log::setCrashReportMessage(nullptr); }
};

TEST_F(CrashReport, MessageIsSetAndCleared) {
  static const char kFirst[] = "Quaybell: registering A";
  EXPECT_EQ(Log::crashReportMessage(), nullptr);
  Log::setCrashReportMessage(kFirst);
  EXPECT_EQ(Log::crashReportMessage(), kFirst);
  Log::setCrashReportMessage(nullptr);
  EXPECT_EQ(Log::crashReportMessage(), nullptr);
}

void crashWithMessage(const char* message) {
  Log::setCrashReportMessage(message);
  volatile uintptr_t address = 16;
  *reinterpret_cast<volatile int*>(address) = 1;
}

TEST_F(CrashReport, FaultWritesTheMessageThenDies) {
  EXPECT_DEATH(crashWithMessage("Reading localized string from /A.app"),
               "\\] SIGSEGV: crash report message: Reading localized string from /A\\.app\n");
}

TEST_F(CrashReport, SentSignalsWriteTheMessageThenDie) {
  const struct {
    int number;
    const char* expected;
  } cases[] = {
      {SIGABRT, "SIGABRT: crash report message: abort here"},
      {SIGBUS, "SIGBUS: crash report message: abort here"},
      {SIGILL, "SIGILL: crash report message: abort here"},
      {SIGFPE, "SIGFPE: crash report message: abort here"},
  };
  for (const auto& c : cases) {
    EXPECT_DEATH(
        {
          Log::setCrashReportMessage("abort here");
          raise(c.number);
        },
        c.expected);
  }
}

TEST_F(CrashReport, NoMessageWritesNothing) {
  // The handler stays installed after the message is cleared; it then writes
  // nothing and the signal still ends the process.
  EXPECT_DEATH(
      {
        Log::setCrashReportMessage("set once");
        Log::setCrashReportMessage(nullptr);
        fputs("before\n", stderr);
        abort();
      },
      "^before\n$");
}

}  // namespace
