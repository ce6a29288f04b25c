// The service framework's objects: which connections a running service
// accepts, and how an accepted client runs each invocation (will, invoke,
// did; inline or queued).
#include "DWQ/DWQTransaction.h"
#include "Dispatch/Semaphore.h"
#include "Kelvane/KRNumber.h"
#include "Platform/TestSupport.h"
#include "Quaybell/base/QBDefaults.h"
#include "Source/database/DaemonProcessSupport.h"
#include "daemon/QBDService.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace Quaybell::Daemon;
using namespace std::chrono_literals;

// What the recording client saw, in order: "<step> <selector>" with the
// thread it ran on and, for invoke, the class and transactions it ran with.
struct Journal {
  // Guards steps and threads, which grow together in note(): steps[i] ran on threads[i]. Readers
  // must hold it too, since a client may still be noting its last step.
  std::mutex lock;
  std::vector<std::string> steps;
  std::vector<pthread_t> threads;
  // This and the transaction count are written without the lock, but before note() takes it for
  // the invoke step. A reader that has seen that step under the lock therefore sees both values.
  dispatch::QoS invokedAt = dispatch::QoS::Unspecified;
  size_t transactionsDuringInvoke = 0;
  void note(const std::string& step) {
    std::lock_guard<std::mutex> guard(lock);
    steps.push_back(step);
    threads.push_back(::pthread_self());
  }
};
// Global because the service makes its clients itself from a class name, which leaves a test no
// way to hand one a journal.
static Journal gJournal;

class RecordingClient final : public _QBDClient {
  RZ_DECLARE_CLASS(RecordingClient);
  using _QBDClient::_QBDClient;

 protected:
  void willHandleInvocation(RZDWQInvocation& invocation, bool) override { gJournal.note("will " + invocation.selector()); }
  void invokeServiceInvocation(RZDWQInvocation& invocation, bool isReply) override {
    // Recorded before the base class runs the handler: the handler's reply wakes the caller, and
    // the test may read these values soon after.
    gJournal.invokedAt = dispatch::currentQoS();
    gJournal.transactionsDuringInvoke = dwq_transaction_count();
    gJournal.note("invoke " + invocation.selector());
    // The handler is reached through this call; without it the invocation would be noted but the
    // ping would get no pong.
    _QBDClient::invokeServiceInvocation(invocation, isReply);
  }
  void didHandleInvocation(RZDWQInvocation& invocation, bool) override { gJournal.note("did " + invocation.selector()); }
};
RZ_REGISTER_CLASS(RecordingClient, _QBDClient);
// Makes the class able to produce clients, in addition to its registration as a class.
// ClientWithoutMaker has only the latter, and its connections are refused.
static const bool gRecordingRegistered = registerClientClass<RecordingClient>();

// A client class that cannot make clients, and a class that is no client
// class at all.
class ClientWithoutMaker final : public _QBDClient {
  RZ_DECLARE_CLASS(ClientWithoutMaker);
  using _QBDClient::_QBDClient;
};
RZ_REGISTER_CLASS(ClientWithoutMaker, _QBDClient);
// Registered by name like the others but derived straight from RZObject, so the name lookup can
// succeed while the class still is not a client class.
class NotAClient final : public RZObject {
  RZ_DECLARE_CLASS(NotAClient);
};
RZ_REGISTER_CLASS(NotAClient, RZObject);

