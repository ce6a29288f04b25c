// The waiting helper: it returns as soon as the condition holds, answers the
// condition's last word at the deadline, and asks again after the deadline so
// that an event at the last moment still counts.
#include "Support/WaitUntil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(WaitUntil, ReturnsOnceTheConditionHoldsAndFailsOnlyAtTheDeadline) {
  std::atomic<bool> done{false};
  std::thread later([&] {
    std::this_thread::sleep_for(30ms);
    done = true;
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(qbtest::waitUntil([&] { return done.load(); }, 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "returned when the condition held, not at the deadline";
  later.join();

  int asked = 0;
  EXPECT_FALSE(qbtest::waitUntil([&] { return ++asked < 0; }, 20ms));
  EXPECT_GE(asked, 2) << "asked at once and again at the deadline";

  int calls = 0;
  EXPECT_TRUE(qbtest::waitUntil([&] { return ++calls > 1; }, 0ms)) << "the answer after the deadline counts";
}

}  // namespace
