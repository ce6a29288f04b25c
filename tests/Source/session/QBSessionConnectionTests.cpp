// The shared connection to a real quaybelld: greeting, requests, and what a
// process without a daemon is told.
#include "DWQ/DWQCollections.h"
#include "DWQ/DWQValues.h"
#include "SessionProcesses.h"
#include "session/QBClientToServerConnection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include "Kelvane/KRRunLoop.h"
#include <set>

using sessiontest::SessionWorld;

namespace {

// Takes over the caller's reference without retaining it and releases it at scope end. Values read
// from p must not be used after that, and a copy of a Reply would release the same reference
// twice.
struct Reply {
  dwq_object_t p;
  explicit Reply(dwq_object_t o) : p(o) {}
  ~Reply() { dwq_release(p); }
};

}  // namespace

TEST(SessionConnection, GreetsARealDaemonAndGetsDistinctSerialNumbers) {
  SessionWorld world;
  world.startDaemon();
  // With true the call asks for a working connection; with false, as the next test shows, it can
  // answer yes with no daemon running.
  EXPECT_TRUE(IsQBServerConnected(-1, true));
  std::set<uint64_t> numbers;
  for (int i = 0; i < 3; ++i) {
    QBClientToServerConnection server(-1);
    ASSERT_TRUE(server.connection);
    dwq_object_t message = createQBMessage(120);
    Reply reply(server.sendWithReply(message));
    dwq_release(message);
    ASSERT_TRUE(dwq_dictionary_get_bool(reply.p, "success"));
    const uint64_t asn = dwq_dictionary_get_uint64(reply.p, "asn");
    // The number must fit the low 32 bits: 0x100000005 would fail here although its low half, 5,
    // passes the next check.
    EXPECT_EQ(asn >> 32, 0u);
    EXPECT_GE(uint32_t(asn), 3u) << "a daemon number never takes a special value";
    numbers.insert(asn);
  }
  // The set drops duplicates, so a repeated number would leave fewer than three entries.
  EXPECT_EQ(numbers.size(), 3u);
}

TEST(SessionConnection, WithoutADaemonThereIsNoConnectionAtOnceButConnectingStaysAllowed) {
  SessionWorld world;  // no daemon started
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(IsQBServerConnected(-1, true));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_TRUE(IsQBServerConnected(-1, false));
  QBClientToServerConnection server(-1);
  EXPECT_FALSE(server.connection);
}

namespace {

using sessiontest::FakeSessionDaemon;

// Sends one request (command 120) through a new connection object; whether
// it had a connection.
bool request(int64_t command = 120) {
  QBClientToServerConnection server(-1);
  // The result tells only whether a connection existed. A reply that carries an error, or no
  // success at all, still counts as true.
  if (!server.connection) return false;
  dwq_object_t message = createQBMessage(uint64_t(command));
  Reply reply(server.sendWithReply(message));
  dwq_release(message);
  return true;
}

}  // namespace

