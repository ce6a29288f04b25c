// The shared connection to a real quaybelld: greeting, requests, and what a
// process without a daemon is told.
#include "DWQ/DWQCollections.h"
#include "DWQ/DWQValues.h"
#include "SessionProcesses.h"
#include "session/QBClientToServerConnection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>

using sessiontest::SessionWorld;

namespace {

struct Reply {
  dwq_object_t p;
  explicit Reply(dwq_object_t o) : p(o) {}
  ~Reply() { dwq_release(p); }
};

}  // namespace

TEST(SessionConnection, GreetsARealDaemonAndGetsDistinctSerialNumbers) {
  SessionWorld world;
  world.startDaemon();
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
    EXPECT_EQ(asn >> 32, 0u);
    EXPECT_GE(uint32_t(asn), 3u) << "a daemon number never takes a special value";
    numbers.insert(asn);
  }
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
