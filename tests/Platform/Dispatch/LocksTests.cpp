/*
 * Checks Dispatch's locks and thread-specific values with real threads. Exclusion shows in plain,
 * non-atomic variables that come out right only if the lock keeps threads apart, and ownership in
 * try_lock calls from short-lived threads that are joined before their result is read. Misuse is
 * expected to abort, so those cases sit in a table that a death test runs.
 */
#include "DispatchTesting.h"

#include <gtest/gtest.h>

#include <optional>
#include <shared_mutex>
#include <thread>
#include <vector>

using namespace dispatch;

namespace {

// The counter is a plain long on purpose: only the lock protects it, so a lock that lets two
// threads in can lose increments and leave the total below threads * each.
template <class Lock>
void hammer(Lock& lock, int threads, int each, long& counter) {
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < each; ++i) {
        std::lock_guard<Lock> g(lock);
        ++counter;
      }
    });
  for (auto& t : ts) t.join();
}

TEST(UnfairLock, ExcludesUnderContention) {
  UnfairLock lock;
  long counter = 0;
  hammer(lock, 8, 50000, counter);
  EXPECT_EQ(counter, 8 * 50000);
}

TEST(UnfairLock, TryLockAndOwnership) {
  static UnfairLock lock;  // constant-initialised
  EXPECT_TRUE(lock.try_lock());
  lock.assertOwner();
  // Starts as the opposite of the expected result, so the check also fails if the thread never
  // stores one.
  bool otherGot = true;
  std::thread([&] {
    otherGot = lock.try_lock();
    // The lock is held at this point, but by the main thread, so the assertion has to pass here.
    lock.assertNotOwner();
  }).join();
  EXPECT_FALSE(otherGot);
  lock.unlock();
  lock.assertNotOwner();
  std::thread([&] {
    otherGot = lock.try_lock();
    // Unlocked by the thread that took it, since unlocking another thread's lock aborts.
    if (otherGot) lock.unlock();
  }).join();
  EXPECT_TRUE(otherGot);
}

// The marked guard holds the lock for its scope, whether it takes it or takes
// over a lock the thread already holds (it must not lock that one again:
// locking an UnfairLock twice aborts), and lets it go at the scope's end.
TEST(UnfairLock, GuardHoldsForItsScope) {
  struct Case {
    const char* name;
    bool adopt;
  };
  for (const Case& c : {Case{"takes", false}, Case{"adopts", true}}) {
    SCOPED_TRACE(c.name);
    UnfairLock lock;
    // Asks from a second thread, because the question is whether others are shut out; a lock it
    // gets is given back at once.
    auto otherGets = [&] {
      bool got = false;
      std::thread([&] {
        got = lock.try_lock();
        if (got) lock.unlock();
      }).join();
      return got;
    };
    {
      if (c.adopt) lock.lock();
      // The optional lets either constructor be chosen at run time while the guard still ends with
      // this block.
      std::optional<UnfairLock::Guard> g;
      if (c.adopt)
        g.emplace(lock, std::adopt_lock);
      else
        g.emplace(lock);
      lock.assertOwner();
      EXPECT_FALSE(otherGets());
    }
    lock.assertNotOwner();
    EXPECT_TRUE(otherGets());
  }
}

struct LockMisuse {
  const char* name;
  // A regular expression matched against what the dying process prints, hence the [0-9]+ for
  // thread numbers.
  const char* message;
  void (*run)();
};

const LockMisuse kMisuses[] = {
    {"LockTwice", "an UnfairLock was locked again by the thread that holds it",
     [] {
       UnfairLock l;
       l.lock();
       l.lock();
     }},
    {"UnlockFree", "an UnfairLock that is not locked was unlocked",
     [] {
       UnfairLock l;
       l.unlock();
     }},
    {"UnlockOthers", "an UnfairLock held by thread [0-9]+ was unlocked by thread [0-9]+",
     [] {
       static UnfairLock l;
       // The thread ends without unlocking, so the lock still names it as holder when the main
       // thread unlocks.
       std::thread([] { l.lock(); }).join();
       l.unlock();
     }},
    {"AssertOwner", "an UnfairLock is not held by the calling thread", [] { UnfairLock().assertOwner(); }},
    {"AssertNotOwner", "an UnfairLock is held by the calling thread",
     [] {
       UnfairLock l;
       l.lock();
       l.assertNotOwner();
     }},
    {"RecursiveUnlockFree", "an UnfairLock is not held by the calling thread",
     [] {
       RecursiveLock l;
       l.unlock();
     }},
};

class LockMisuseDeathTest : public testing::TestWithParam<LockMisuse> {};

TEST_P(LockMisuseDeathTest, Aborts) {
  // In this style the child process starts the test binary afresh instead of only forking, which
  // matters for cases that use threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(GetParam().run(), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(Locks, LockMisuseDeathTest, testing::ValuesIn(kMisuses),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RecursiveLock, NestsAndExcludesOthersUntilFullyUnlocked) {
  // The depth goes 1 with lock, 2 with try_lock, 3 inside the guard and back to 2. The first
  // unlock leaves 1, so others are still refused; the second leaves 0 and lets them in.
  RecursiveLock lock;
  lock.lock();
  EXPECT_TRUE(lock.try_lock());
  {
    RecursiveLock::Guard g(lock);
    lock.assertOwner();
  }
  auto otherGets = [&] {
    bool got = false;
    std::thread([&] {
      got = lock.try_lock();
      if (got) lock.unlock();
    }).join();
    return got;
  };
  lock.unlock();
  EXPECT_FALSE(otherGets()) << "still held once";
  lock.unlock();
  EXPECT_TRUE(otherGets());
  long counter = 0;
  hammer(lock, 4, 20000, counter);
  EXPECT_EQ(counter, 4 * 20000);
}

