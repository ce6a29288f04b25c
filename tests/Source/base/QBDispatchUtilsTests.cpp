#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include <unistd.h>

#include "Dispatch/Semaphore.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRString.h"
#include "Log/Sink.h"
#include "Quaybell/base/QBDispatchUtils.h"
#include "Support/WaitUntil.h"

namespace {

using kr::Ref;
using namespace std::chrono_literals;

// Counts runs of a block and lets the test wait for a number of them.
class Runs {
 public:
  // Answers the count this run made, so that a block can decide what to do
  // next without touching this object again after the waiter has been told.
  int add() {
    std::lock_guard guard(lock_);
    ++count_;
    changed_.notify_all();
    return count_;
  }
  bool waitFor(int count, std::chrono::milliseconds timeout = 10'000ms) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, timeout, [&] { return count_ >= count; });
  }
  int count() {
    std::lock_guard guard(lock_);
    return count_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  int count_ = 0;
};

class QBDispatchUtils : public ::testing::Test {
 protected:
  // In this style the child starts the test program anew and runs the test up to the death
  // statement, instead of going on from a fork of a process that already has queue threads. Code
  // ahead of a death check therefore runs again in the child.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
  // Serial on purpose: an empty sync returns only once the blocks queued before it have returned.
  dispatch::Queue queue_ = dispatch::Queue::serial("test.coalesce");
};

TEST_F(QBDispatchUtils, RequestsWithinTheDelayRunOnce) {
  int32_t flag = 0;
  Runs runs;
  EXPECT_TRUE(_QBDispatchCoalescedAfterDelay(&flag, queue_, 0.05, [&] { runs.add(); }));
  EXPECT_FALSE(_QBDispatchCoalescedAfterDelay(&flag, queue_, 0.05, [&] { runs.add(); }));
  EXPECT_FALSE(_QBDispatchCoalescedAfterDelay(&flag, queue_, 0.05, [&] { runs.add(); }));
  ASSERT_TRUE(runs.waitFor(1));
  // A run the later requests had wrongly scheduled would be due before a
  // block asked for now with the same delay, on the same queue.
  Runs marker;
  queue_.after(dispatch::timeAfterSeconds(0.05), [&] { marker.add(); });
  ASSERT_TRUE(marker.waitFor(1));
  EXPECT_EQ(runs.count(), 1);
  EXPECT_EQ(flag, 0);

  // A request after the run has finished schedules a new one.
  EXPECT_TRUE(_QBDispatchCoalescedAfterDelay(&flag, queue_, 0.01, [&] { runs.add(); }));
  ASSERT_TRUE(runs.waitFor(2));
}

TEST_F(QBDispatchUtils, ARequestWhileTheBlockRunsIsNotLost) {
  int32_t flag = 0;
  Runs runs;
  std::atomic<bool> inside{false};
  std::atomic<bool> release{false};
  auto slowBlock = [&] {
    inside = true;
    (void)qbtest::waitUntil([&] { return release.load(); }, 30s);
    runs.add();
  };
  ASSERT_TRUE(_QBDispatchCoalescedAfterDelay(&flag, queue_, 0.0, slowBlock));
  EXPECT_TRUE(qbtest::waitUntil([&] { return inside.load(); }));
  // The change this request announces happened after the running block read
  // its state, so it needs a run of its own.
  EXPECT_TRUE(_QBDispatchCoalescedAfterDelay(&flag, queue_, 0.0, [&] { runs.add(); }));
  release = true;
  EXPECT_TRUE(runs.waitFor(2));
}

TEST_F(QBDispatchUtils, ABlockMayRequestItsOwnNextRun) {
  int32_t flag = 0;
  Runs runs;
  // The last run reads nothing of this frame once it has counted itself:
  // the test may return, and its locals go, as soon as the count is seen.
  std::function<void()> block = [&] {
    // Runs 1 and 2 ask for another run and run 3 does not, so the chain ends by itself at 3.
    if (runs.add() < 3) {
      // Asked from inside the running block and expected to be true, so the pending mark has to be
      // cleared before the block is called, not after it.
      EXPECT_TRUE(_QBDispatchCoalescedAfterDelay(&flag, queue_, 0.0, block));
    }
  };
  ASSERT_TRUE(_QBDispatchCoalescedAfterDelay(&flag, queue_, 0.0, block));
  EXPECT_TRUE(runs.waitFor(3));
  // The queue drained, no run is left that could still use this frame.
  queue_.sync([] {});
  EXPECT_EQ(runs.count(), 3);
}

// What a block that keeps requesting its own next run uses: made on the heap
// and reachable from a global, so that it outlives every frame and static
// destructor of the process that exits while the block runs.
struct EndlessChain {
  int32_t flag = 0;
  dispatch::Queue queue = dispatch::Queue::serial("test.endless");
  // Signalled once per run; the exiting thread waits for the first signal only, as proof that the
  // chain has started.
  dispatch::Semaphore ran = dispatch::Semaphore::create(0);
  std::function<void()> block;
};
EndlessChain* gEndlessChain = nullptr;

TEST_F(QBDispatchUtils, AProcessExitsWhileABlockRequestsItsOwnNextRun) {
  // The statement runs in the child. Exit code 2 means that no run began within 10 seconds, and a
  // hang ends by the alarm's signal; neither matches an exit with code 0.
  EXPECT_EXIT(
      {
        auto* chain = gEndlessChain = new EndlessChain;
        chain->block = [chain] {
          // Signalled ahead of the next request, so that the main thread moves on to exit while
          // the chain keeps going.
          chain->ran.signal();
          _QBDispatchCoalescedAfterDelay(&chain->flag, chain->queue, 0.0, chain->block);
        };
        _QBDispatchCoalescedAfterDelay(&chain->flag, chain->queue, 0.0, chain->block);
        if (chain->ran.wait(dispatch::timeAfterSeconds(10)) != 0) std::exit(2);
        // Static destructors run while the block still runs and asks again;
        // an exit that hangs on state they destroyed ends by the alarm.
        alarm(30);
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
}

TEST_F(QBDispatchUtils, OnlyThePendingBitOfTheLowestByteChanges) {
  int32_t flag = 0x7f00ff7f;  // every bit of the word set except the pending one
  const int32_t before = flag;
  Runs runs;
  ASSERT_TRUE(_QBDispatchCoalescedAfterDelay(&flag, queue_, 0.2, [&] { runs.add(); }));
  // Read atomically because the queue's thread changes the same word. The 0.2 second delay leaves
  // time to see the word while the request is still pending.
  const int32_t pending = std::atomic_ref<int32_t>(flag).load();
  // The first byte in memory is the lowest one on a little-endian machine: 0x7f with 0x80 added
  // gives 0xff. The next check masks that bit out and expects the other 31 bits as they were.
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(&pending)[0], 0xff);
  EXPECT_EQ(pending & ~0x80, before);
  ASSERT_TRUE(runs.waitFor(1));
  queue_.sync([] {});
  EXPECT_EQ(flag, before);
}

TEST_F(QBDispatchUtils, CoalescedArgumentsAreChecked) {
  int32_t flag = 0;
  dispatch::Queue none;
  // The expected text is a regular expression searched for in the child's error output, hence the
  // escaped parentheses further down. Each call has one bad argument, so the message shows which
  // check fired.
  EXPECT_DEATH(_QBDispatchCoalescedAfterDelay(nullptr, queue_, 1, [] {}),
               "Invalid parameter not satisfying: ioCoalescingFlag != NULL");
  EXPECT_DEATH(_QBDispatchCoalescedAfterDelay(&flag, none, 1, [] {}),
               "Invalid parameter not satisfying: inQueue != NULL");
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()})
    EXPECT_DEATH(_QBDispatchCoalescedAfterDelay(&flag, queue_, bad, [] {}),
                 "Invalid parameter not satisfying: !isinf\\( inMaxDelay \\) && !isnan\\( inMaxDelay \\)");
  EXPECT_DEATH(_QBDispatchCoalescedAfterDelay(&flag, queue_, 1, nullptr),
               "Invalid parameter not satisfying: inBlock != NULL");
}

TEST_F(QBDispatchUtils, TimeoutResultTakesTheFirstAnswer) {
  Log::CaptureSink quiet(Log::Level::Fault);
  Ref<KRStringRef> value = kr::makeString("value");
  Ref<const RZError> failure = RZError::errorWithDomain(RZPOSIXErrorDomain, 2);
  dispatch::Queue concurrent = dispatch::Queue::concurrent("test.timeout");
  // result is compared by pointer, so the very object handed to done has to come back. A null
  // errorDomain means that no error may be set.
  const struct {
    const char* what;
    dispatch::Queue queue;
    std::function<void(_QBDispatchWithTimeoutCompletion)> work;
    const kr::Object* result;
    KRStringRef errorDomain;
    int64_t errorCode;
  } cases[] = {
      {"a value on the calling thread", {}, [&](auto done) { done(value, nullptr); }, value.get(), nullptr, 0},
      {"a value on a queue", concurrent, [&](auto done) { done(value, nullptr); }, value.get(), nullptr, 0},
      {"an error", concurrent, [&](auto done) { done(nullptr, failure); }, nullptr, RZPOSIXErrorDomain, 2},
      {"neither", concurrent, [](auto done) { done(nullptr, nullptr); }, nullptr, RZOSStatusErrorDomain, -10810},
      {"twice",
       {},
       [&](auto done) {
         // The value comes first, so the error that follows must change nothing: the case expects
         // the value and no error.
         done(value, nullptr);
         done(nullptr, failure);
       },
       value.get(),
       nullptr,
       0},
      {"never", {}, [](auto) {}, nullptr, RZPOSIXErrorDomain, 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Only the case that never calls done uses up the 0.2 seconds, and it gets POSIX code 60.
    // Calling done with neither value nor error is a different failure, with code -10810 in the
    // other domain.
    Ref<_QBDispatchWithTimeoutResult> r = Quaybell::dispatchWithTimeout(0.2, c.queue, c.work);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->result().get(), c.result);
    if (c.errorDomain) {
      ASSERT_TRUE(r->error());
      EXPECT_TRUE(r->error()->hasDomain(c.errorDomain));
      EXPECT_EQ(r->error()->code(), c.errorCode);
    } else {
      EXPECT_FALSE(r->error());
    }
  }
}

TEST_F(QBDispatchUtils, ACompletionAfterTheTimeoutIsIgnored) {
  Log::CaptureSink quiet(Log::Level::Fault);
  dispatch::Queue worker = dispatch::Queue::concurrent("test.late");
  Runs late;
  Ref<KRStringRef> value = kr::makeString("late");
  // The work completes only once the call has returned with its time-out:
  // the call's return shows that it did not wait for the work.
  std::atomic<bool> timedOut{false};
  Ref<_QBDispatchWithTimeoutResult> r = Quaybell::dispatchWithTimeout(0.05, worker, [&](auto done) {
    (void)qbtest::waitUntil([&] { return timedOut.load(); }, 30s);
    done(value, nullptr);
    late.add();
  });
  timedOut = true;
  ASSERT_TRUE(r->error());
  EXPECT_EQ(r->error()->code(), 60);
  ASSERT_TRUE(late.waitFor(1));
  EXPECT_FALSE(r->result());
  EXPECT_EQ(r->error()->code(), 60);
}

TEST_F(QBDispatchUtils, TimeoutArgumentsAreChecked) {
  // Zero and negative timeouts are refused along with the non-finite ones.
  for (double bad : {0.0, -1.0, std::numeric_limits<double>::infinity(), std::nan("")})
    EXPECT_DEATH((void)Quaybell::dispatchWithTimeout(bad, {}, [](auto done) { done(nullptr, nullptr); }),
                 "Invalid parameter not satisfying: !isnan\\( timeout \\) && !isinf\\( timeout \\) && timeout > 0\\.0");
  EXPECT_DEATH((void)Quaybell::dispatchWithTimeout(1, {}, nullptr),
               "Invalid parameter not satisfying: workBlock != nil");
}

TEST_F(QBDispatchUtils, LazyLoadOnAQueueMakesTheObjectOnce) {
  // The queue is concurrent, so making the object once depends on how the loader excludes other
  // makers, not on blocks running one at a time.
  dispatch::Queue ivars = dispatch::Queue::concurrent("test.ivars");
  Ref<const kr::Object> slot;
  std::atomic<int> made{0};
  auto generator = [&]() -> Ref<const kr::Object> {
    ++made;
    // A slow maker, so the other threads ask while it runs: the case under test.
    std::this_thread::sleep_for(5ms);
    return Ref<const kr::Object>(kr::makeString("made"));
  };
  EXPECT_EQ(_QBLazyLoadObjectOnQueue(&slot, ivars, nullptr), nullptr);  // a reader only
  std::vector<std::thread> threads;
  // Sized before the threads start: each thread writes its own element and the vector never
  // reallocates.
  std::vector<const kr::Object*> seen(8);
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] { seen[t] = _QBLazyLoadObjectOnQueue(&slot, ivars, generator); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(made, 1);
  for (const kr::Object* s : seen) EXPECT_EQ(s, slot.get());
  EXPECT_EQ(_QBLazyLoadObjectOnQueue(&slot, ivars, nullptr), slot.get());
}

TEST_F(QBDispatchUtils, ANullGeneratorResultIsMadeAgainNextTime) {
  dispatch::Queue ivars = dispatch::Queue::concurrent("test.ivars");
  Quaybell::unfair_lock_mutex lock;
  Ref<const kr::Object> slot;
  Ref<KRMutableDictionaryRef> dict = kr::adopt(
      KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  int made = 0;
  auto nothing = [&]() -> Ref<const kr::Object> {
    ++made;
    return nullptr;
  };
  // The cast passes through const void*, which keeps the address as it is.
  const kr::Object* key = static_cast<const kr::Object*>(static_cast<const void*>(KRSTR("key")));
  const struct {
    const char* what;
    std::function<const kr::Object*()> load;
  } forms[] = {
      {"slot on a queue", [&] { return _QBLazyLoadObjectOnQueue(&slot, ivars, nothing); }},
      {"key on a queue", [&] { return _QBLazyLoadObjectForKey(dict, key, ivars, nothing); }},
      {"slot under a lock", [&] { return Quaybell::_QBLazyLoadObjectWithLock(&slot, lock, nothing).get(); }},
      {"key under a lock", [&] { return Quaybell::_QBLazyLoadObjectForKeyWithLock(dict, key, lock, nothing).get(); }},
  };
  for (const auto& f : forms) {
    SCOPED_TRACE(f.what);
    made = 0;
    EXPECT_EQ(f.load(), nullptr);
    EXPECT_EQ(f.load(), nullptr);
    // Two loads make two generator calls, so a null result is not remembered. The check after this
    // one makes sure that the keyed forms leave no empty entry behind.
    EXPECT_EQ(made, 2);
    EXPECT_EQ(KRDictionaryGetCount(dict), 0);
  }
}

TEST_F(QBDispatchUtils, KeyedAndLockedLoadsKeepTheFirstObject) {
  dispatch::Queue ivars = dispatch::Queue::concurrent("test.ivars");
  Quaybell::unfair_lock_mutex lock;
  Ref<KRMutableDictionaryRef> dict = kr::adopt(
      KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  const kr::Object* key = static_cast<const kr::Object*>(static_cast<const void*>(KRSTR("key")));
  int made = 0;
  auto generator = [&]() -> Ref<const kr::Object> {
    ++made;
    return Ref<const kr::Object>(kr::makeString("value " + std::to_string(made)));
  };
  const kr::Object* first = _QBLazyLoadObjectForKey(dict, key, ivars, generator);
  ASSERT_TRUE(first);
  EXPECT_EQ(_QBLazyLoadObjectForKey(dict, key, ivars, generator), first);
  // The lock and the queue do not exclude each other. One dictionary can be reached through both
  // here because the test makes its calls from a single thread.
  EXPECT_EQ(Quaybell::_QBLazyLoadObjectForKeyWithLock(dict, key, lock, generator).get(), first);
  Ref<const kr::Object> slot;
  Ref<const kr::Object> locked = Quaybell::_QBLazyLoadObjectWithLock(&slot, lock, generator);
  EXPECT_EQ(Quaybell::_QBLazyLoadObjectWithLock(&slot, lock, generator).get(), locked.get());
  // Five loads, two objects: one for the dictionary key and one for the slot.
  EXPECT_EQ(made, 2);
}

TEST_F(QBDispatchUtils, LazyLoadArgumentsAreChecked) {
  dispatch::Queue ivars = dispatch::Queue::concurrent("test.ivars");
  dispatch::Queue none;
  Ref<const kr::Object> slot;
  const kr::Object* key = static_cast<const kr::Object*>(static_cast<const void*>(KRSTR("key")));
  Ref<KRMutableDictionaryRef> dict = kr::adopt(
      KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  // A null generator is valid by itself and only reads, so these calls fail on the one other
  // argument that is bad.
  EXPECT_DEATH(_QBLazyLoadObjectOnQueue(nullptr, ivars, nullptr),
               "Invalid parameter not satisfying: ioAddress != NULL");
  EXPECT_DEATH(_QBLazyLoadObjectOnQueue(&slot, none, nullptr), "Invalid parameter not satisfying: inQueue != NULL");
  EXPECT_DEATH(_QBLazyLoadObjectForKey(nullptr, key, ivars, nullptr),
               "Invalid parameter not satisfying: ioDictionary != nil");
  EXPECT_DEATH(_QBLazyLoadObjectForKey(dict, nullptr, ivars, nullptr),
               "Invalid parameter not satisfying: inKey != nil");
  EXPECT_DEATH(_QBLazyLoadObjectForKey(dict, key, none, nullptr), "Invalid parameter not satisfying: inQueue != NULL");
}

}  // namespace