TEST(SessionConnection, AGreetingWithAnotherVersionKeepsTheConnectionAndGreetsAgain) {
  SessionWorld world;
  // The handler captures this by reference, so the assignment further down changes what the
  // running daemon greets with. It is declared before the daemon so that it outlives it.
  uint64_t version = kQBSessionProtocolVersion + 1;
  FakeSessionDaemon fake(world.serviceName(), [&](dwq_object_t message, dwq_object_t reply) {
    if (dwq_dictionary_get_int64(message, "command") == kQBDWQInitializeConnection) FakeSessionDaemon::greet(reply, version);
    dwq_dictionary_set_bool(reply, "success", true);
    return FakeSessionDaemon::Action::Answer;
  });
  ASSERT_TRUE(request());
  EXPECT_EQ(fake.commands(), (std::vector<int64_t>{100, 120}));
  // 277872641 is the expected 277872640 plus one. Both numbers are written out, so a change of
  // kQBSessionProtocolVersion needs a change here too.
  EXPECT_NE(Quaybell::Session::currentCrashAnnotation().find("bad version from server = 277872641 (expecting 277872640)"),
            std::string::npos);
  version = kQBSessionProtocolVersion;
  ASSERT_TRUE(request());
  ASSERT_TRUE(request());
  // The first two requests add 100 and 120 each, because no matching greeting came before them;
  // the second greeting matches, so the third request adds just 120.
  EXPECT_EQ(fake.commands(), (std::vector<int64_t>{100, 120, 100, 120, 120})) << "greets until a version matches, then no more";
  dwq_object_t hello = fake.last(100);
  EXPECT_EQ(dwq_dictionary_get_uint64(hello, "clientversion"), kQBSessionProtocolVersion);
  // The client was made with session -1, yet the message carries 424242: the number is resolved
  // before sending.
  EXPECT_EQ(dwq_dictionary_get_int64(hello, "session"), 424242);
  EXPECT_EQ(dwq_dictionary_get_int64(fake.last(120), "session"), 424242) << "every send stamps the session";
}

// A login session's environment names the default service; its clients
// reach the user's own instance, not the machine-wide one.
TEST(SessionConnection, TheDefaultNameGivenByTheEnvironmentReachesTheUsersOwnInstance) {
  SessionWorld world(SessionWorld::Instance::UserUnderDefaultName);
  world.startDaemon();
  EXPECT_TRUE(IsQBServerConnected(-1, true));
  QBClientToServerConnection server(-1);
  ASSERT_TRUE(server.connection);
  dwq_object_t message = createQBMessage(120);
  Reply reply(server.sendWithReply(message));
  dwq_release(message);
  EXPECT_TRUE(dwq_dictionary_get_bool(reply.p, "success"));
}

TEST(SessionConnection, AnInterruptedConnectionGreetsTheNewDaemonBeforeTheNextRequest) {
  SessionWorld world;
  world.startDaemon();
  // Sets up a greeted connection first, so that stopping the daemon interrupts it instead of being
  // a first failure to connect.
  ASSERT_TRUE(request());
  world.stopDaemon();
  // The daemon's end went away; every next daemon is greeted first, also
  // when the request follows the interruption at once, before its event has
  // been handled. A request that still meets the old end fails, and the next
  // one connects again.
  for (int round = 0; round < 25; ++round) {
    SCOPED_TRACE("daemon " + std::to_string(round));
    auto fake = std::make_unique<FakeSessionDaemon>(world.serviceName(), [](dwq_object_t message, dwq_object_t reply) {
      if (dwq_dictionary_get_int64(message, "command") == kQBDWQInitializeConnection) FakeSessionDaemon::greet(reply);
      dwq_dictionary_set_bool(reply, "success", true);
      return FakeSessionDaemon::Action::Answer;
    });
    std::vector<int64_t> seen;
    // Each poll sends another request and ignores its result, because one that meets the old end
    // may fail. Polling ends once the new daemon has recorded a command.
    qbtest::waitUntil([&] {
      (void)request();
      return !(seen = fake->commands()).empty();
    });
    ASSERT_FALSE(seen.empty());
    // The first command alone is checked, as the number of later ones depends on how often the
    // poll ran. A request sent without greeting would put 120 here.
    ASSERT_EQ(seen.front(), 100);
    fake.reset();
  }
}

