// The main queue and its drain by the main thread's run loop.
#include "DispatchTesting.h"

#include "Kelvane/KRRunLoop.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace dispatch;

namespace {

bool onMainThread() { return gettid() == getpid(); }

// Runs the main run loop in `mode` until `done` or 10 seconds.
template <class Done>
void runMainLoopUntil(KRRunLoopMode mode, Done done) {
  auto start = std::chrono::steady_clock::now();
  while (!done() && dqtest::secondsSince(start) < 10) KRRunLoopRunInMode(mode, 0.05, FALSE);
}

TEST(MainQueue, DrainedInOrderOnTheMainThreadByTheRunLoop) {
  ASSERT_TRUE(onMainThread());
  std::vector<int> order;
  bool allOnMain = true;
  std::string label;
  std::thread submitter([&] {
    for (int i = 0; i < 300; ++i)
      mainQueue().async([&, i] {
        order.push_back(i);
        allOnMain = allOnMain && onMainThread();
        label = currentQueueLabel();
      });
  });
  submitter.join();
  runMainLoopUntil(kKRRunLoopDefaultMode, [&] { return order.size() == 300; });
  ASSERT_EQ(order.size(), 300u);
  for (int i = 0; i < 300; ++i) ASSERT_EQ(order[i], i);
  EXPECT_TRUE(allOnMain);
  EXPECT_EQ(label, "com.orvane.main");
}

// A private mode serves only its own sources: the main queue waits.
TEST(MainQueue, NotDrainedInAPrivateMode) {
  KRStringRef privateMode = KRSTR("dq.test.private-mode");
  bool ran = false;
  mainQueue().async([&] { ran = true; });
  bool fired = false;
  kr::Ref<KRRunLoopTimerRef> timer = kr::adopt(KRRunLoopTimerCreateWithHandler(
      nullptr, 0, 0.005, 0, 0, [&](KRRunLoopTimerRef) { fired = true; }));
  KRRunLoopAddTimer(KRRunLoopGetMain(), timer, privateMode);
  for (int i = 0; i < 5; ++i) KRRunLoopRunInMode(privateMode, 0.01, FALSE);
  EXPECT_TRUE(fired);
  EXPECT_FALSE(ran);
  KRRunLoopTimerInvalidate(timer);
  runMainLoopUntil(kKRRunLoopDefaultMode, [&] { return ran; });
  EXPECT_TRUE(ran);
}

TEST(MainQueue, SyncFromAWorkerRunsOnTheMainThread) {
  std::atomic<bool> done{false};
  bool onMain = false;
  globalQueue(QoS::Default).async([&] {
    mainQueue().sync([&] { onMain = onMainThread(); });
    done = true;
  });
  runMainLoopUntil(kKRRunLoopDefaultMode, [&] { return done.load(); });
  EXPECT_TRUE(done.load());
  EXPECT_TRUE(onMain);
}

// The main queue is serial: a block that runs the run loop again does not
// see the next main-queue block run inside it.
TEST(MainQueue, NestedRunLoopDoesNotDrainAgain) {
  std::vector<std::string> log;
  mainQueue().async([&] {
    log.push_back("outer begins");
    mainQueue().async([&] { log.push_back("next"); });
    KRRunLoopRunInMode(kKRRunLoopDefaultMode, 0.05, FALSE);
    log.push_back("outer ends");
  });
  runMainLoopUntil(kKRRunLoopDefaultMode, [&] { return log.size() == 3; });
  EXPECT_EQ(log, (std::vector<std::string>{"outer begins", "outer ends", "next"}));
}

TEST(MainQueue, AfterAndTheMainLoopNeverFinishes) {
  bool ran = false;
  mainQueue().after(time(kTimeNow, 20 * static_cast<int64_t>(kNSecPerMSec)), [&] { ran = true; });
  // With the main queue hooked in, the default mode always has something.
  EXPECT_NE(KRRunLoopRunInMode(kKRRunLoopDefaultMode, 0, FALSE), kKRRunLoopRunFinished);
  runMainLoopUntil(kKRRunLoopDefaultMode, [&] { return ran; });
  EXPECT_TRUE(ran);
}

TEST(MainQueueDeathTest, MainDrainsForEver) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        globalQueue(QoS::Default).async([] { mainQueue().async([] { std::exit(onMainThread() ? 7 : 1); }); });
        dispatch::main();
      },
      testing::ExitedWithCode(7), "");
}

}  // namespace
