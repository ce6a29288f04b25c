/*
 * Submits blocks to queues, lets them record what they saw, and compares the records once a
 * semaphore, a group or a closing sync shows that the blocks have run. Several suites are tables
 * of cases: a row supplies a queue or an action, and one test body serves the whole table. Many
 * blocks capture the test's locals by reference, so a test has to wait for them before it returns.
 * Records written on one serial queue are plain variables, while counters shared by parallel
 * blocks are atomic. Deadlocks must end the process, so they are provoked in death tests.
 */
#include "DispatchTesting.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace dispatch;

namespace {

// ---- Serial queues: one block at a time, FIFO per submitter -----------------

struct SerialCase {
  // Becomes the last part of the test's name, as in FifoPerSubmitterAndOneAtATime/Plain, so it
  // must be unique within its table and use only letters, digits and underscores.
  const char* name;
  // A function rather than a ready queue, so that the queue is made when the test runs and not
  // during static initialisation.
  std::function<Queue()> make;
};

// In the rows with a parent, the parent's handle is a temporary that is gone when the function
// returns, so the test also relies on the child keeping its target usable.
const SerialCase kSerialCases[] = {
    {"Plain", [] { return Queue::serial("dq.test.serial"); }},
    {"WithQoS", [] { return Queue::serial("dq.test.utility", QoS::Utility); }},
    {"TargetsSerial", [] { return Queue::serial("dq.test.child", QoS::Unspecified, Queue::serial("dq.test.parent")); }},
    {"TargetsConcurrent",
     [] { return Queue::serial("dq.test.child", QoS::Unspecified, Queue::concurrent("dq.test.parent")); }},
    {"TargetsHighGlobal", [] { return Queue::serial("dq.test.high", QoS::Unspecified, globalQueue(2)); }},
};

class SerialQueueSemantics : public testing::TestWithParam<SerialCase> {};

// Four threads submit at once, mixing async and sync: each thread's blocks
// run in its order, a sync runs after everything its thread submitted before,
// and no two blocks ever overlap.
TEST_P(SerialQueueSemantics, FifoPerSubmitterAndOneAtATime) {
  Queue q = GetParam().make();
  constexpr int kThreads = 4;
  constexpr int kPerThread = 3000;
  std::vector<int> last(kThreads, -1);  // written only inside the queue
  int ran = 0;
  bool inOrder = true;
  dqtest::Occupancy occupancy;
  // The body of every counted block. last starts at -1, so a thread's block 0 expects -1, block 1
  // expects 0 and so on; a skipped, repeated or swapped block clears inOrder. last, ran and
  // inOrder have no lock of their own and depend on the queue running one block at a time.
  auto step = [&](int thread, int i) {
    occupancy.enter();
    if (last[thread] != i - 1) inOrder = false;
    last[thread] = i;
    ++ran;
    occupancy.leave();
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // True for i = 299, 599 and so on up to 2999, which makes ten syncs per thread. The last
        // index is one of them, so a thread's async blocks are due to have run before it ends. The
        // async block copies t and i because it may run after the loop has moved on; the sync
        // block can refer to them, as the call returns only after it ran.
        if (i % 300 == 299)
          q.sync([&] { step(t, i); });
        else
          q.async([&step, t, i] { step(t, i); });
      }
    });
  for (auto& t : threads) t.join();
  q.sync([] {});
  EXPECT_TRUE(inOrder);
  EXPECT_EQ(occupancy.most(), 1);
  EXPECT_EQ(ran, kThreads * kPerThread);
}

