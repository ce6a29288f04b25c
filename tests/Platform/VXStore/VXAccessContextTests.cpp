// Access contexts: who may read and write, and the store's check of its
// expected context.
#include "VXStore/VXAccessContext.h"

#include "VXStoreTestSupport.h"

#include <atomic>
#include <mutex>
#include <thread>

namespace {

using namespace vxtest;
using ContextRef = kr::Ref<VXStoreAccessContextRef>;

// A lock that knows its owner, like the daemon's database lock.
struct OwnedLock {
  std::mutex mutex;
  // A default-constructed id names no thread and stands for "not held". It is atomic because the
  // ownership callback reads it without holding the mutex.
  std::atomic<std::thread::id> owner{};
};

// The tests call these callbacks directly as well as through a context, so both act on the same
// owner. The last one tells whether the calling thread holds the lock.
const VXStoreLockCallbacks kOwnedLockCallbacks = {
    0,
    [](void* l) {
      auto* lock = static_cast<OwnedLock*>(l);
      lock->mutex.lock();
      lock->owner = std::this_thread::get_id();
    },
    [](void* l) {
      auto* lock = static_cast<OwnedLock*>(l);
      // Cleared before the unlock: afterwards another thread could already have stored its own id,
      // and this line would wipe it.
      lock->owner = std::thread::id();
      lock->mutex.unlock();
    },
    [](void* l) -> Boolean { return static_cast<OwnedLock*>(l)->owner == std::this_thread::get_id(); },
};

TEST(VXAccessContext, SharedReadingGrantsReadingInsideItsAccessOnly) {
  ContextRef reading = ContextRef::adopt(_VXStoreAccessContextCreateSharedReadingContext());
  ASSERT_TRUE(reading);
  EXPECT_FALSE(_VXStoreAccessContextIsReading(reading));
  bool ran = false;
  _VXStoreAccessContextAccessForRead(reading, [&] {
    ran = true;
    EXPECT_TRUE(_VXStoreAccessContextIsReading(reading));
    EXPECT_FALSE(_VXStoreAccessContextIsWriting(reading)) << "reading never grants writing";
    // The thread is joined inside the block, so it asks while this thread's access is still open.
    // The grant belongs to the thread, not to the context as a whole.
    std::thread other([&] { EXPECT_FALSE(_VXStoreAccessContextIsReading(reading)) << "another thread is not inside"; });
    other.join();
  });
  EXPECT_TRUE(ran);
  EXPECT_FALSE(_VXStoreAccessContextIsReading(reading));
}

TEST(VXAccessContext, LockContextReadsUnderTheLockAndWritesWhileHoldingIt) {
  OwnedLock lock;
  ContextRef writing = ContextRef::adopt(_VXStoreAccessContextCreateWithLock(&lock, &kOwnedLockCallbacks));
  ASSERT_TRUE(writing);
  EXPECT_FALSE(_VXStoreAccessContextIsWriting(writing));
  _VXStoreAccessContextAccessForRead(writing, [&] {
    EXPECT_EQ(lock.owner.load(), std::this_thread::get_id()) << "reading took the lock";
    EXPECT_TRUE(_VXStoreAccessContextIsReading(writing));
  });
  EXPECT_EQ(lock.owner.load(), std::thread::id());

  // Taken through the callback and not through the context, which learns of it by asking whether
  // this thread is the owner. Holding the lock grants both writing and reading.
  kOwnedLockCallbacks.lock(&lock);
  EXPECT_TRUE(_VXStoreAccessContextIsWriting(writing));
  EXPECT_TRUE(_VXStoreAccessContextIsReading(writing));
  // A writer reading under its own context does not take the lock again.
  bool ran = false;
  // Locking a std::mutex again from the thread that owns it is undefined and commonly hangs, so
  // getting past this call is part of the check.
  _VXStoreAccessContextAccessForRead(writing, [&] { ran = true; });
  EXPECT_TRUE(ran);
  EXPECT_EQ(lock.owner.load(), std::this_thread::get_id()) << "still held by the writer";
  kOwnedLockCallbacks.unlock(&lock);

  // A context needs a lock and an unlock callback; without either, creation returns null.
  VXStoreLockCallbacks incomplete = kOwnedLockCallbacks;
  incomplete.unlock = nullptr;
  EXPECT_EQ(_VXStoreAccessContextCreateWithLock(&lock, &incomplete), nullptr);
  EXPECT_EQ(_VXStoreAccessContextCreateWithLock(nullptr, &kOwnedLockCallbacks), nullptr);
}

TEST(VXAccessContext, StoreChecksItsExpectedContextOnEveryChange) {
  OwnedLock lock;
  ContextRef writing = ContextRef::adopt(_VXStoreAccessContextCreateWithLock(&lock, &kOwnedLockCallbacks));
  StoreRef store = makeStore();
  VXStoreTableID table = _VXStoreAddTable(store, "Bundle", 0, nullptr);
  _VXStoreSetExpectedAccessContext(store, writing);
  kOwnedLockCallbacks.lock(&lock);
  EXPECT_NE(VXStoreAllocUnitWithData(store, table, 8, nullptr), 0u);
  kOwnedLockCallbacks.unlock(&lock);
  EXPECT_NE(VXStoreGetUnit(store, table, 4, nullptr), nullptr) << "reading is not checked";
  // EXPECT_DEATH runs the change in a child process, so the abort leaves this process and its
  // store as they were. The lock was released above, which is why the same call that worked before
  // now aborts.
  EXPECT_DEATH(VXStoreAllocUnitWithData(store, table, 8, nullptr), "store changed without write access");
  // With no expected context the store stops checking, and the change succeeds without the lock.
  _VXStoreSetExpectedAccessContext(store, nullptr);
  EXPECT_NE(VXStoreAllocUnitWithData(store, table, 8, nullptr), 0u);
}

TEST(VXAccessContext, AssertionsAbortOutsideTheDiscipline) {
  ContextRef reading = ContextRef::adopt(_VXStoreAccessContextCreateSharedReadingContext());
  EXPECT_DEATH(_VXStoreAccessContextAssertReading(reading), "store read outside its access context");
  // Being inside a read access does not satisfy the write assertion, so this aborts even though
  // the read itself was granted.
  EXPECT_DEATH(_VXStoreAccessContextAccessForRead(reading, [&] { _VXStoreAccessContextAssertWriting(reading); }),
               "store changed without write access");
  _VXStoreAccessContextAccessForRead(reading, [&] { _VXStoreAccessContextAssertReading(reading); });
  _VXStoreAccessContextAssertReading(nullptr);  // no context, nothing to check
}

}  // namespace
