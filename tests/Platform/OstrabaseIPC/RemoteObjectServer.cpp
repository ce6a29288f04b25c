// The server roles of the remote-object tests and the helper that starts
// them (RemoteObjectTestSupport.h).
#include "RemoteObjectTestSupport.h"

#include "Kelvane/Kelvane.h"
#include "OstrabaseIPC/RZDWQExportedObject.h"
#include "Platform/SelfProcess.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <tuple>

namespace rzdwqtest {

// Runs the far side of the remote-object tests in a process of its own. ServerProcess starts the
// test program again with a role in its environment; in that child the constructor of gRoleRunner
// takes over during static initialisation, so main and the tests are not reached. runServer then
// puts a delegate on a named listener, and the delegate gives an accepted connection the interface
// from serverInterface, whose handlers answer the calls. The interface goes onto a connection
// before that connection resumes. The counters and the last note are process-wide, so one call can
// ask about the effects of an earlier one.
kr::Ref<RZDWQInterface> makeTestInterface(bool forClient) {
  auto i = RZDWQInterface::interfaceWithProtocol("RZDWQTestProtocol");
  const RZClass* string = RZClass::string();
  const RZClass* number = RZClass::number();
  i->addSelector("echo:reply:", {string}, {{string, number}});
  i->addSelector("countStrings:reply:", {RZClass::set()}, {{number}});
  if (forClient)
    i->setClasses(rz::classSet({RZClass::set(), string, number}), "countStrings:reply:", 0, false);
  else
    i->setClasses(rz::classSet({RZClass::set(), string}), "countStrings:reply:", 0, false);
  i->addSelector("callCount:", {}, {{number}});
  i->addSelector("identity:", {}, {{number, number}});
  i->addSelector("makeEndpoint:", {}, {{RZDWQListenerEndpoint::staticClass()}});
  i->addSelector("wrongReply:", {}, {{forClient ? string : number}});
  i->addSelector("exitMidCall:", {}, {{number}});
  // std::nullopt in place of a reply list makes the selector one-way; an empty argument list, as
  // in callCount:, still has a reply.
  i->addSelector("note:", {string}, std::nullopt);
  i->addSelector("lastNote:", {}, {{string}});
  if (forClient) i->addSelector("unknownToTheServer:", {}, {{string}});
  i->addSelector("openToken:", {}, {{number}});
  // Marks reply value 0 as a remote object. setInterface refuses positions that are not declared,
  // so addSelector has to come first, and the number declared there only reserves the place.
  i->setInterface(makeTokenInterface(), "openToken:", 0, true);
  i->addSelector("plainToken:", {}, {{number}});
  i->setInterface(makeTokenInterface(), "plainToken:", 0, true);
  i->addSelector("tokensReleased:", {}, {{number}});
  i->addSelector("endpointAsString:", {}, {{forClient ? string : RZDWQListenerEndpoint::staticClass()}});
  return i;
}

kr::Ref<RZDWQInterface> makeTokenInterface() {
  auto i = RZDWQInterface::interfaceWithProtocol("RZDWQTestTokenProtocol");
  i->addSelector("ping:reply:", {RZClass::string()}, {{RZClass::string()}});
  return i;
}

namespace {

std::atomic<int64_t> gCountCalls{0};
std::atomic<int64_t> gTokensReleased{0};

// The object behind a token; counts its own end.
class TestToken final : public RZObject {
  RZ_DECLARE_CLASS(TestToken);
  TestToken() = default;
  // Runs when the last reference goes, so the count shows that nothing in the server holds the
  // token any more.
  ~TestToken() override { ++gTokensReleased; }
};
RZ_REGISTER_CLASS(TestToken, RZObject);
// Set and read on the one connection's queue.
kr::Ref<const kr::Object> gLastNote;

// The server's own anonymous listener: serves echo:reply:.
class AcceptAll final : public RZDWQListenerDelegate {
 public:
  explicit AcceptAll(kr::Ref<RZDWQInterface> interface) : interface_(std::move(interface)) {}
  bool shouldAcceptNewConnection(RZDWQListener&, RZDWQConnection& connection) override {
    // One interface object is shared by the connections this delegate accepts.
    connection.setExportedInterface(interface_);
    connection.resume();
    return true;
  }

