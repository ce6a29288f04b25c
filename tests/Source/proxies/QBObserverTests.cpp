// The database change observer against a real qbd: a delegate hears of a
// registration with the changed database as its thread's context, on the
// observer's queue when it has one; a delegate that does not answer the
// message registers nothing; stopping and deallocating unregister; misuse is
// a programming error.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "Quaybell/database/QBDatabaseContext.h"
#include "Quaybell/proxies/QBObserver.h"
#include "ProxyWorld.h"

namespace {

using namespace std::chrono_literals;
using proxytest::AppSpec;
using proxytest::ProxyWorld;

// Counts the messages it gets. They can arrive on another thread than the test's, so the count and
// the context flag are read and written under the lock, and waitFor lets the test block until
// enough have come.
class CountingDelegate final : public QBObserverDelegate {
 public:
  static kr::Ref<CountingDelegate> make(bool responds) {
    return kr::Ref<CountingDelegate>::adopt(new CountingDelegate(responds));
  }
  // The observer asks this to decide whether to register. With false it still counts as observing,
  // but no message comes.
  bool respondsToDatabaseChanges() const override { return responds_; }
  // The message is const in the interface, which is why the members it changes are mutable.
  void observerDidObserveDatabaseChange(const QBObserver&) const override {
    std::lock_guard<std::mutex> guard(lock_);
    ++changes_;
    // The context belongs to the delivering thread, so it has to be looked at here; the test
    // thread would see its own. The flag describes the latest message, not the sum of them.
    sawContext_ = _QBDatabaseContextGetCurrentContext() && _QBDatabaseContextGetCurrentContext()->db;
    changed_.notify_all();
  }
  // Whether at least n changes arrived within the time.
  bool waitFor(int n, std::chrono::milliseconds limit = 10s) const {
    std::unique_lock<std::mutex> guard(lock_);
    // The predicate is checked before waiting and after each wake-up, so a change that came
    // earlier returns at once and a spurious wake-up does no harm. The result is false if fewer
    // than n came within the limit.
    return changed_.wait_for(guard, limit, [&] { return changes_ >= n; });
  }
  int changes() const {
    std::lock_guard<std::mutex> guard(lock_);
    return changes_;
  }
  bool sawContext() const {
    std::lock_guard<std::mutex> guard(lock_);
    return sawContext_;
  }

 private:
  explicit CountingDelegate(bool responds) : responds_(responds) {}
  const bool responds_;
  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  mutable int changes_ = 0;
  mutable bool sawContext_ = false;
};

class DatabaseObserver : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so a daemon that did not start is
  // reported once and not as a row of timeouts.
  void SetUp() override { ASSERT_TRUE(world_.serving()) << "qbd did not start"; }
  // Registering an application is what changes the database. The assertion is fatal to this
  // function only; the calling test goes on.
  void change(const std::string& name) { ASSERT_NE(world_.registerApplication(AppSpec{.name = name}), 0u); }
  ProxyWorld& world_ = ProxyWorld::shared();
};

TEST_F(DatabaseObserver, TheDelegateHearsOfChangesOnTheObserversQueue) {
  kr::Ref<CountingDelegate> delegate = CountingDelegate::make(true);
  kr::Ref<RZOperationQueue> queue = RZOperationQueue::make("observer test queue");
  kr::Ref<QBObserver> observer = QBObserver::make();
  observer->setDelegate(delegate.get());
  observer->setQueue(queue.get());
  observer->startObserving();
  EXPECT_TRUE(observer->isObserving());

  // Hold the queue: the message waits for it, so it runs there.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  queue->addOperationWithBlock([released] { released.wait(); });
  // An observer without a queue hears the change at once; the queued one's
  // message then waits for its queue.
  kr::Ref<CountingDelegate> direct = CountingDelegate::make(true);
  kr::Ref<QBObserver> unqueued = QBObserver::make();
  unqueued->setDelegate(direct.get());
  unqueued->startObserving();
  change("ObservedOnQueue");
  EXPECT_TRUE(direct->waitFor(1));
  unqueued->stopObserving();
  EXPECT_EQ(delegate->changes(), 0) << "delivered past the held queue";
  release.set_value();
  ASSERT_TRUE(delegate->waitFor(1));
  EXPECT_TRUE(delegate->sawContext()) << "the changed database is the thread's context";

  // Stopped: no more messages; started again: a new registration. An
  // observer still observing on the same queue hears the change: the stopped
  // one would have heard it alongside.
  observer->stopObserving();
  const int before = delegate->changes();
  kr::Ref<CountingDelegate> witnessing = CountingDelegate::make(true);
  kr::Ref<QBObserver> witness = QBObserver::make();
  witness->setDelegate(witnessing.get());
  witness->setQueue(queue.get());
  witness->startObserving();
  change("AfterStop");
  ASSERT_TRUE(witnessing->waitFor(1));
  queue->waitUntilAllOperationsAreFinished();
  witness->stopObserving();
  EXPECT_EQ(delegate->changes(), before);
  observer->startObserving();
  change("AfterRestart");
  EXPECT_TRUE(delegate->waitFor(before + 1));
  observer->stopObserving();
}

