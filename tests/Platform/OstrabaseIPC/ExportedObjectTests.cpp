// Served objects whose caller never connects end after the accept time-out;
// a connected caller keeps its object however long it holds the proxy.
#include "RemoteObjectTestSupport.h"

#include "OstrabaseIPC/RZDWQExportedObject.h"
#include "Support/WaitUntil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

std::atomic<int> gServedEnded{0};

// The object behind a served token; counts its own end.
class ServedObject final : public RZObject {
  RZ_DECLARE_CLASS(ServedObject);
  ServedObject() = default;
  ~ServedObject() override { ++gServedEnded; }
};
RZ_REGISTER_CLASS(ServedObject, RZObject);

constexpr uint64_t kShortTimeout = 50 * dispatch::kNSecPerMSec;
// Long enough for a caller that connects at once to get in, even on a
// loaded machine.
constexpr uint64_t kConnectTimeout = 500 * dispatch::kNSecPerMSec;

bool waitForEnds(int count) {
  return qbtest::waitUntil([count] { return gServedEnded.load() >= count; });
}

kr::Ref<const RZDWQListenerEndpoint> serveObject(uint64_t timeout) {
  kr::Ref<RZDWQInterface> token = rzdwqtest::makeTokenInterface();
  token->setHandler("ping:reply:", [](RZDWQConnection&, RZDWQArguments args, RZDWQReply reply) { reply({args[0]}); });
  auto object = kr::Ref<const kr::Object>::adopt(new ServedObject());
  return RZDWQExportedObject::exportedObjectWithInterface(token, object, timeout)->serve();
}

// One synchronous ping through the connection; true when it was answered.
bool ping(RZDWQConnection& connection) {
  bool answered = false;
  connection.synchronousRemoteObjectProxyWithErrorHandler([](const RZError*) {})->call(
      "ping:reply:", {rzdwqtest::str("ping")}, [&](RZDWQArguments) { answered = true; });
  return answered;
}

TEST(RZDWQExportedObject, EndsWhenNoCallerConnectsWithinTheAcceptTimeout) {
  const int before = gServedEnded.load();
  kr::Ref<const RZDWQListenerEndpoint> endpoint = serveObject(kShortTimeout);
  ASSERT_TRUE(endpoint);
  ASSERT_TRUE(waitForEnds(before + 1));
  // A caller that comes too late is refused.
  kr::Ref<RZDWQConnection> late = RZDWQConnection::initWithListenerEndpoint(endpoint);
  late->setRemoteObjectInterface(rzdwqtest::makeTokenInterface());
  late->resume();
  EXPECT_FALSE(ping(*late));
  late->invalidate();
}

TEST(RZDWQExportedObject, ConnectedCallerKeepsItsObjectPastTheTimeoutUntilItLetsGo) {
  const int before = gServedEnded.load();
  kr::Ref<RZDWQConnection> c = RZDWQConnection::initWithListenerEndpoint(serveObject(kConnectTimeout));
  c->setRemoteObjectInterface(rzdwqtest::makeTokenInterface());
  c->resume();
  ASSERT_TRUE(ping(*c));
  // An object served after it with the same time-out and never connected to
  // ends once its time-out has passed: the connected one's has passed too.
  kr::Ref<const RZDWQListenerEndpoint> unused = serveObject(kConnectTimeout);
  ASSERT_TRUE(unused);
  ASSERT_TRUE(waitForEnds(before + 1));
  EXPECT_TRUE(ping(*c));
  EXPECT_EQ(gServedEnded.load(), before + 1) << "only the object nobody connected to ended";
  c->invalidate();
  EXPECT_TRUE(waitForEnds(before + 2));
}

}  // namespace