namespace {

kr::Ref<const kr::Object> text(std::string_view value) {
  // leak() gives up the string's reference and adopt() takes it over, so the count stays balanced
  // without an extra retain.
  return kr::Ref<const kr::Object>::adopt(rz::object(kr::makeString(value).leak()));
}
std::string textOf(const kr::Object* object) {
  if (!rz::isKindOf(object, RZClass::string())) return "<none>";
  return KRStringGetCStringPtr(rz::handle<KRStringRef>(object), kKRStringEncodingUTF8);
}

// "ping:reply:": a string in, "pong <string>" out; `handled` counts the
// calls that reached the handler.
kr::Ref<RZDWQInterface> pingInterface(std::atomic<int>* handled) {
  kr::Ref<RZDWQInterface> interface = RZDWQInterface::interfaceWithProtocol("QBDTestPing");
  interface->addSelector("ping:reply:", {RZClass::string()}, {{RZClass::string()}});
  // Callers pass null on the client side, where only the selector and its classes are needed to
  // send a ping, and a counter on the service side.
  if (handled)
    interface->setHandler("ping:reply:", [handled](RZDWQConnection&, RZDWQArguments arguments, RZDWQReply reply) {
      // Counted before the reply is sent, so a caller that has its answer also finds the call in
      // the count.
      ++*handled;
      reply({text("pong " + textOf(arguments[0].get()))});
    });
  return interface;
}

// Pings through `connection`: the reply's text, or "error".
std::string ping(RZDWQConnection& connection, const char* word) {
  // Remains only when neither a reply nor an error comes back, so silence is not mistaken for a
  // refusal, which reads "error".
  std::string answer = "no answer";
  connection.synchronousRemoteObjectProxyWithErrorHandler([&](const RZError*) { answer = "error"; }, 10s)
      ->call("ping:reply:", {text(word)}, [&](RZDWQArguments arguments) { answer = textOf(arguments[0].get()); });
  return answer;
}

// True whatever the instance, so this member of the descriptions does not account for any refusal
// below.
bool always(const Instance&) { return true; }

// This process plays the daemon (clients are made only there) for the
// length of a test.
class DaemonFramework : public ::testing::Test {
 protected:
  // The flag belongs to a process-wide object, so its old value is saved before it is changed and
  // put back by the destructor. The journal is global as well and is emptied for the same reason:
  // tests in one process share it.
  DaemonFramework() : wasServer_(__QBDefaultsGetSharedInstance()->isServer()) {
    __QBDefaultsGetSharedInstance()->setServer(true);
    std::lock_guard<std::mutex> guard(gJournal.lock);
    gJournal.steps.clear();
    gJournal.threads.clear();
  }
  ~DaemonFramework() override {
    // The listeners are shut while this process still counts as the server; the flag goes back
    // only afterwards.
    for (auto& listener : listeners_) listener->invalidate();
    __QBDefaultsGetSharedInstance()->setServer(wasServer_);
  }

  // A service of `description` on an anonymous listener, and a connection
  // to it.
  kr::Ref<RZDWQConnection> serve(const ServiceDescription& description, ServiceImplementation implementation,
                                 std::shared_ptr<_QBDService>* service = nullptr) {
    kr::Ref<RZDWQListener> listener = RZDWQListener::anonymousListener();
    // The service is attached before the listener is resumed, so no connection can arrive while
    // there is nothing to decide on it.
    std::shared_ptr<_QBDService> made = _QBDService::make(description, std::move(implementation), *listener);
    listener->resume();
    // The listener and the service are kept by the fixture, because the caller gets only the
    // connection and the locals end with this method.
    listeners_.push_back(listener);
    services_.push_back(made);
    if (service) *service = made;
    kr::Ref<RZDWQConnection> connection = RZDWQConnection::initWithListenerEndpoint(listener->endpoint());
    connection->setRemoteObjectInterface(pingInterface(nullptr));
    connection->resume();
    return connection;
  }

  bool wasServer_;
  // Declared before services_, so the fixture's services are released before the listeners they
  // were made with.
  std::vector<kr::Ref<RZDWQListener>> listeners_;
  std::vector<std::shared_ptr<_QBDService>> services_;
};

}  // namespace

