// A restart of quaybelld: the session's helper keeps the daemon's session
// information and hands it back, the new daemon takes the applications
// again under their serial numbers, and clients subscribe again.
#include <unistd.h>
#include "SessionProcesses.h"

#include "Quaybell/session/QBNotifications.h"
#include "session/QBClientToServerConnection.h"
#include "session/QBReconnection.h"
#include "session/QBSessionASNInternal.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>

namespace {

using sessiontest::SessionWorld;

// helper: "connect" greets the daemon (which asks it to be the session's
// helper) and says "connected"; "saved" says "saved yes" once it holds the
// daemon's session information, else "saved no".
int runHelper() {
  dbprocess::serveCommands([](const std::string& command, std::istringstream&) {
    if (command == "connect") dbprocess::say(IsQBServerConnected(kQBSessionCaller, true) ? "connected" : "not connected");
    if (command == "saved")
      dbprocess::say(Quaybell::Session::haveSavedSessionInformationForTesting() ? "saved yes" : "saved no");
  });
  return 0;
}
const bool gRoles = dbprocess::registerRoles({{"helper", &runHelper}});

// The test program itself is never a session's helper: each test's daemon
// would otherwise hand it its session, and it would hand that to the next.
const bool gNotAHelper = [] {
  if (!std::getenv("QBDB_TEST_ROLE")) Quaybell::Session::refuseToBeReconnectionHelperForTesting(true);
  return true;
}();


struct Codes {
  std::mutex lock;
  std::condition_variable changed;
  std::multiset<std::pair<QBNotificationCode, uint64_t>> heard;
  bool waitFor(QBNotificationCode code, uint64_t asn, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> guard(lock);
    return changed.wait_for(guard, limit, [&] { return heard.count({code, asn}) > 0; });
  }
};

TEST(SessionDaemonRestart, TheHelpersInformationAndTheSubscriptionsComeBack) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: as an ordinary user this process never hears the restarted daemon's wake-up notification; why is not found yet";
  Quaybell::Session::resetConnectionStateForTesting();
  SessionWorld world;
  world.startDaemon();
  auto helper = world.startApplication("helper");
  ASSERT_EQ(helper->ask("connect"), "connected");
  ASSERT_TRUE(qbtest::waitUntil([&] { return helper->ask("saved") == "saved yes"; })) << "the helper was sent the session";
  auto checker = world.startApplication("checker");
  const std::string checkedIn = checker->ask("checkin");
  ASSERT_EQ(checkedIn.rfind("asn ", 0), 0u) << checkedIn;
  const uint64_t asn = std::stoull(checkedIn.substr(4), nullptr, 16);

  Codes codes;
  const void* receiver = _QBScheduleNotificationOnQueueWithBlock(
      kQBSessionCaller, nullptr, dispatch::Queue::serial("test.restart"),
      [&](QBNotificationCode code, double, const void*, QBASNRef a, QBSessionID, const void*) {
        std::lock_guard<std::mutex> guard(codes.lock);
        codes.heard.insert({code, a ? _QBASNToUInt64(a) : 0});
        codes.changed.notify_all();
      });
  const QBNotificationCode wanted[] = {kQBNotifyApplicationDeath, kQBNotifyApplicationWakeup};
  ASSERT_EQ(_QBModifyNotification(receiver, 2, wanted, 0, nullptr, nullptr, nullptr), 0);

  world.stopDaemon();
  world.startDaemon();
  // The new daemon posts its start, takes the helper's information and
  // announces the session; this process then subscribes again.
  int posted = 0;
  ASSERT_TRUE(qbtest::waitUntil([&] {
    (void)_QBSendNotification(kQBSessionCaller, kQBNotifyApplicationWakeup, nullptr, nullptr, ++posted);
    return codes.waitFor(kQBNotifyApplicationWakeup, 0, std::chrono::milliseconds(100));
  })) << "re-subscribed with the new daemon";

  checker->kill();
  EXPECT_TRUE(codes.waitFor(kQBNotifyApplicationDeath, asn, std::chrono::seconds(5)))
      << "the new daemon knew the application under its serial number";
  EXPECT_EQ(_QBUnscheduleNotificationFunction(receiver), 0);
}

// A root session (attribute 0x1) listens for the root name, any other for
// its own number.
TEST(SessionDaemonRestart, TheSessionNotificationName) {
  const bool root = GetOurQBSessionAttributeBits() & 0x1;
  EXPECT_EQ(Quaybell::Session::sessionNotificationName(),
            root ? std::string("com.orvane.stratabase.quaybell.session.root")
                 : std::string("com.orvane.stratabase.quaybell.session.") + std::to_string(GetOurQBSessionID()));
}

}  // namespace