TEST(SessionConnection, AnInvalidConnectionIsMadeAgainAfterASecondOrAtOnceAfterARestart) {
  SessionWorld world;  // nobody listens: the connection turns invalid
  EXPECT_FALSE(request());
  EXPECT_FALSE(IsQBServerConnected(-1, true));
  EXPECT_TRUE(IsQBServerConnected(-1, false));
  // The request's reply or, when the connection's invalid event comes first
  // and the request finds no connection, the event handler names it.
  EXPECT_NE(Quaybell::Session::currentCrashAnnotation().find("DWQ_ERROR_CONNECTION_INVALID"), std::string::npos);
  world.startDaemon();
  // This holds only while less than a second has passed since the failures above, so slow steps
  // must not be added in between.
  EXPECT_FALSE(request()) << "not within a second of the last failure";
  Quaybell::Session::noteSessionDaemonRestarted();
  EXPECT_TRUE(request()) << "at once after the daemon announced its start";
  world.stopDaemon();
  // Gone again: an interruption, not invalidity; a new daemon is reached
  // through the same connection.
  world.startDaemon();
  // No restart note is needed this time: an interruption does not start the one-second wait that
  // an invalid connection does.
  EXPECT_TRUE(request());
}

TEST(SessionConnection, AfterAFailureTheConnectionReturnsOnceASecondHasPassed) {
  SessionWorld world;
  // Read before the failing request, so the measured span includes the whole wait. A later reading
  // could make a correct wait look shorter than a second.
  const auto failed = std::chrono::steady_clock::now();
  EXPECT_FALSE(request());
  world.startDaemon();
  // Asked again and again, the request fails until the second has passed
  // and then succeeds.
  EXPECT_TRUE(qbtest::waitUntil([] { return request(); }));
  EXPECT_GE(std::chrono::steady_clock::now() - failed, std::chrono::seconds(1)) << "not before the second passed";
}

TEST(SessionConnection, StatusFlagsForbidConnectingAndTheGetterReportsTheBlock) {
  SessionWorld world;
  world.startDaemon();
  ASSERT_TRUE(request());
  _QBSetApplicationQuaybellServerConnectionStatus(kQBServerConnectionStatusDoNotConnectToServerMask, nullptr);
  EXPECT_FALSE(IsQBServerConnected(-1, false));
  EXPECT_FALSE(request());
  EXPECT_EQ(_QBGetApplicationQuaybellServerConnectionStatusFlags(), 0x1u);
  int asked = 0;
  _QBSetApplicationQuaybellServerConnectionStatus(0x20000000 | 0x4, [&](KRDictionaryRef) {
    ++asked;
    return true;
  });
  // The new flags replace the old ones, so 0x1 is gone: 0x4 was stored, and 0x20000000 shows now
  // that a block is set.
  EXPECT_EQ(_QBGetApplicationQuaybellServerConnectionStatusFlags(), 0x20000004u) << "0x20000000 is reported, never stored";
  EXPECT_TRUE(IsQBServerConnected(-1, false));
  EXPECT_GE(asked, 1);
  // The block permits connecting, but permission alone does not bring back the connection dropped
  // under the earlier flags.
  EXPECT_FALSE(request()) << "a connection forgotten by the flags stays forgotten";
}

TEST(SessionConnection, AReplysCrashStringAndOtherLinesGoIntoTheAnnotationNewestFirstAndFade) {
  SessionWorld world;
  // A short lifetime lets the loop below see the text vanish; it runs the main run loop for at
  // most about 50 × 0.05 = 2.5 seconds.
  Quaybell::Session::setCrashAnnotationLifetimeForTesting(0.3);
  FakeSessionDaemon fake(world.serviceName(), [](dwq_object_t message, dwq_object_t reply) {
    if (dwq_dictionary_get_int64(message, "command") == kQBDWQInitializeConnection) FakeSessionDaemon::greet(reply);
    else dwq_dictionary_set_string(reply, "crashstring", dwq_dictionary_get_int64(message, "command") == 120 ? "daemon says" : "");
    return FakeSessionDaemon::Action::Answer;
  });
  _RQESetFaultscribeAdditionalInfo(nullptr);
  _RQESetFaultscribeAdditionalInfo("first %d", 1);
  ASSERT_TRUE(request(120));
  ASSERT_TRUE(request(130));
  // Command 130 came last and its empty string shows as "-"; the greeting's reply and the null
  // call leave no line.
  EXPECT_EQ(Quaybell::Session::currentCrashAnnotation(), "CRASHSTRING: -\nCRASHSTRING: daemon says\nfirst 1");
  // The main queue clears it once the last line is older than its lifetime.
  for (int i = 0; i < 50 && !Quaybell::Session::currentCrashAnnotation().empty(); ++i)
    KRRunLoopRunInMode(kKRRunLoopDefaultMode, 0.05, false);
  EXPECT_EQ(Quaybell::Session::currentCrashAnnotation(), "");
  _RQESetFaultscribeAdditionalInfo("%s", std::string(3000, 'x').c_str());
  // The annotation was just seen empty, so the size is that of this one line: 2047 of 3000
  // characters remain.
  EXPECT_EQ(Quaybell::Session::currentCrashAnnotation().size(), 2047u) << "a line is cut to its buffer";
}

