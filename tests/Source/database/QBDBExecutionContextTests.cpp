// The execution context: reads beside each other, writes that wait for
// earlier reads and hold off later ones, the store flipped between writable
// and read-only, installing a new database, and misuse.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "DatabaseTestSupport.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/database/QBDBExecutionContext.h"
#include "Support/ProcessState.h"
#include "Support/WaitUntil.h"

namespace {

using namespace std::chrono_literals;

// A one-shot gate that threads wait at until it opens.
class Gate {
 public:
  // The flag changes under the lock, so a thread that has just found the gate shut in wait() is
  // already asleep when the notification comes and cannot miss it. Nothing shuts the gate again.
  void open() {
    std::lock_guard<std::mutex> guard(lock_);
    open_ = true;
    changed_.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> guard(lock_);
    // The predicate lets a caller through at once when open() came first, and sends it back to
    // sleep after a spurious wake-up.
    changed_.wait(guard, [&] { return open_; });
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool open_ = false;
};

// An execution context whose threads all get one database, as the daemon's
// start-up leaves it (bootstrapped, so the store is noted as writable).
struct ContextFixture {
  kr::Ref<_QBDatabase> db = dbtest::makeDatabase();
  kr::Ref<_QBDatabase> installed;
  // The first callback supplies the database for a thread, the second records what
  // setServerDatabase() installed. Both capture this, so the fixture must stay where it was built.
  // Being declared last, the context reference is released before the databases.
  kr::Ref<QBDBExecutionContext> context = QBDBExecutionContext::_init(
      {[this](kr::Ref<const RZError>*) { return db; }, [this](_QBDatabase* d) { installed = kr::Ref<_QBDatabase>(d); }});
  ContextFixture() {
    // An empty block is enough. Without this step the first syncRead() would meet a writable store
    // with no note about it and end the process, as the last death case shows.
    context->beginServerDBBootstrap([] {});
  }
};

TEST(ExecutionContext, WriteWaitsForEarlierReadsAndHoldsOffLaterOnes) {
  ContextFixture f;
  std::mutex orderLock;
  std::vector<std::string> order;
  auto note = [&](const char* what) {
    std::lock_guard<std::mutex> guard(orderLock);
    order.push_back(what);
  };
  // Each gate holds one step still until the test has looked at it, so the order comes from the
  // gates and not from sleeps.
  Gate releaseReaders, readersIn[2], writeIn, releaseWrite;

  std::thread readers[2];
  for (int i = 0; i < 2; ++i)
    readers[i] = std::thread([&, i] {
      f.context->syncRead([&, i](QBDBExecutionContext* ctx, const RZError*) {
        EXPECT_EQ(ctx, f.context.get());
        readersIn[i].open();
        releaseReaders.wait();
        note("read done");
      });
    });
  readersIn[0].wait();
  // Both readers stay inside their blocks until releaseReaders opens. If reads excluded each
  // other, the second would never arrive and the test would hang here.
  readersIn[1].wait();  // two reads run at once

  // Zero means that the thread has not started yet; the main thread polls these while the others
  // store to them.
  std::atomic<pid_t> writerTid{0}, lateReaderTid{0};
  std::thread writer([&] {
    writerTid = ::gettid();
    f.context->syncWrite([&](QBDBExecutionContext*, const RZError*) {
      note("write start");
      writeIn.open();
      releaseWrite.wait();
      note("write done");
    });
  });
  // The writer has reached the context's wait once it sleeps in the kernel.
  ASSERT_TRUE(qbtest::waitUntil([&] { return writerTid != 0 && qbtest::threadSleeps(writerTid); }));
  {
    std::lock_guard<std::mutex> guard(orderLock);
    EXPECT_TRUE(order.empty()) << "the write waits for the reads that started before it";
  }
  releaseReaders.open();
  for (auto& r : readers) r.join();
  // The late reader may start only once the write is inside its block; started sooner, it could
  // get in ahead of the write and the expected order would not hold.
  writeIn.wait();

  std::thread lateReader([&] {
    lateReaderTid = ::gettid();
    f.context->syncRead([&](QBDBExecutionContext*, const RZError*) { note("late read"); });
  });
  EXPECT_TRUE(qbtest::waitUntil([&] { return lateReaderTid != 0 && qbtest::threadSleeps(lateReaderTid); }))
      << "the late read waits behind the write";
  releaseWrite.open();
  writer.join();
  lateReader.join();
  // The joins above make it fine to read the vector without its lock.
  EXPECT_EQ(order, (std::vector<std::string>{"read done", "read done", "write start", "write done", "late read"}));
}

TEST(ExecutionContext, FirstReadAfterAWriteMakesTheStoreReadOnly) {
  ContextFixture f;
  bool mutableInWrite = false;
  f.context->syncWrite([&](QBDBExecutionContext* ctx, const RZError*) {
    kr::Ref<const RZError> error;
    _QBDatabase* db = ctx->getPerThreadDatabaseWithError(&error);
    mutableInWrite = _QBDatabaseIsMutable(db);
    // The number is read back in the reads below, which shows that the switch to read-only keeps
    // the change.
    _QBDatabaseSetSequenceNumber(db, 12);  // a change under write access
    EXPECT_EQ(db->accessContext(), ctx->rawWriteAccessContextForDBInit());
  });
  EXPECT_TRUE(mutableInWrite);
  EXPECT_TRUE(_QBDatabaseIsMutable(f.db.get())) << "a write leaves the store writable";
  // The first round makes the store read-only, the second finds it so already; both must see the
  // same state and number.
  for (int read = 0; read < 2; ++read) {
    f.context->syncRead([&](QBDBExecutionContext* ctx, const RZError*) {
      kr::Ref<const RZError> error;
      _QBDatabase* db = ctx->getPerThreadDatabaseWithError(&error);
      EXPECT_FALSE(_QBDatabaseIsMutable(db)) << read;
      EXPECT_EQ(db->accessContext(), ctx->readAccessContext());
      EXPECT_EQ(_QBDatabaseGetSequenceNumber(db), 12u);
    });
  }
  // The next write makes it writable again.
  f.context->syncWrite([&](QBDBExecutionContext* ctx, const RZError*) {
    EXPECT_TRUE(_QBDatabaseIsMutable(ctx->getPerThreadDatabaseWithError(nullptr)));
  });
}

TEST(ExecutionContext, InstallingADatabaseInsideAWrite) {
  ContextFixture f;
  kr::Ref<_QBDatabase> replacement = dbtest::makeDatabase();
  // Starting read-only makes the mutability check inside the write meaningful: installing the
  // database there has to make it writable.
  _QBDatabaseSetMutable(replacement.get(), false);
  f.context->syncWrite([&](QBDBExecutionContext* ctx, const RZError*) {
    ctx->setServerDatabase(replacement.get());
    EXPECT_EQ(ctx->getPerThreadDatabaseWithError(nullptr), replacement.get()) << "the rest of the block sees it";
    EXPECT_TRUE(_QBDatabaseIsMutable(replacement.get()));
  });
  EXPECT_EQ(f.installed.get(), replacement.get()) << "it became the session's local database";

  // The bootstrap runs without a database and installs one.
  kr::Ref<_QBDatabase> second = dbtest::makeDatabase();
  f.context->beginServerDBBootstrap([&] {
    kr::Ref<const RZError> error;
    // The fixture's callback would return a database here, so null shows that the bootstrap does
    // not ask it.
    EXPECT_EQ(f.context->getPerThreadDatabaseWithError(&error), nullptr);
    f.context->setServerDatabase(second.get());
    EXPECT_EQ(f.context->getPerThreadDatabaseWithError(&error), second.get());
  });
  EXPECT_EQ(f.installed.get(), second.get());
  // The thread must be left without a context, since a later syncRead() on it would otherwise
  // count as nested.
  f.context->assertNotActiveForThisThread();
}

TEST(ExecutionContext, ThreadWithoutDatabaseStillRunsItsBlock) {
  kr::Ref<QBDBExecutionContext> context = QBDBExecutionContext::_init({});
  for (int write = 0; write < 2; ++write) {
    // The checks sit inside the block, so a block that was never called would pass unnoticed
    // without this flag.
    bool ran = false;
    auto block = [&](QBDBExecutionContext* ctx, const RZError* error) {
      ran = true;
      EXPECT_EQ(ctx, nullptr);
      // A failed ASSERT leaves just the lambda, before the null error is dereferenced.
      ASSERT_TRUE(error);
      EXPECT_EQ(error->code(), -10813);
    };
    if (write)
      context->syncWrite(block);
    else
      context->syncRead(block);
    EXPECT_TRUE(ran);
  }
}

TEST(ExecutionContext, AsynchronousCallsRunInOrderOnTheQueue) {
  ContextFixture f;
  std::vector<int> order;
  std::promise<void> done;
  for (int i = 0; i < 6; ++i) {
    // The index is captured by value because the loop moves on before the block runs. The other
    // captures are references to locals, so the test waits for the last block before it returns.
    auto block = [&, i](QBDBExecutionContext* ctx, const RZError*) {
      EXPECT_TRUE(ctx);
      order.push_back(i);  // the queue runs one block at a time
      if (i == 5) done.set_value();
    };
    // Blocks 0, 2 and 4 are reads and 1, 3 and 5 writes, so the order is checked across both
    // kinds.
    if (i % 2)
      f.context->performAsyncWrite(block);
    else
      f.context->performAsyncRead(block);
  }
  ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST(ExecutionContext, OnlyTheDaemonHasASharedInstance) {
  ASSERT_FALSE(_QBDefaults::sharedInstance()->isServer());
  EXPECT_EQ(QBDBExecutionContext::sharedServerInstance(), nullptr);
}

TEST(ExecutionContext, DatabasesMadeInTheDaemonExpectTheStartUpWriteContext) {
  _QBDefaults* defaults = _QBDefaults::sharedInstance();
  kr::Ref<QBDBExecutionContext> context = QBDBExecutionContext::_init({});
  _QBServer_SetDatabaseExecutionContext(context.get());
  defaults->setServer(true);
  kr::Ref<_QBDatabase> daemonDB = dbtest::makeDatabase();
  // The process-wide flag and context are put back before the checks, so a failing ASSERT cannot
  // leave later tests running as the daemon.
  defaults->setServer(false);
  _QBServer_SetDatabaseExecutionContext(nullptr);
  ASSERT_TRUE(daemonDB);
  EXPECT_EQ(daemonDB->accessContext(), context->rawWriteAccessContextForDBInit());
  EXPECT_EQ(dbtest::makeDatabase()->accessContext(), nullptr) << "elsewhere none";
}

// Misuse means the daemon's state can no longer be trusted: it ends the process.
TEST(ExecutionContextDeathTest, MisuseEndsTheProcess) {
  const std::string style = GTEST_FLAG_GET(death_test_style);
  // In this style the child is forked and runs the statement directly. What it does to the fixture
  // stays in the child, so one fixture serves several cases.
  GTEST_FLAG_SET(death_test_style, "fast");
  {
    ContextFixture f;
    EXPECT_DEATH(f.context->syncRead([&](QBDBExecutionContext* ctx, const RZError*) {
      ctx->syncRead([](QBDBExecutionContext*, const RZError*) {});
    }),
                 "already had a per thread context");
    EXPECT_DEATH(f.context->syncRead([&](QBDBExecutionContext* ctx, const RZError*) {
      ctx->setServerDatabase(f.db.get());
    }),
                 "must be in write context to set new server database");
    // The call is made inside a write so that it gets past the write-context check and reaches the
    // one for null.
    EXPECT_DEATH(f.context->syncWrite([&](QBDBExecutionContext* ctx, const RZError*) { ctx->setServerDatabase(nullptr); }),
                 "setting nil database");
    EXPECT_DEATH(f.context->getPerThreadDatabaseWithError(nullptr), "didn't have a per thread context");
  }
  {
    // A writable store without the note that a write left it so.
    kr::Ref<_QBDatabase> db = dbtest::makeDatabase();
    // No bootstrap and no write has happened on this context, which is what sets it apart from the
    // fixture's.
    kr::Ref<QBDBExecutionContext> context =
        QBDBExecutionContext::_init({[&](kr::Ref<const RZError>*) { return db; }, nullptr});
    EXPECT_DEATH(context->syncRead([](QBDBExecutionContext*, const RZError*) {}),
                 "Database was mutable but a note attesting to that was not left for us");
  }
  GTEST_FLAG_SET(death_test_style, style);
}

}  // namespace
