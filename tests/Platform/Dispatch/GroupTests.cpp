#include "DispatchTesting.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace dispatch;

namespace {

TEST(Group, WaitReturnsWhenAllWorkHasFinishedAndSeesItsWrites) {
  Queue q = Queue::concurrent("dq.group.work");
  Group g = Group::create();
  std::vector<int> values(500, 0);
  for (int i = 0; i < 500; ++i) q.async(g, [&values, i] { values[i] = i + 1; });
  ASSERT_EQ(g.wait(dqtest::deadline()), 0);
  for (int i = 0; i < 500; ++i) ASSERT_EQ(values[i], i + 1);
}

TEST(Group, WaitTimesOutWhileWorkIsHeld) {
  Group g = Group::create();
  Semaphore release = Semaphore::create(0);
  Semaphore finished = Semaphore::create(0);
  globalQueue(QoS::Default).async(g, [&] {
    release.wait(dqtest::deadline());
    finished.signal();
  });
  EXPECT_NE(g.wait(kTimeNow), 0);
  auto start = std::chrono::steady_clock::now();
  EXPECT_NE(g.wait(time(kTimeNow, 30 * static_cast<int64_t>(kNSecPerMSec))), 0);
  EXPECT_GE(dqtest::secondsSince(start), 0.029);
  release.signal();
  EXPECT_EQ(g.wait(dqtest::deadline()), 0);
  finished.wait(dqtest::deadline());
}

TEST(Group, NotifyRunsOnceOnItsQueueAfterTheWork) {
  Queue q = Queue::serial("dq.group.notify");
  Group g = Group::create();
  std::atomic<int> done{0};
  for (int i = 0; i < 100; ++i) globalQueue(QoS::Default).async(g, [&] { done.fetch_add(1); });
  Semaphore notified = Semaphore::create(0);
  int seen = -1;
  std::string label;
  std::atomic<int> calls{0};
  g.notify(q, [&] {
    seen = done.load();
    label = currentQueueLabel();
    calls.fetch_add(1);
    notified.signal();
  });
  ASSERT_EQ(notified.wait(dqtest::deadline()), 0);
  EXPECT_EQ(seen, 100);
  EXPECT_EQ(label, "dq.group.notify");
  // The group reaches zero again: a notify that was used does not run twice.
  g.enter();
  g.leave();
  q.sync([] {});
  EXPECT_EQ(calls.load(), 1);
}

TEST(Group, NotifyOnAnIdleGroupRunsAtOnce) {
  Group g = Group::create();
  Semaphore notified = Semaphore::create(0);
  g.notify(globalQueue(QoS::Default), [&] { notified.signal(); });
  EXPECT_EQ(notified.wait(dqtest::deadline()), 0);
  EXPECT_EQ(g.wait(kTimeNow), 0);
}

TEST(Group, EnterAndLeaveFromManyThreads) {
  Group g = Group::create();
  for (int i = 0; i < 8; ++i) g.enter();
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([g] {
      for (int k = 0; k < 1000; ++k) {
        g.enter();
        g.leave();
      }
      g.leave();
    });
  EXPECT_EQ(g.wait(dqtest::deadline()), 0);
  for (auto& t : threads) t.join();
}

// A block's captures are destroyed before the group lets its waiter go, so
// what the block held is free when wait() returns.
TEST(Group, CapturesAreGoneWhenWaitReturns) {
  auto shared = std::make_shared<int>(7);
  Group g = Group::create();
  for (int i = 0; i < 50; ++i) Queue::concurrent("dq.group.captures").async(g, [shared] { (void)*shared; });
  ASSERT_EQ(g.wait(dqtest::deadline()), 0);
  EXPECT_EQ(shared.use_count(), 1);
}

TEST(GroupDeathTest, LeavingMoreThanEnteredAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(Group::create().leave(), "a group was left more often than it was entered");
}

// ---- Semaphores -----------------------------------------------------------------------

struct SemaphoreCase {
  const char* name;
  long initial;
  int signals;
  int successfulWaits;  // waits with kTimeNow that take a count
};

const SemaphoreCase kSemaphoreCases[] = {
    {"Empty", 0, 0, 0},
    {"InitialCount", 3, 0, 3},
    {"Signalled", 0, 2, 2},
    {"Both", 2, 3, 5},
};

class SemaphoreCounting : public testing::TestWithParam<SemaphoreCase> {};

TEST_P(SemaphoreCounting, CountsAreTakenOnceEach) {
  const SemaphoreCase& c = GetParam();
  Semaphore s = Semaphore::create(c.initial);
  for (int i = 0; i < c.signals; ++i) EXPECT_EQ(s.signal(), 0) << "nobody waits";
  for (int i = 0; i < c.successfulWaits; ++i) EXPECT_EQ(s.wait(kTimeNow), 0) << i;
  EXPECT_NE(s.wait(kTimeNow), 0) << "nothing left";
  // A failed wait gives its place back: the next signal is available.
  s.signal();
  EXPECT_EQ(s.wait(kTimeNow), 0);
}

INSTANTIATE_TEST_SUITE_P(Semaphore, SemaphoreCounting, testing::ValuesIn(kSemaphoreCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Semaphore, TimedWaitExpiresThenStillWorks) {
  Semaphore s = Semaphore::create(0);
  auto start = std::chrono::steady_clock::now();
  EXPECT_NE(s.wait(time(kTimeNow, 40 * static_cast<int64_t>(kNSecPerMSec))), 0);
  EXPECT_GE(dqtest::secondsSince(start), 0.039);
  std::thread signaller([s] { s.signal(); });
  EXPECT_EQ(s.wait(dqtest::deadline()), 0);
  signaller.join();
  EXPECT_NE(s.wait(kTimeNow), 0);
}

// Many producers and consumers, consumers with short time-outs that retry:
// every signal is taken exactly once.
TEST(Semaphore, SignalsAreNeitherLostNorDoubled) {
  Semaphore s = Semaphore::create(0);
  constexpr int kThreads = 4;
  constexpr int kEach = 20000;
  std::atomic<int> taken{0};
  std::atomic<int> timeouts{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([s] {
      for (int i = 0; i < kEach; ++i) s.signal();
    });
    threads.emplace_back([&, s] {
      for (int i = 0; i < kEach;) {
        if (s.wait(time(kTimeNow, 100 * static_cast<int64_t>(kNSecPerUSec))) == 0) {
          ++i;
          taken.fetch_add(1);
        } else {
          timeouts.fetch_add(1);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(taken.load(), kThreads * kEach);
  EXPECT_NE(s.wait(kTimeNow), 0) << "no signal left over";
}

TEST(Semaphore, NegativeStartIsRefused) { EXPECT_FALSE(Semaphore::create(-1)); }

// ---- Time -----------------------------------------------------------------------------

TEST(Time, ArithmeticSaturates) {
  struct Case {
    Time when;
    int64_t delta;
    Time expected;
  } cases[] = {
      {1000, 500, 1500},
      {1000, -500, 500},
      {1000, -5000, 1},  // never back to "now"
      {kTimeForever, -5, kTimeForever},
      {kTimeForever - 10, 100, kTimeForever},
      {5, INT64_MIN, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(time(c.when, c.delta), c.expected) << c.when << " " << c.delta;
  Time before = now();
  Time t = time(kTimeNow, 1000);
  EXPECT_GE(t, before + 1000);
  EXPECT_EQ(timeAfterSeconds(INFINITY), kTimeForever);
  EXPECT_EQ(timeAfterSeconds(1e300), kTimeForever);
  for (double s : {static_cast<double>(NAN), -3.0, 0.0}) {
    Time early = now();
    Time t2 = timeAfterSeconds(s);
    EXPECT_GE(t2, early) << s;
    EXPECT_LE(t2, now()) << s;
  }
  EXPECT_GE(timeAfterSeconds(2), before + 2 * kNSecPerSec);
}

}  // namespace

namespace {

// The waiter may drop its group the moment the count reaches zero, while the
// thread that left is still waking other waiters.
//
// What it proves: leave() keeps the group alive (holds a reference of its
// own) until it has finished with it, so a waiter that frees the group as
// soon as wait() returns does not pull it from under leave(). There is no
// result to compare: the fault it guards against is a use after free inside
// leave(), which shows as a crash or, in the asan build, as a heap-use-after-
// free report naming leave(); in the default build a run may also pass by
// luck, which is why it repeats 200 times and why the asan run counts. A
// wake-up that leave() loses would fail the wait check instead.
TEST(Group, WaiterMayDropTheGroupAsSoonAsWaitReturns) {
  for (int i = 0; i < 200; ++i) {
    auto g = std::make_unique<dispatch::Group>(dispatch::Group::create());
    g->enter();
    dispatch::Group* raw = g.get();
    std::thread waiter([&g] {
      EXPECT_EQ(g->wait(dqtest::deadline()), 0) << "the leave was not seen";
      g.reset();  // the last reference, unless leave() still holds one
    });
    std::thread leaver([raw] { raw->leave(); });
    waiter.join();
    leaver.join();
  }
}

}  // namespace
