// A client's call through its cached service connection: remote objects that
// come in the reply outlive the call, and so do the error handler they
// share with it.
#include "database/QBDServiceConnection.h"

#include "OstrabaseIPC/RZDWQExportedObject.h"
#include "OstrabaseIPC/RZDWQInterface.h"
#include "OstrabaseIPC/RZDWQListener.h"
#include "Quaybell/base/QBDefaults.h"
#include "Platform/TestSupport.h"
#include "Support/WaitUntil.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

namespace {

using namespace Quaybell;
using namespace std::chrono_literals;

constexpr char kOpenToken[] = "openToken:";
constexpr char kSlowPing[] = "slowPing:";

kr::Ref<RZDWQInterface> tokenInterface() {
  kr::Ref<RZDWQInterface> token = RZDWQInterface::interfaceWithProtocol("TestTokenProtocol");
  token->addSelector(kSlowPing, {}, {{RZClass::number()}});
  return token;
}

// openToken: answers a remote object whose slowPing: replies after 200 ms.
kr::Ref<RZDWQInterface> serviceInterface() {
  kr::Ref<RZDWQInterface> made = RZDWQInterface::interfaceWithProtocol("TestTokenServiceProtocol");
  made->addSelector(kOpenToken, {}, {{RZClass::number()}});
  made->setInterface(tokenInterface(), kOpenToken, 0, true);
  return made;
}

std::atomic<int> gPingsAnswered{0};

kr::Ref<const kr::Object> one() {
  return kr::Ref<const kr::Object>::adopt(rz::object(_KRNumberCreateWithUInt64(nullptr, 1)));
}

class TokenService final : public RZDWQListenerDelegate {
 public:
  TokenService() : served_(serviceInterface()) {
    served_->setHandler(kOpenToken, [](RZDWQConnection&, RZDWQArguments, RZDWQReply reply) {
      kr::Ref<RZDWQInterface> token = tokenInterface();
      token->setHandler(kSlowPing, [](RZDWQConnection&, RZDWQArguments, RZDWQReply answer) {
        // A slow answer on purpose: the token is dropped while it is under way.
        std::this_thread::sleep_for(200ms);
        ++gPingsAnswered;
        answer({one()});
      });
      reply({RZDWQExportedObject::exportedObjectWithInterface(token, one())});
    });
  }
  bool shouldAcceptNewConnection(RZDWQListener&, RZDWQConnection& connection) override {
    connection.setExportedInterface(served_.get());
    connection.resume();
    return true;
  }

 private:
  kr::Ref<RZDWQInterface> served_;
};

constexpr QBDServiceClass kTokenServiceClass{"_QBDTokenService", kQBConnectionTypeMapDB, false, &serviceInterface};

// Fills the stack below the caller's frame with a pattern, then waits there:
// whatever lived in the frames of calls the caller made before is now this
// pattern.
__attribute__((noinline)) void waitOnAScribbledStack(const std::function<void()>& meanwhile,
                                                    const std::function<bool()>& until) {
  volatile unsigned char scribble[32 * 1024];
  std::memset(const_cast<unsigned char*>(scribble), 0xa5, sizeof scribble);
  meanwhile();
  EXPECT_TRUE(qbtest::waitUntil(until));
  asm volatile("" ::"r"(scribble) : "memory");
}

TEST(ServiceConnectionCall, ARemoteObjectInTheReplyFailingAfterTheCallLeavesTheCallersFrameAlone) {
  testsupport::TempDir base;
  testsupport::ScopedEnv env{"QBD_SERVICE_BASE", base.path().c_str()};
  kr::Ref<KRStringRef> name = __QBDefaultsGetSharedInstance()->serviceNameForConnectionType(kQBConnectionTypeMapDB);
  kr::Ref<RZDWQListener> listener = RZDWQListener::initWithMachServiceName(
      KRStringGetCStringPtr(name.get(), kKRStringEncodingUTF8), geteuid() == 0 ? RZDWQConnectionPrivileged : 0);
  ASSERT_TRUE(listener);
  listener->setDelegate(std::make_shared<TokenService>());
  listener->resume();

  // A domain of its own (an explicit user), and no connection that another
  // test left cached for it: that one would name the other test's services.
  Database::ServiceConnection service(kTokenServiceClass, _QBDServiceDomain::initWithUID(geteuid()));
  service.drop(nullptr);
  kr::Ref<const RZError> error;
  std::optional<RZDWQArguments> reply = service.call(kOpenToken, {}, 5s, &error);
  ASSERT_TRUE(reply) << (error ? "an error" : "no error");
  ASSERT_EQ(reply->size(), 1u);
  kr::Ref<const RZDWQRemoteObjectProxy> token(rz::cast<RZDWQRemoteObjectProxy>((*reply)[0].get()));
  ASSERT_TRUE(token);
  reply.reset();

  // The token's call is under way when the token is dropped: its reply
  // fails with the connection, and that failure reaches the error handler
  // of the call that brought the token, which returned long ago.
  std::atomic<bool> answered{false};
  const int pingsBefore = gPingsAnswered.load();
  waitOnAScribbledStack(
      [&] {
        token->call(kSlowPing, {}, [&](RZDWQArguments) { answered = true; });
        token = nullptr;
      },
      [&] { return gPingsAnswered.load() > pingsBefore; });

  // The service still answers through the same cached connection; that
  // reply comes after the dropped token's would have.
  reply = service.call(kOpenToken, {}, 5s, &error);
  EXPECT_TRUE(reply);
  EXPECT_FALSE(answered.load()) << "the dropped token's reply never reaches its caller";
  service.drop(nullptr);
  listener->invalidate();
}

}  // namespace