 private:
  kr::Ref<RZDWQInterface> interface_;
};

class RefuseAll final : public RZDWQListenerDelegate {
 public:
  bool shouldAcceptNewConnection(RZDWQListener&, RZDWQConnection&) override { return false; }
};

RZDWQListener* ownListener() {
  // Built once, on the first call, and then shared by makeEndpoint: and endpointAsString:. The
  // reference is leaked on purpose: the listener has to outlive the handler that first asked for
  // it, and no static destructor takes it down.
  static RZDWQListener* listener = [] {
    kr::Ref<RZDWQInterface> interface = makeTestInterface(false);
    interface->setHandler("echo:reply:", [](RZDWQConnection&, RZDWQArguments args, RZDWQReply reply) {
      reply({args[0], num(getpid())});
    });
    kr::Ref<RZDWQListener> l = RZDWQListener::anonymousListener();
    l->setDelegate(std::make_shared<AcceptAll>(interface));
    l->resume();
    return l.leak();
  }();
  return listener;
}

kr::Ref<RZDWQInterface> serverInterface() {
  kr::Ref<RZDWQInterface> i = makeTestInterface(false);
  i->setHandler("echo:reply:", [](RZDWQConnection&, RZDWQArguments args, RZDWQReply reply) {
    reply({args[0], num(getpid())});
  });
  i->setHandler("countStrings:reply:", [](RZDWQConnection&, RZDWQArguments args, RZDWQReply reply) {
    // Counted before the reply goes out, so a client that has its answer finds the call included
    // in callCount:. A null argument counts as an empty set and gives 0.
    ++gCountCalls;
    reply({num(args[0] ? KRSetGetCount(rz::handle<KRSetRef>(args[0].get())) : 0)});
  });
  i->setHandler("callCount:", [](RZDWQConnection&, RZDWQArguments, RZDWQReply reply) {
    reply({num(gCountCalls.load())});
  });
  i->setHandler("identity:", [](RZDWQConnection& c, RZDWQArguments, RZDWQReply reply) {
    reply({num(c.processIdentifier()), num(c.effectiveUserIdentifier())});
  });
  i->setHandler("makeEndpoint:", [](RZDWQConnection&, RZDWQArguments, RZDWQReply reply) {
    reply({ownListener()->endpoint()});
  });
  // The number fits the server's own declaration of this reply; only the client's interface
  // expects a string there.
  i->setHandler("wrongReply:", [](RZDWQConnection&, RZDWQArguments, RZDWQReply reply) { reply({num(7)}); });
  i->setHandler("exitMidCall:", [](RZDWQConnection&, RZDWQArguments, RZDWQReply reply) {
    // _exit does not flush stdio, so pending messages are written out first. The call is left
    // unanswered, which is what the client is meant to notice.
    std::fflush(stderr);
    _exit(0);
    reply({});
  });
  i->setHandler("note:", [](RZDWQConnection&, RZDWQArguments args, RZDWQReply reply) {
    // A one-way selector's handler gets an empty reply; the test would see this.
    gLastNote = reply ? str("a one-way call got a reply") : args[0];
  });
  i->setHandler("openToken:", [](RZDWQConnection&, RZDWQArguments, RZDWQReply reply) {
    kr::Ref<RZDWQInterface> token = makeTokenInterface();
    token->setHandler("ping:reply:", [](RZDWQConnection&, RZDWQArguments args, RZDWQReply r) {
      r({str("pong " + std::string(KRStringGetCStringPtr(rz::handle<KRStringRef>(args[0].get()), kKRStringEncodingUTF8)))});
    });
    // adopt takes over the reference that new created. The local one goes when the handler
    // returns, so nothing in this file keeps the token alive afterwards.
    auto object = kr::Ref<const kr::Object>::adopt(new TestToken());
    reply({RZDWQExportedObject::exportedObjectWithInterface(token, object)});
  });
  i->setHandler("plainToken:", [](RZDWQConnection&, RZDWQArguments, RZDWQReply reply) { reply({num(1)}); });
  i->setHandler("tokensReleased:", [](RZDWQConnection&, RZDWQArguments, RZDWQReply reply) {
    reply({num(gTokensReleased.load())});
  });
  i->setHandler("endpointAsString:", [](RZDWQConnection&, RZDWQArguments, RZDWQReply reply) {
    reply({ownListener()->endpoint()});
  });
  i->setHandler("lastNote:", [](RZDWQConnection&, RZDWQArguments, RZDWQReply reply) { reply({gLastNote}); });
  return i;
}

// Returns only on failure, with the exit status for the child: 3 without a service name, 4 if the
// listener cannot be made.
int runServer(bool refuse) {
  const char* service = std::getenv("RZDWQ_TEST_SERVICE");
  if (!service) return 3;
  kr::Ref<RZDWQListener> listener = RZDWQListener::initWithMachServiceName(service);
  if (!listener) return 4;
  if (refuse)
    listener->setDelegate(std::make_shared<RefuseAll>());
  else
    listener->setDelegate(std::make_shared<AcceptAll>(serverInterface()));
  listener->resume();
  // Reported after resume(), so that the parent does not connect before the listener runs.
  testsupport::signalReady("RZDWQ_TEST_READY_FD");
  // pause() returns after a handled signal, hence the loop.
  for (;;) pause();
}

struct RoleRunner {
  RoleRunner() {
    const char* role = std::getenv("RZDWQ_TEST_ROLE");
    if (!role) return;
    // Stays 2 when the role is neither of the two known names.
    int status = 2;
    if (std::strcmp(role, "server") == 0) status = runServer(false);
    if (std::strcmp(role, "refusing-server") == 0) status = runServer(true);
    std::fflush(stderr);
    _exit(status);
  }
} gRoleRunner;

}  // namespace

ServerProcess::ServerProcess(const std::string& role, const std::string& service) {
  std::tie(pid_, ready_) = testsupport::startSelf(
      "RZDWQ_TEST_", {"RZDWQ_TEST_ROLE=" + role, "RZDWQ_TEST_SERVICE=" + service, "RZDWQ_TEST_READY_FD=3"});
}

// After an explicit kill() this calls killAndReap a second time.
ServerProcess::~ServerProcess() { kill(); }

void ServerProcess::kill() { testsupport::killAndReap(pid_); }

}  // namespace rzdwqtest