TEST(RWLock, ReadersShareWritersExclude) {
  RWLock lock;
  {
    RWLock::ReadGuard r(lock);
    bool secondReader = false, writer = true;
    std::thread([&] {
      secondReader = lock.try_lock_shared();
      // Given back before the writer tries, so that only the outer reader can be what refuses it.
      if (secondReader) lock.unlock_shared();
      writer = lock.try_lock();
    }).join();
    EXPECT_TRUE(secondReader);
    EXPECT_FALSE(writer);
  }
  {
    RWLock::WriteGuard w(lock);
    bool reader = true;
    std::thread([&] { reader = lock.try_lock_shared(); }).join();
    EXPECT_FALSE(reader);
  }
}

// A waiting writer holds off new readers, so a stream of readers cannot
// starve it.
TEST(RWLock, WaitingWriterBlocksNewReaders) {
  RWLock lock;
  // Held through the whole loop: the writer cannot get in, and a new reader can be refused only
  // because a writer waits.
  lock.lock_shared();
  std::atomic<bool> wrote{false};
  std::thread writer([&] {
    lock.lock();
    wrote = true;
    lock.unlock();
  });
  bool heldOff = false;
  auto start = std::chrono::steady_clock::now();
  // Nothing shows when the writer has begun to wait, so early probes may still succeed; they
  // repeat until one is refused or ten seconds are over.
  while (!heldOff && dqtest::secondsSince(start) < 10) {
    std::thread([&] {
      if (lock.try_lock_shared())
        lock.unlock_shared();
      else
        heldOff = true;
    }).join();
  }
  EXPECT_TRUE(heldOff);
  // Must be checked before the read lock is released, as the writer may run right after that.
  EXPECT_FALSE(wrote.load());
  lock.unlock_shared();
  writer.join();
  EXPECT_TRUE(wrote.load());
}

TEST(RWLock, ReadersSeeConsistentState) {
  RWLock lock;
  // The two differ only while a writer is between its increments, so a reader that sees them
  // differ was let in beside a writer.
  long a = 0, b = 0;
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> ts;
  for (int r = 0; r < 4; ++r)
    ts.emplace_back([&] {
      while (!stop) {
        RWLock::ReadGuard g(lock);
        if (a != b) torn.fetch_add(1);
      }
    });
  for (int w = 0; w < 2; ++w)
    ts.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        RWLock::WriteGuard g(lock);
        ++a;
        ++b;
      }
    });
  // Threads 0 to 3 are the readers, 4 and 5 the writers. The writers are joined first so that
  // readers run against them to the end; the readers stop only once the flag is set.
  ts[4].join();
  ts[5].join();
  stop = true;
  for (int r = 0; r < 4; ++r) ts[r].join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(a, 40000);
}

// ---- Thread-specific values -------------------------------------------------------

struct Tracked {
  static inline std::atomic<int> destroyed{0};
  int value = 0;
  ~Tracked() { destroyed.fetch_add(1); }
};

TEST(ThreadSpecific, ValuesArePerThreadAndDestroyedAtThreadExit) {
  static ThreadSpecific<Tracked> slot;
  // The count is static and shared by all Tracked objects, so it starts afresh here.
  Tracked::destroyed = 0;
  slot.local().value = 1;
  std::vector<std::thread> ts;
  std::atomic<int> sawOwn{0};
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&, t] {
      // Null in a new thread although the main thread has already set its own value.
      if (slot.get() == nullptr) {
        slot.local().value = 10 + t;
        if (slot.get()->value == 10 + t) sawOwn.fetch_add(1);
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(sawOwn.load(), 4);
  EXPECT_EQ(Tracked::destroyed.load(), 4) << "one per ended thread";
  // The main thread's value outlived the four threads; replacing it below makes the count 5, and
  // the reset makes it 6.
  EXPECT_EQ(slot.get()->value, 1);
  slot.set(std::make_unique<Tracked>());
  EXPECT_EQ(Tracked::destroyed.load(), 5) << "the replaced value";
  slot.reset();
  EXPECT_EQ(Tracked::destroyed.load(), 6);
  EXPECT_EQ(slot.get(), nullptr);
}

int gKeyDestroyed = 0;

TEST(ThreadSpecific, KeyCallsItsDestructorForSetValues) {
  // Adds the value pointed to, so the total of 3 shows one call with the right pointer; a second
  // call would make it 6.
  static ThreadSpecificKey key([](void* p) { gKeyDestroyed += *static_cast<int*>(p); });
  static int three = 3;
  gKeyDestroyed = 0;
  std::thread([] {
    EXPECT_EQ(key.get(), nullptr);
    key.set(&three);
    EXPECT_EQ(key.get(), &three);
  }).join();
  std::thread([] {}).join();  // no value: no call
  EXPECT_EQ(gKeyDestroyed, 3);
}

}  // namespace