TEST_F(DaemonFramework, OnlyAClientClassWithAnInterfaceAndAnAdmittedPeerReachesAHandler) {
  // The first row is accepted, and each other row changes one thing in it: the class name, the
  // interface, or the answer of the service's own check.
  const struct {
    const char* what;
    const char* clientClass;
    bool interface;
    bool admitted;
    const char* answer;
  } cases[] = {
      {"a client class", "RecordingClient", true, true, "pong hello"},
      {"no class of that name", "NoSuchClientClass", true, true, "error"},
      {"a class that is not a client class", "NotAClient", true, true, "error"},
      {"a client class that cannot make clients", "ClientWithoutMaker", true, true, "error"},
      {"a service without an interface", "RecordingClient", false, true, "error"},
      {"a peer the service's own check refuses", "RecordingClient", true, false, "error"},
  };
  for (const auto& c : cases) {
    const ServiceDescription description{"_QBDTestService", c.clientClass, 3, nullptr, false, &always};
    std::atomic<int> handled{0};
    std::shared_ptr<_QBDService> service;
    kr::Ref<RZDWQConnection> connection =
        serve(description,
              {nullptr, c.interface ? kr::Ref<const RZDWQInterface>(pingInterface(&handled)) : nullptr,
               [admitted = c.admitted](RZDWQConnection&) { return admitted; }},
              &service);
    // A refused connection can still be made and resumed; the refusal shows only when a request is
    // sent and its error handler runs.
    EXPECT_EQ(ping(*connection, "hello"), c.answer) << c.what;
    // With "pong hello" the handler ran once and one client exists; with "error" both counts are
    // 0, so a refusal leaves no client behind. The client count is read before the invalidation
    // below, which would drop the client.
    EXPECT_EQ(handled.load(), std::string(c.answer) == "error" ? 0 : 1) << c.what;
    EXPECT_EQ(service->clientCount(), std::string(c.answer) == "error" ? 0u : 1u) << c.what;
    connection->invalidate();
  }
}

TEST_F(DaemonFramework, AnInvalidatedConnectionLeavesTheClientMap) {
  const ServiceDescription description{"_QBDTestService", "RecordingClient", 3, nullptr, false, &always};
  std::atomic<int> handled{0};
  std::shared_ptr<_QBDService> service;
  kr::Ref<RZDWQConnection> first = serve(description, {nullptr, pingInterface(&handled), {}}, &service);
  ASSERT_EQ(ping(*first, "one"), "pong one");
  // Connects to the listener of the first service. A second serve() would make another service
  // with a client count of its own.
  kr::Ref<RZDWQConnection> second = RZDWQConnection::initWithListenerEndpoint(service->listener()->endpoint());
  second->setRemoteObjectInterface(pingInterface(nullptr));
  second->resume();
  // The answered ping proves that the connection was accepted, so the count of 2 can be checked at
  // once without waiting.
  ASSERT_EQ(ping(*second, "two"), "pong two");
  EXPECT_EQ(service->clientCount(), 2u);
  first->invalidate();
  // The client is dropped some time after invalidate() returns, so the count is awaited first; the
  // expectation after it reports the value if it did not change.
  qbtest::waitUntil([&] { return service->clientCount() == 1; });
  EXPECT_EQ(service->clientCount(), 1u) << "only the invalidated connection's client is dropped";
  EXPECT_EQ(ping(*second, "still"), "pong still");
  second->invalidate();
  qbtest::waitUntil([&] { return service->clientCount() == 0; });
  EXPECT_EQ(service->clientCount(), 0u);
}

TEST_F(DaemonFramework, EachInvocationRunsWillInvokeDidInlineOrOnTheServiceQueue) {
  const struct {
    const char* what;
    const char* queue;
  } cases[] = {{"a service without a queue", nullptr}, {"a service with a queue", "com.orvane.quaybell.test-queue"}};
  for (const auto& c : cases) {
    {
      // The steps of the previous case would otherwise satisfy the wait for three steps at once
      // and shift the indexes used below.
      std::lock_guard<std::mutex> guard(gJournal.lock);
      gJournal.steps.clear();
      gJournal.threads.clear();
    }
    const ServiceDescription description{"_QBDTestService", "RecordingClient", 3, c.queue, false, &always};
    std::atomic<int> handled{0};
    kr::Ref<RZDWQConnection> connection = serve(description, {nullptr, pingInterface(&handled), {}});
    // The caller runs at the utility class; a queued request is raised to
    // the default class and runs inside a transaction.
    std::string answer;
    // Utility differs from the default class expected of a queued request, so a class simply
    // carried over from the caller would be noticed.
    dispatch::Queue caller = dispatch::Queue::serial("caller", dispatch::QoS::Utility);
    caller.sync([&] { answer = ping(*connection, "x"); });
    EXPECT_EQ(answer, "pong x") << c.what;
    // The reply goes out from invoke, so did may still be running.
    qbtest::waitUntil([] {
      std::lock_guard<std::mutex> guard(gJournal.lock);
      return gJournal.steps.size() >= 3;
    });
    // Held while the steps and threads are compared. The values noted by invoke are read under it
    // too, as the journal requires.
    std::lock_guard<std::mutex> guard(gJournal.lock);
    EXPECT_EQ(gJournal.steps, (std::vector<std::string>{"will ping:reply:", "invoke ping:reply:", "did ping:reply:"}))
        << c.what;
    // Fatal, because the comparisons below index the first three threads.
    ASSERT_EQ(gJournal.threads.size(), 3u);
    // Without a queue all three run on the connection's queue, one after
    // the other on its thread; queued, invoke and did run in one block.
    if (!c.queue) {
      // With a queue nothing is claimed about these two: will runs before the request is queued,
      // and the queue may or may not use the same thread.
      EXPECT_TRUE(pthread_equal(gJournal.threads[0], gJournal.threads[1])) << c.what;
    }
    EXPECT_TRUE(pthread_equal(gJournal.threads[1], gJournal.threads[2])) << c.what;
    if (c.queue) {
      EXPECT_EQ(gJournal.invokedAt, dispatch::QoS::Default) << c.what;
      EXPECT_GE(gJournal.transactionsDuringInvoke, 1u) << c.what;
    }
    connection->invalidate();
  }
}

