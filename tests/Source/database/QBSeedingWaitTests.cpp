// The wait for the end of seeding against a read service served in this
// process, whose status word the test sets and whose end of seeding it posts.
#include "DatabaseTestSupport.h"

#include "Log/Sink.h"
#include "Platform/TestSupport.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/database/QBSeedingWait.h"
#include "base/NotifyToken.h"
#include "database/QBDReadService.h"
#include "database/QBDReadServiceClient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using namespace Quaybell::MapDB;
using Clock = std::chrono::steady_clock;

// TearDown also runs when the ASSERT_TRUE in SetUp fails, so it has to check service_ before
// invalidating it.
class SeedingWaitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ReadService::Source source;
    source.status = [this] { return status.load(); };
    source.store = [] { return ServedStore{}; };
    source.peerMayMap = [](const RZDWQConnection&) { return true; };
    const std::string name(kr::utf8(__QBDefaultsGetSharedInstance()->serviceNameForConnectionType(0).get()));
    service_ = ReadService::start(name, std::move(source));
    ASSERT_TRUE(service_);
  }
  void TearDown() override {
    if (service_) service_->invalidate();
    ReadClient::forDomain(nullptr).dropConnection(nullptr);
  }
  // Seconds the wait took.
  double timed(double limit) {
    const auto start = Clock::now();
    _QBWaitUntilSeedingComplete(limit);
    return std::chrono::duration<double>(Clock::now() - start).count();
  }

  // Atomic because the seeder thread of one test writes it while the service's status callback may
  // be reading it.
  std::atomic<uint32_t> status{0};

 private:
  // base_ is built from dir_.path(), and members are constructed in declaration order, so dir_ has
  // to stay above base_.
  testsupport::TempDir dir_;
  testsupport::ScopedEnv base_{"QBD_SERVICE_BASE", dir_.path().c_str()};
  std::shared_ptr<ReadService> service_;
};

TEST_F(SeedingWaitTest, ReturnsAtOnceWhenSeeded) {
  status = 0x100;
  // The limit of 30 seconds is far above the bound of 0.5, so a wait that ran to its limit would
  // fail here.
  EXPECT_LT(timed(30), 0.5);
}

TEST_F(SeedingWaitTest, AfterAGraceSecondWhenTheDaemonIsNotSeeding) {
  status = 0;
  const double took = timed(30);
  // The lower bound sits just under the grace second to allow for timing slack; the upper one
  // shows that the wait gave up long before its limit of 30.
  EXPECT_GE(took, 0.9);
  EXPECT_LT(took, 3);
}

TEST_F(SeedingWaitTest, UntilTheEndOfSeedingIsPosted) {
  status = 0x80;
  Log::CaptureSink sink;
  // The seeding ends later on purpose, while the wait below runs.
  std::thread seeder([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The status has to change before the post: a post that finds the word still at 0x80 does not
    // end the wait.
    status = 0x100;
    Quaybell::notifyd::NotifyToken::Post(kr::constantString(kQBNotificationDatabaseSeedingComplete));
  });
  const double took = timed(20);
  seeder.join();
  // The seeder may begin its 300 ms sleep before timed() reads the clock, so the measured time can
  // fall a little short of 0.3.
  EXPECT_GE(took, 0.25);
  EXPECT_LT(took, 5);
  EXPECT_TRUE(dbtest::logged(sink, "Waiting for Quaybell seeding, UID"));
  EXPECT_TRUE(dbtest::logged(sink, "Quaybell seeding complete after"));
}

TEST_F(SeedingWaitTest, UntilTheLimitWhileSeedingGoesOn) {
  status = 0x80;
  Log::CaptureSink sink;
  // A notification while still seeding does not end the wait.
  // The pause puts the post inside the wait being measured.
  std::thread poster([] {
    // 100 ms falls well inside the limit of 0.6 seconds, so the post arrives while the wait is
    // running.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Quaybell::notifyd::NotifyToken::Post(kr::constantString(kQBNotificationDatabaseSeedingComplete));
  });
  const double took = timed(0.6);
  poster.join();
  EXPECT_GE(took, 0.5);
  EXPECT_LT(took, 3);
  EXPECT_TRUE(dbtest::logged(sink, "Quaybell seeding did not complete after"));
}

}  // namespace
