/*
 * Tests that once() runs its function a single time per flag, under a race as well as before
 * main(), and that a function which throws does not count as having run.
 */
#include "DispatchTesting.h"

#include <gtest/gtest.h>

#include <latch>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace dispatch;

namespace {

// Threads released together race for the flag: the function runs once, and
// every caller returns only after it, seeing what it wrote.
TEST(Once, RunsOnceUnderARace) {
  for (int round = 0; round < 20; ++round) {
    OnceFlag flag;
    std::atomic<int> runs{0};
    int value = 0;
    constexpr int kThreads = 8;
    std::latch start(kThreads);
    std::atomic<int> sawValue{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&] {
        start.arrive_and_wait();
        once(flag, [&] {
          runs.fetch_add(1);
          // Gives other threads a chance to reach once() while the function is still running; a
          // caller let through too early could find value still 0.
          std::this_thread::yield();
          value = 42;
        });
        if (value == 42) sawValue.fetch_add(1);
      });
    for (auto& t : threads) t.join();
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(sawValue.load(), kThreads);
    EXPECT_TRUE(flag.done());
  }
}

TEST(Once, AThrowingFunctionLeavesTheFlagUnset) {
  OnceFlag flag;
  EXPECT_THROW(once(flag, [] { throw std::runtime_error("no"); }), std::runtime_error);
  EXPECT_FALSE(flag.done());
  int runs = 0;
  // Runs because the throw left the flag unset; the next call finds it done, so runs stays 1.
  once(flag, [&] { ++runs; });
  once(flag, [&] { ++runs; });
  EXPECT_EQ(runs, 1);
}

TEST(OnceDeathTest, CallingAgainFromInsideAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        static OnceFlag flag;
        once(flag, [] { once(flag, [] {}); });
      },
      "once\\(\\) was called again from inside its own function");
}

// A static flag works before main(): it is constant-initialised.
OnceFlag gEarlyFlag;
int gEarlyRuns = 0;
// The initialiser calls once() during static initialisation, so the call in the test below must
// find the flag done and leave the count at 1.
[[maybe_unused]] const bool gEarly = [] {
  once(gEarlyFlag, [] { ++gEarlyRuns; });
  return true;
}();

TEST(Once, WorksFromStaticConstructors) {
  once(gEarlyFlag, [] { ++gEarlyRuns; });
  EXPECT_EQ(gEarlyRuns, 1);
}

}  // namespace