// ---- Over real processes --------------------------------------------------------

namespace {

// A daemon whose three services differ only in their client class; says
// "handled <n>" for the calls that reached a handler.
int runFrameworkDaemon() {
  dbprocess::becomeDaemon(false);
  // One counter for all three services. It is static, and so are the descriptions, so they outlast
  // this function's local services and the handlers that hold a pointer to the counter.
  static std::atomic<int> handled{0};
  static const ServiceDescription kinds[] = {
      {"_QBDTestService", "RecordingClient", 3, nullptr, false, &always},
      {"_QBDTestService", "NotAClient", 3, nullptr, false, &always},
      {"_QBDTestService", "NoSuchClientClass", 3, nullptr, false, &always},
  };
  // In the same order as the descriptions above: names[i] is served with kinds[i]. The test relies
  // on this pairing to know which client class it reaches.
  const char* names[] = {"com.orvane.test.fw.client", "com.orvane.test.fw.notaclient", "com.orvane.test.fw.noclass"};
  // Holds the services for as long as commands are served below.
  std::vector<std::shared_ptr<_QBDService>> running;
  for (size_t i = 0; i < 3; ++i) {
    kr::Ref<RZDWQListener> listener = RZDWQListener::initWithMachServiceName(names[i]);
    running.push_back(_QBDService::make(kinds[i], {nullptr, pingInterface(&handled), {}}, *listener));
    listener->resume();
  }
  dbprocess::serveCommands([&](const std::string& command, std::istringstream&) {
    if (command == "handled") dbprocess::say("handled " + std::to_string(handled.load()));
  });
  return 0;
}
// Entered during static initialisation, so startRole() finds the role by this name in the child.
const bool gRoles = dbprocess::registerRoles({{"framework-daemon", &runFrameworkDaemon}});

}  // namespace

TEST(DaemonFrameworkProcesses, RefusalsByClientClass) {
  testsupport::TempDir dir;
  // Set before the child is started, so that it inherits the variable and looks under the same
  // folder as this process when the service names are resolved.
  testsupport::ScopedEnv base("QBD_SERVICE_BASE", dir.path().c_str());
  std::unique_ptr<dbprocess::Child> daemon = dbprocess::startRole("framework-daemon");
  ASSERT_TRUE(daemon->running());
  // The two refused names come first and the accepted one last; the count is asked for after all
  // three, when 0 + 0 + 1 calls should have reached a handler.
  const struct {
    const char* name;
    const char* answer;
  } cases[] = {
      {"com.orvane.test.fw.notaclient", "error"},
      {"com.orvane.test.fw.noclass", "error"},
      {"com.orvane.test.fw.client", "pong hi"},
  };
  for (const auto& c : cases) {
    kr::Ref<RZDWQConnection> connection = RZDWQConnection::initWithMachServiceName(c.name, 0);
    connection->setRemoteObjectInterface(pingInterface(nullptr));
    connection->resume();
    EXPECT_EQ(ping(*connection, "hi"), c.answer) << c.name;
    connection->invalidate();
  }
  EXPECT_EQ(daemon->ask("handled"), "handled 1") << "only the client class's connection reached the handler";
}