INSTANTIATE_TEST_SUITE_P(Queues, SerialQueueSemantics, testing::ValuesIn(kSerialCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A serial queue that targets another serial queue runs its blocks inside the
// target's: blocks of the two never overlap.
TEST(SerialQueue, ChildAndTargetExcludeEachOther) {
  Queue parent = Queue::serial("dq.test.parent");
  Queue a = Queue::serial("dq.test.a", QoS::Unspecified, parent);
  Queue b = Queue::serial("dq.test.b", QoS::Unspecified, parent);
  dqtest::Occupancy occupancy;
  Group g = Group::create();
  // One Occupancy is shared by the blocks of all three queues, so an overlap between any two of
  // them would raise most() to 2. The busy work keeps a block inside long enough for an overlap to
  // show.
  auto work = [&] {
    occupancy.enter();
    dqtest::busyWork(200);
    occupancy.leave();
  };
  for (int i = 0; i < 2000; ++i) {
    a.async(g, work);
    b.async(g, work);
    parent.async(g, work);
  }
  ASSERT_EQ(g.wait(dqtest::deadline()), 0);
  EXPECT_EQ(occupancy.most(), 1);
}

TEST(SerialQueue, SyncRunsOnCallerAndReturnsValue) {
  Queue q = Queue::serial("dq.test.sync");
  std::thread::id runner;
  // The block's return value comes back through sync(), here as an int and below as a std::string.
  int v = q.sync([&] {
    runner = std::this_thread::get_id();
    return 42;
  });
  EXPECT_EQ(v, 42);
  EXPECT_EQ(runner, std::this_thread::get_id());
  std::string s = q.sync([] { return std::string("value"); });
  EXPECT_EQ(s, "value");
}

// A sync caller that finds the queue busy waits for the blocks before it and
// then sees what they wrote.
TEST(SerialQueue, SyncWaitsForEarlierBlocks) {
  Queue q = Queue::serial("dq.test.sync.busy");
  Semaphore go = Semaphore::create(0);
  std::vector<int> seen;
  // Holds the queue until go is signalled, so that the 100 blocks pile up behind it. Whether the
  // releaser signals before or after the sync below is queued makes no difference: the sync comes
  // after all of them and must count 100.
  q.async([&] { go.wait(dqtest::deadline()); });
  for (int i = 0; i < 100; ++i) q.async([&seen, i] { seen.push_back(i); });
  std::thread releaser([&] { go.signal(); });
  size_t count = q.sync([&] { return seen.size(); });
  releaser.join();
  EXPECT_EQ(count, 100u);
}

// ---- Concurrent queues ----------------------------------------------------------

struct ConcurrentCase {
  const char* name;
  std::function<Queue()> make;
};

const ConcurrentCase kConcurrentCases[] = {
    {"Concurrent", [] { return Queue::concurrent("dq.test.concurrent"); }},
    {"ConcurrentTargetsUtility",
     [] { return Queue::concurrent("dq.test.concurrent.utility", QoS::Unspecified, globalQueue(QoS::Utility)); }},
    {"GlobalDefault", [] { return globalQueue(QoS::Default); }},
    {"GlobalBackground", [] { return globalQueue(QoS::Background); }},
};

class ConcurrentQueueSemantics : public testing::TestWithParam<ConcurrentCase> {};

// Blocks that can only finish together: they must all run at the same time.
TEST_P(ConcurrentQueueSemantics, BlocksRunSideBySide) {
  Queue q = GetParam().make();
  constexpr int kBlocks = 6;
  std::atomic<int> arrived{0};
  std::atomic<int> together{0};
  Semaphore all = Semaphore::create(0);
  Group g = Group::create();
  for (int i = 0; i < kBlocks; ++i)
    q.async(g, [&] {
      // The sixth block to arrive signals six times, one count for each block including itself. If
      // the queue ran its blocks one by one, the first would wait here until its deadline passed
      // and together would end below kBlocks.
      if (arrived.fetch_add(1) + 1 == kBlocks)
        for (int k = 0; k < kBlocks; ++k) all.signal();
      if (all.wait(dqtest::deadline()) == 0) together.fetch_add(1);
    });
  // The 20 seconds here outlast the 10 seconds a block waits, so when side-by-side blocks miss
  // each other, the count below gets to report it.
  ASSERT_EQ(g.wait(dqtest::deadline(20)), 0);
  EXPECT_EQ(together.load(), kBlocks);
}

INSTANTIATE_TEST_SUITE_P(Queues, ConcurrentQueueSemantics, testing::ValuesIn(kConcurrentCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Barriers ---------------------------------------------------------------------

struct BarrierCase {
  const char* name;
  // Runs `body` as a barrier on q.
  std::function<void(const Queue& q, std::function<void()> body)> barrier;
};

const BarrierCase kBarrierCases[] = {
    {"BarrierAsync", [](const Queue& q, std::function<void()> body) { q.barrierAsync(std::move(body)); }},
    {"BarrierSync", [](const Queue& q, std::function<void()> body) { q.barrierSync(body); }},
    {"BarrierSyncFromWorker",
     [](const Queue& q, std::function<void()> body) {
       Semaphore done = Semaphore::create(0);
       // The block refers to q and body, which belong to the caller; the wait below keeps them
       // alive until the barrier has run on the worker thread.
       globalQueue(QoS::Default).async([&] {
         q.barrierSync(body);
         done.signal();
       });
       done.wait();
     }},
};

class BarrierSemantics : public testing::TestWithParam<BarrierCase> {};

// The barrier starts after every block submitted before it has finished,
// runs alone, and the blocks after it start only when it has finished.
TEST_P(BarrierSemantics, RunsAlone) {
  Queue q = Queue::concurrent("dq.test.barrier");
  constexpr int kEach = 300;
  std::atomic<int> before{0};
  std::atomic<bool> inBarrier{false};
  std::atomic<bool> barrierDone{false};
  std::atomic<int> overlaps{0};
  std::atomic<int> early{0};
  // Plain ints, since the barrier alone writes them and the test reads them after the closing
  // barrier. The -1 shows up in the checks if the barrier never ran.
  int beforeSeenByBarrier = -1;
  int insideWithBarrier = -1;
  dqtest::Occupancy occupancy;
  Group g = Group::create();
  for (int i = 0; i < kEach; ++i)
    q.async(g, [&] {
      occupancy.enter();
      if (inBarrier) overlaps.fetch_add(1);
      before.fetch_add(1);
      occupancy.leave();
    });
  GetParam().barrier(q, [&] {
    inBarrier = true;
    // Blocks submitted earlier enter and leave occupancy, so anything but 0 here means that one of
    // them was still running when the barrier began.
    insideWithBarrier = occupancy.inside();
    beforeSeenByBarrier = before.load();
    // Stretches the barrier so that a block wrongly started beside it has time to see inBarrier
    // set.
    dqtest::busyWork(20000);
    inBarrier = false;
    barrierDone = true;
  });
  for (int i = 0; i < kEach; ++i)
    q.async(g, [&] {
      if (inBarrier) overlaps.fetch_add(1);
      // Counts blocks submitted after the barrier that started before it was done; even one that
      // ran before the barrier began, and so missed inBarrier, is caught here.
      if (!barrierDone) early.fetch_add(1);
    });
  ASSERT_EQ(g.wait(dqtest::deadline()), 0);
  // The barrier under test is not part of g, so the group's wait alone does not cover it. This
  // last barrier runs after it, which makes the plain ints ready to read.
  q.barrierSync([] {});
  EXPECT_EQ(beforeSeenByBarrier, kEach);
  EXPECT_EQ(insideWithBarrier, 0);
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(early.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Queues, BarrierSemantics, testing::ValuesIn(kBarrierCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A barrier on a global queue is an ordinary block.
TEST(Barrier, OnGlobalQueueIsPlainAsync) {
  Semaphore done = Semaphore::create(0);
  globalQueue(QoS::Default).barrierAsync([&] { done.signal(); });
  EXPECT_EQ(done.wait(dqtest::deadline()), 0);
}

// ---- Deadlocks ----------------------------------------------------------------------

struct DeadlockCase {
  const char* name;
  const char* message;  // a regular expression
  // Runs in the death test's child process and is expected to abort there instead of returning.
  void (*run)();
};

// Parks the calling thread for good, as nobody else can reach this semaphore to signal it. A case
// whose abort happens on another thread needs this to keep the process from going on first.
void waitForever() { Semaphore::create(0).wait(); }

const DeadlockCase kDeadlockCases[] = {
    {"SyncInsideOwnBlock", "sync onto queue \"dq.dead.a\" from a thread that is already running it",
     [] {
       Queue q = Queue::serial("dq.dead.a");
       q.sync([&] { q.sync([] {}); });
     }},
    {"ThroughNestedSyncs", "sync onto queue \"dq.dead.a\" from a thread that is already running it",
     [] {
       Queue a = Queue::serial("dq.dead.a");
       Queue b = Queue::serial("dq.dead.b");
       // a is held two levels out, with b in between, so the check has to look at every queue the
       // thread is running and not just the innermost.
       a.sync([&] { b.sync([&] { a.sync([] {}); }); });
     }},
    {"ThroughTarget", "sync onto queue \"dq.dead.child\" needs queue \"dq.dead.parent\", which the calling thread",
     [] {
       Queue parent = Queue::serial("dq.dead.parent");
       Queue child = Queue::serial("dq.dead.child", QoS::Unspecified, parent);
       // The thread does not run child, but child's blocks run inside parent, which this very
       // thread occupies. The message therefore names both queues.
       parent.sync([&] { child.sync([] {}); });
     }},
    {"FromAsyncBlock", "sync onto queue \"dq.dead.async\" from a thread that is already running it",
     [] {
       Queue q = Queue::serial("dq.dead.async");
       q.async([q] { q.sync([] {}); });
       waitForever();
     }},
    {"BarrierSyncInsideOwnBlock", "sync onto queue \"dq.dead.concurrent\" from a thread that is already running it",
     [] {
       Queue c = Queue::concurrent("dq.dead.concurrent");
       // The barrier would have to wait for the outer block to finish, while the outer block waits
       // for the barrier.
       c.sync([&] { c.barrierSync([] {}); });
     }},
    {"SyncInsideBarrier", "sync onto queue \"dq.dead.concurrent\" from a thread that is already running it",
     [] {
       Queue c = Queue::concurrent("dq.dead.concurrent");
       // The reverse of the case before: the inner block may start only after the barrier ends,
       // and the barrier waits for it.
       c.barrierSync([&] { c.sync([] {}); });
     }},
    {"MainQueueFromMainThread", "sync onto queue \"com.orvane.main\" from a thread that is already running it",
     [] { mainQueue().sync([] {}); }},
};

class DeadlockDeathTest : public testing::TestWithParam<DeadlockCase> {};

TEST_P(DeadlockDeathTest, IsReportedWithTheLabel) {
  // The child process is started by running the test program anew rather than by a bare fork,
  // which would carry over only the calling thread and none of the threads that run blocks.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(GetParam().run(), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(Queues, DeadlockDeathTest, testing::ValuesIn(kDeadlockCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Nested syncs that only look like deadlocks must work.
TEST(Sync, NestingThatCanFinish) {
  Queue a = Queue::serial("dq.nest.a");
  Queue b = Queue::serial("dq.nest.b");
  Queue c = Queue::concurrent("dq.nest.c");
  // child runs inside a, so the child.sync below occupies both child and a; b is neither of them,
  // and syncing onto it can finish.
  Queue child = Queue::serial("dq.nest.child", QoS::Unspecified, a);
  int steps = 0;
  a.sync([&] { b.sync([&] { ++steps; }); });
  c.sync([&] { c.sync([&] { ++steps; }); });  // a reader may read again
  child.sync([&] { b.sync([&] { ++steps; }); });
  globalQueue(QoS::Default).sync([&] { globalQueue(QoS::Default).sync([&] { ++steps; }); });
  // The last step is made by an async block, so the test waits for this signal before it reads
  // steps: four from the nested syncs above and one from the block, five in all.
  Semaphore done = Semaphore::create(0);
  a.async([&] {
    b.sync([&] { ++steps; });
    done.signal();
  });
  ASSERT_EQ(done.wait(dqtest::deadline()), 0);
  EXPECT_EQ(steps, 5);
}

// ---- after() --------------------------------------------------------------------------

TEST(After, RunsNoSoonerThanItsTime) {
  Queue q = Queue::serial("dq.test.after");
  Semaphore done = Semaphore::create(0);
  // Taken before the due time is worked out, so the measured span covers the whole 50 ms delay.
  // Only a lower bound is checked; a block that runs late still passes.
  auto start = std::chrono::steady_clock::now();
  double ranAt = 0;
  q.after(time(kTimeNow, 50 * static_cast<int64_t>(kNSecPerMSec)), [&] {
    ranAt = dqtest::secondsSince(start);
    done.signal();
  });
  ASSERT_EQ(done.wait(dqtest::deadline()), 0);
  EXPECT_GE(ranAt, 0.049);
}

TEST(After, OrdersByDeadlineAndPastTimesRunAtOnce) {
  Queue q = Queue::serial("dq.test.after.order");
  std::vector<int> order;
  Group g = Group::create();
  const int64_t ms = static_cast<int64_t>(kNSecPerMSec);
  // Submitted as 3, 1, 2 with delays of 90, 30 and 60 ms, so running in order of submission would
  // give a different result from running by due time.
  for (int i : {3, 1, 2}) {
    // Entered before the block is handed over: if the block ran first, its leave() would find the
    // group empty and abort.
    g.enter();
    q.after(time(kTimeNow, i * 30 * ms), [&, i] {
      order.push_back(i);
      g.leave();
    });
  }
  g.enter();
  // Submitted last but due at once, so it is expected ahead of the block due after 30 ms and puts
  // 0 at the front.
  q.after(kTimeNow, [&] {
    order.push_back(0);
    g.leave();
  });
  ASSERT_EQ(g.wait(dqtest::deadline()), 0);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

// ---- Quality of service -----------------------------------------------------------------

struct QoSCase {
  const char* name;
  std::function<Queue()> queue;
  std::function<Block(Block)> wrap;  // how the block is made
  QoS expected;
};

// The wrap for rows in which the block brings no class of its own and the queue alone decides.
Block plain(Block b) { return b; }

const QoSCase kQoSCases[] = {
    {"QueueClass", [] { return Queue::serial("dq.qos.utility", QoS::Utility); }, plain, QoS::Utility},
    {"InheritedFromTarget", [] { return Queue::serial("dq.qos.child", QoS::Unspecified, globalQueue(2)); }, plain,
     QoS::UserInitiated},
    {"FloorRaisesTheQueue",
     [] {
       // The floor lies above the queue's own class, so a plain block is expected to run at
       // Default and not at Background.
       Queue q = Queue::serial("dq.qos.floor", QoS::Background);
       q.setQoSFloor(QoS::Default);
       return q;
     },
     plain, QoS::Default},
    {"BlockClassWins", [] { return Queue::serial("dq.qos.block", QoS::Background); },
     [](Block b) { return makeBlock(kBlockAssignCurrent, QoS::UserInitiated, 0, std::move(b)); },
     QoS::UserInitiated},
    {"GlobalQueue", [] { return globalQueue(QoS::Utility); }, plain, QoS::Utility},
    {"UnspecifiedSerialRunsAtDefault", [] { return Queue::serial("dq.qos.none"); }, plain, QoS::Default},
};

class QoSSemantics : public testing::TestWithParam<QoSCase> {};

TEST_P(QoSSemantics, BlockSeesItsClass) {
  Queue q = GetParam().queue();
  Semaphore done = Semaphore::create(0);
  QoS seen = QoS::Unspecified;
  // The class is read inside the block, since it belongs to the running block and not to the
  // thread that submits it. seen is written before the signal and read after the wait.
  q.async(GetParam().wrap([&] {
    seen = currentQoS();
    done.signal();
  }));
  ASSERT_EQ(done.wait(dqtest::deadline()), 0);
  EXPECT_EQ(seen, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Queues, QoSSemantics, testing::ValuesIn(kQoSCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(QoS, ThreadsOutsideBlocks) {
  EXPECT_EQ(currentQoS(), QoS::UserInteractive) << "the main thread";
  // Starts as a class that differs from the expected one, so the check cannot pass unless the
  // thread really stored its answer.
  QoS other = QoS::Default;
  std::thread([&] { other = currentQoS(); }).join();
  EXPECT_EQ(other, QoS::Unspecified);
  // The assign-current flag without a class takes the creating thread's.
  Block b = makeBlock(kBlockAssignCurrent, QoS::Unspecified, 0, [] {});
  EXPECT_EQ(b.qos(), QoS::UserInteractive);
}

TEST(GlobalQueue, IdentifiersMapToClasses) {
  // Different identifiers may lead to the same class, as -32768 and 0x09 do for background, and an
  // unknown one such as 12345 falls back to default.
  const std::pair<long, const char*> cases[] = {
      {2, "com.orvane.global.user-initiated"},  {0, "com.orvane.global.default"},
      {-2, "com.orvane.global.utility"},        {-32768, "com.orvane.global.background"},
      {0x21, "com.orvane.global.user-interactive"}, {0x09, "com.orvane.global.background"},
      {12345, "com.orvane.global.default"},
  };
  for (auto& [id, label] : cases) EXPECT_STREQ(globalQueue(id).label(), label) << id;
  // Compares the queues themselves, not just their labels: both ways of asking must give the same
  // one.
  EXPECT_EQ(globalQueue(2), globalQueue(QoS::UserInitiated));
}

// ---- Specific values and labels ------------------------------------------------------------

int gDestroyed = 0;
// Expects p to come from new int, as the values set in the test below do, because it deletes it as
// such.
void countDestroy(void* p) {
  ++gDestroyed;
  delete static_cast<int*>(p);
}

TEST(Specific, LookupFollowsTargetsAndDestructorsRun) {
  // Only the addresses of these two serve as keys. They are separate objects, so the keys differ
  // although both hold 0.
  static const char keyA = 0, keyB = 0;
  gDestroyed = 0;
  {
    Queue parent = Queue::serial("dq.spec.parent");
    Queue child = Queue::serial("dq.spec.child", QoS::Unspecified, parent);
    parent.setSpecific(&keyA, new int(1), countDestroy);
    parent.setSpecific(&keyB, new int(2), countDestroy);
    child.setSpecific(&keyB, new int(3), countDestroy);
    EXPECT_EQ(child.getSpecific(&keyA), nullptr) << "a queue answers only its own";
    int a = 0, b = 0;
    std::string label;
    // Inside a block the lookup starts at the running queue and goes on to its target. keyA is set
    // only on parent, which gives 1; keyB is set on both, and child's 3 hides parent's 2.
    child.sync([&] {
      a = *static_cast<int*>(getSpecific(&keyA));
      b = *static_cast<int*>(getSpecific(&keyB));
      label = currentQueueLabel();
    });
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 3);
    EXPECT_EQ(label, "dq.spec.child");
    parent.setSpecific(&keyA, new int(4), countDestroy);
    EXPECT_EQ(gDestroyed, 1) << "the replaced value";
    // Setting nullptr removes the entry and destroys the 4 stored just above. The values 2 and 3
    // under keyB remain until the queues go at the end of this scope, which brings the count to
    // four.
    parent.setSpecific(&keyA, nullptr);
    EXPECT_EQ(gDestroyed, 2) << "the removed value";
    EXPECT_EQ(getSpecific(&keyB), nullptr) << "outside any block";
  }
  EXPECT_EQ(gDestroyed, 4) << "values held when the queues went";
}

TEST(Specific, CurrentLabelInEveryKindOfBlock) {
  Queue serial = Queue::serial("dq.label.serial");
  Queue concurrent = Queue::concurrent("dq.label.concurrent");
  Queue child = Queue::serial("dq.label.child", QoS::Unspecified, concurrent);
  std::vector<std::pair<Queue, std::string>> cases = {
      {serial, "dq.label.serial"},
      {concurrent, "dq.label.concurrent"},
      {child, "dq.label.child"},
      {globalQueue(QoS::Default), "com.orvane.global.default"},
  };
  for (auto& [q, label] : cases) {
    Semaphore done = Semaphore::create(0);
    std::string seen;
    // Refers to seen and done, which belong to this turn of the loop, so the wait below must
    // succeed before the turn ends.
    q.async([&] {
      seen = currentQueueLabel();
      done.signal();
    });
    ASSERT_EQ(done.wait(dqtest::deadline()), 0);
    EXPECT_EQ(seen, label);
  }
  std::string plainThread = "x";
  std::thread([&] { plainThread = currentQueueLabel(); }).join();
  EXPECT_EQ(plainThread, "");
  // The main thread reports the main queue's label even outside a block, unlike the plain thread
  // above.
  EXPECT_STREQ(currentQueueLabel(), "com.orvane.main");
  EXPECT_STREQ(Queue::serial(nullptr).label(), "");
}

// ---- apply() ------------------------------------------------------------------------------

class ApplySemantics : public testing::TestWithParam<ConcurrentCase> {};

TEST_P(ApplySemantics, EveryIndexOnceAndAllDoneOnReturn) {
  Queue q = GetParam().make();
  constexpr size_t kCount = 1000;
  // Atomic because indices may run in parallel; created at full size, since atomics cannot be
  // moved when a vector grows.
  std::vector<std::atomic<int>> hits(kCount);
  apply(kCount, q, [&](size_t i) { hits[i].fetch_add(1); });
  // Read straight after apply() with no other wait, so an apply() that returned early would show
  // as a 0 here, and an index handed out twice as a 2.
  for (size_t i = 0; i < kCount; ++i) ASSERT_EQ(hits[i].load(), 1) << i;
  // With a count of 0 the function must not be called at all.
  apply(0, q, [](size_t) { FAIL(); });
}

// Reuses ConcurrentCase merely as a name with a factory; the first row is a serial queue, on which
// apply() must also cover each index once.
const ConcurrentCase kApplyCases[] = {
    {"Serial", [] { return Queue::serial("dq.apply.serial"); }},
    {"Concurrent", [] { return Queue::concurrent("dq.apply.concurrent"); }},
    {"Global", [] { return globalQueue(QoS::Default); }},
};

INSTANTIATE_TEST_SUITE_P(Queues, ApplySemantics, testing::ValuesIn(kApplyCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The pool ---------------------------------------------------------------------------------

// More blocks than processors that can only finish together: the pool must
// add threads for blocks that wait. Waits of this library tell the pool at
// once; other waits are found by the pool's monitor.
TEST(Pool, GrowsWhenBlocksWait) {
  // With 4 processors this makes 12 blocks. hardware_concurrency() may return 0 when the number is
  // unknown, which still leaves 8.
  const int kBlocks = static_cast<int>(std::thread::hardware_concurrency()) + 8;
  for (bool foreignWait : {false, true}) {
    std::atomic<int> arrived{0};
    std::atomic<int> together{0};
    Semaphore all = Semaphore::create(0);
    std::mutex m;
    std::condition_variable cv;
    Group g = Group::create();
    for (int i = 0; i < kBlocks; ++i)
      globalQueue(QoS::Default).async(g, [&] {
        bool last = arrived.fetch_add(1) + 1 == kBlocks;
        if (foreignWait) {
          // arrived is raised before the lock is taken, and the last block notifies while holding
          // it. A waiter that read a smaller count has therefore already begun to wait and
          // released m, so it cannot miss the wake-up; a later one finds the count complete and
          // does not wait.
          std::unique_lock<std::mutex> lk(m);
          if (last) cv.notify_all();
          if (cv.wait_for(lk, std::chrono::seconds(20), [&] { return arrived.load() == kBlocks; }))
            together.fetch_add(1);
        } else {
          // One count for each block, the signalling one included, as it goes on to wait like the
          // others.
          if (last)
            for (int k = 0; k < kBlocks; ++k) all.signal();
          if (all.wait(dqtest::deadline(20)) == 0) together.fetch_add(1);
        }
      });
    // Allows 30 seconds against the 20 a block waits, so a pool that fails to grow usually shows
    // in the count below rather than as a time-out here.
    ASSERT_EQ(g.wait(dqtest::deadline(30)), 0);
    EXPECT_EQ(together.load(), kBlocks) << (foreignWait ? "foreign wait" : "semaphore wait");
  }
}

}  // namespace
