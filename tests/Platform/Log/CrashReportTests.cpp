#include "Log/CrashReport.h"
#include "Support/WaitUntil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <optional>
#include <thread>
#include <unistd.h>

namespace {

class CrashReport : public ::testing::Test {
 protected:
  // The threadsafe style starts the test program afresh for each death test instead of continuing
  // from a bare fork, which matters because another test here starts threads.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
  // The pointer outlives a test, and MessageIsSetAndCleared expects to start from null.
  void TearDown() override { Log::setCrashReportMessage(nullptr); }
};

TEST_F(CrashReport, MessageIsSetAndCleared) {
  static const char kFirst[] = "Quaybell: registering A";
  EXPECT_EQ(Log::crashReportMessage(), nullptr);
  Log::setCrashReportMessage(kFirst);
  // This compares addresses, not text: the caller's pointer itself is kept, so the array must
  // outlive its use as the message.
  EXPECT_EQ(Log::crashReportMessage(), kFirst);
  Log::setCrashReportMessage(nullptr);
  EXPECT_EQ(Log::crashReportMessage(), nullptr);
}

TEST_F(CrashReport, AHoldKeepsItsMessageUntilItEnds) {
  static const char kFirst[] = "first";
  static const char kSecond[] = "second";
  Log::setCrashReportMessage(kFirst);
  std::optional<Log::CrashReportMessageHold> hold;
  hold.emplace();
  std::atomic<bool> waited{false};
  std::thread writer([&] {
    Log::setCrashReportMessage(kSecond);
    Log::waitForCrashReportReaders();
    waited = true;
  });
  EXPECT_TRUE(qbtest::waitUntil([] { return Log::crashReportMessage() == kSecond; }));
  EXPECT_EQ(hold->message(), kFirst);
  EXPECT_EQ(Log::CrashReportMessageHold().message(), kSecond);
  // A wait that ended with the hold still taken shows here; a slow machine
  // can hide it, never fail the test. The writer spins in its wait, so no
  // event shows it there: the pause only gives a wrong end the time to show.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(waited.load());
  hold.reset();
  writer.join();
  EXPECT_TRUE(waited.load());
  Log::waitForCrashReportReaders();  // nobody reads: returns at once
}

void crashWithMessage(const char* message) {
  Log::setCrashReportMessage(message);
  // Address 16 lies in the unmapped first page, and volatile keeps the compiler from reasoning
  // about the store.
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

void previousHandler(int) {
  const char text[] = "previous handler\n";
  (void)!write(STDERR_FILENO, text, sizeof text - 1);
  // _exit may be called from a signal handler, and code 3 shows that this handler ended the
  // process.
  _exit(3);
}

TEST_F(CrashReport, ThePreviousHandlerRunsAfterTheMessage) {
  EXPECT_EXIT(
      {
        signal(SIGSEGV, previousHandler);
        crashWithMessage("chained");
      },
      ::testing::ExitedWithCode(3), "crash report message: chained\nprevious handler\n");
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