TEST_F(DatabaseObserver, WithoutQueueOrWithoutAnsweringDelegate) {
  kr::Ref<CountingDelegate> listening = CountingDelegate::make(true), deaf = CountingDelegate::make(false);
  kr::Ref<QBObserver> direct = QBObserver::make(), ignored = QBObserver::make();
  direct->setDelegate(listening.get());
  ignored->setDelegate(deaf.get());
  direct->startObserving();
  ignored->startObserving();
  EXPECT_TRUE(ignored->isObserving()) << "observing even though nothing was registered";
  change("ObservedDirectly");
  EXPECT_TRUE(listening->waitFor(1));
  EXPECT_TRUE(listening->sawContext());
  EXPECT_EQ(deaf->changes(), 0);

  // A deallocated observer unregisters; a deallocated delegate gets nothing.
  // An observer of the same kind still observing hears the change: the
  // deallocated one would have been told alongside.
  const int before = listening->changes();
  direct = nullptr;
  kr::Ref<CountingDelegate> witnessing = CountingDelegate::make(true);
  kr::Ref<QBObserver> witness = QBObserver::make();
  witness->setDelegate(witnessing.get());
  witness->startObserving();
  change("AfterDeallocation");
  ASSERT_TRUE(witnessing->waitFor(1));
  witness->stopObserving();
  EXPECT_EQ(listening->changes(), before);
  ignored->stopObserving();
}

TEST(DatabaseObserverDescriptions, DebugDescriptionNamesTheObserver) {
  kr::Ref<QBObserver> observer = QBObserver::make();
  // The copy functions return a reference that the caller owns, and kr::adopt takes it over
  // without adding another.
  kr::Ref<KRStringRef> plain = kr::adopt(observer->copyDescription());
  kr::Ref<KRStringRef> debug = kr::adopt(observer->copyDebugDescription());
  EXPECT_TRUE(KREqual(plain.get(), debug.get())) << "without a name the debug description is the description";
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test. The address after the prefix differs from run to run.
  EXPECT_EQ(proxytest::text(plain.get()).rfind("<QBObserver 0x", 0), 0u);
  observer->setName(KRSTR("icons"));
  debug = kr::adopt(observer->copyDebugDescription());
  EXPECT_EQ(proxytest::text(debug.get()), proxytest::text(plain.get()) + " \"icons\"");
}

TEST(DatabaseObserverDeathTest, MisuseIsAProgrammingError) {
  // The threadsafe style runs the test program anew for each death test instead of continuing in a
  // bare fork, which matters in a process that may already have other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The block runs in a child process, so the test process itself survives. The text is a regular
  // expression searched for in what the child writes to standard error.
  EXPECT_DEATH(
      {
        kr::Ref<QBObserver> observer = QBObserver::make();
        observer->stopObserving();
      },
      "Invoked -stopObserving on this observer without first invoking -startObserving.");
  EXPECT_DEATH(
      {
        kr::Ref<QBObserver> observer = QBObserver::make();
        observer->startObserving();
        observer->startObserving();
      },
      "Already invoked -startObserving on this observer.");
  EXPECT_DEATH(
      {
        kr::Ref<QBObserver> observer = QBObserver::make();
        observer->startObserving();
        observer->setQueue(RZOperationQueue::make().get());
      },
      "Attempting to set an observer's queue while it is already observing.");
}

}  // namespace