namespace {

// Says whether it may connect before and after setting its status flags.
int runRefusedClient() {
  const bool before = IsQBServerConnected(-1, true);
  _QBSetApplicationQuaybellServerConnectionStatus(0, nullptr);
  const bool after = IsQBServerConnected(-1, true);
  dbprocess::say(std::string("refused: ") + (before ? "connected" : "not connected") + ", then " +
                 (after ? "connected" : "not connected"));
  return 0;
}
// Runs during static initialisation, so a child started from this program knows the role by the
// time it looks it up.
const bool gRoles = dbprocess::registerRoles({{"refused-client", &runRefusedClient}});

}  // namespace

TEST(SessionConnection, ProcessesToldNotToConnectStayAwayUntilTheirStatusIsSet) {
  SessionWorld world;
  world.startDaemon();
  // Setting the status lifts the first variable's ban but not that of HVDontUseServer, and a value
  // of 0 bans nothing.
  const struct {
    const char* variable;
    const char* expected;
  } cases[] = {{"__QBDONTCONNECTTOQUAYBELLD=1", "refused: not connected, then connected"},
               {"__QBDONTCONNECTTOQUAYBELLD=0", "refused: connected, then connected"},
               {"HVDontUseServer=1", "refused: not connected, then not connected"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable);
    // A fresh process for each case keeps the status set in one from reaching the next.
    dbprocess::Child child("refused-client", {c.variable});
    EXPECT_EQ(child.waitFor("refused: "), c.expected);
  }
}

TEST(SessionConnection, ADaemonThatSaysItShutsDownEndsTheConnectionForGood) {
  SessionWorld world;
  std::mutex lock;
  dwq_connection_t peer = nullptr;
  FakeSessionDaemon fake(world.serviceName(), [&](dwq_object_t message, dwq_object_t reply) {
    if (dwq_dictionary_get_int64(message, "command") == kQBDWQInitializeConnection) FakeSessionDaemon::greet(reply);
    std::lock_guard<std::mutex> guard(lock);
    // Keeps the client's connection from the first message, the greeting. The retain lets it be
    // used after the handler has returned, and the release at the end balances it.
    if (!peer) peer = dwq_retain(dwq_dictionary_get_remote_connection(message));
    return FakeSessionDaemon::Action::Answer;
  });
  ASSERT_TRUE(request());
  {
    // The handler takes this lock too, so the block must end before the test sends another
    // request.
    std::lock_guard<std::mutex> guard(lock);
    ASSERT_TRUE(peer);
    dwq_object_t notice = dwq_dictionary_create(nullptr, nullptr, 0);
    dwq_dictionary_set_bool(notice, "shuttingdown", true);
    dwq_connection_send_message(peer, notice);
    dwq_release(notice);
  }
  // The notice is handled asynchronously, so the test waits for the flag 0x80000000 before it
  // checks that requests are refused.
  EXPECT_TRUE(qbtest::waitUntil([] { return (_QBGetApplicationQuaybellServerConnectionStatusFlags() & 0x80000000u) != 0; }));
  EXPECT_FALSE(request()) << "no connection is made again";
  std::lock_guard<std::mutex> guard(lock);
  dwq_release(peer);
}
