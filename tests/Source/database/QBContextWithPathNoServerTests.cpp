// A context over a store file in a process without a daemon: opening and
// destroying it keeps the no-server lock paired, so the destroy neither
// aborts on a lock nobody took nor releases a hold of another context.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>

#include "Platform/TestSupport.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/database/QBDatabaseStore.h"
#include "Support/RunSelf.h"
#include "VXStore/VXStore.h"

namespace {

// Whether another thread can take the no-server lock now.
bool freeForAnotherThread(dispatch::RecursiveLock* lock) {
  return std::async(std::launch::async, [lock] {
           if (!lock->try_lock()) return false;
           lock->unlock();
           return true;
         }).get();
}

}  // namespace

// In QB_NO_SERVER: path contexts opened and destroyed alone, then inside a
// hold this thread already has (as an open context's).
QB_TEST_ROLE_MAIN(pathContextNoServer) {
  dispatch::RecursiveLock* lock = _QBDatabaseGetNoServerLock();
  if (!lock) return 10;
  const char* path = std::getenv("QB_PATH_STORE");
  for (int round = 0; round < 2; ++round) {
    QBContext context{};
    kr::Ref<const RZError> error;
    if (!_QBContextInitWithPath(&context, kr::makeString(path).get(), &error)) return 11;
    _QBContextDestroy(&context);
  }
  if (!freeForAnotherThread(lock)) return 12;
  lock->lock();
  {
    QBContext context{};
    kr::Ref<const RZError> error;
    if (!_QBContextInitWithPath(&context, kr::makeString(path).get(), &error)) return 13;
    _QBContextDestroy(&context);
  }
  const bool stillHeld = !freeForAnotherThread(lock);
  lock->unlock();
  if (!stillHeld) return 14;
  // A failed opening takes nothing and its destroy releases nothing.
  QBContext missing{};
  kr::Ref<const RZError> error;
  if (_QBContextInitWithPath(&missing, KRSTR("/nonexistent/store.vxstore"), &error)) return 15;
  _QBContextDestroy(&missing);
  if (!freeForAnotherThread(lock)) return 16;
  std::printf("paired\n");
  std::fflush(stdout);
  return 0;
}

namespace {

TEST(ContextWithPath, OpeningAndDestroyingKeepsTheNoServerLockPaired) {
  testsupport::TempDir dir;
  kr::Ref<const RZError> error;
  kr::Ref<VXStoreRef> store = kr::adopt(_QBCreateEmptyStore(&error));
  ASSERT_TRUE(store);
  const std::string path = (dir.path() / "store.vxstore").string();
  ASSERT_EQ(_VXStoreWriteToPath(store.get(), path.c_str(), 0600, 0), 0);
  const qbtest::RoleOutcome outcome = qbtest::runSelf(
      {"QB_TEST_ROLE=pathContextNoServer", "QB_NO_SERVER=1", "QB_ROOT=" + (dir.path() / "root").string(),
       "HOME=" + (dir.path() / "home").string(), "QBD_SERVICE_BASE=" + (dir.path() / "services").string(),
       "QB_PATH_STORE=" + path});
  EXPECT_EQ(outcome.exitStatus, 0) << outcome.output;
  EXPECT_EQ(outcome.output, "paired\n");
}

}  // namespace
