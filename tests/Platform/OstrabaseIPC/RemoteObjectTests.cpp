/*
 * Runs remote calls from this process against a server process, and against listeners in the same
 * process, and checks who gets the answer: the reply block or the error handler. A fixture gives
 * each test a service name, starts the server and keeps the connections until the test ends. Calls
 * put their result into an Outcome, which asynchronous ones wait on and synchronous ones have
 * filled by the time they return. The last tests need no server process: they cover the
 * interface's class tables, the archiving of endpoints and anonymous listeners.
 */
#include "RemoteObjectTestSupport.h"
#include "Support/SignalProcess.h"

#include "Ostrabase/RZKeyedArchiver.h"
#include "Ostrabase/RZKeyedUnarchiver.h"
#include "Platform/TestSupport.h"
#include "Support/StoppedProcess.h"
#include "Support/WaitUntil.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace rzdwqtest;

namespace {

// Anything but a number reads as -1, which none of the pids, user ids and counts compared here can
// be, so a wrong type fails the comparison.
int64_t intOf(const kr::Object* obj) {
  int64_t v = -1;
  if (rz::isKindOf(obj, RZClass::number())) KRNumberGetValue(rz::handle<KRNumberRef>(obj), kKRNumberSInt64Type, &v);
  return v;
}

std::string stringOf(const kr::Object* obj) {
  if (!rz::isKindOf(obj, RZClass::string())) return "<not a string>";
  const char* s = KRStringGetCStringPtr(rz::handle<KRStringRef>(obj), kKRStringEncodingUTF8);
  return s ? s : "";
}

// Collects plain pointers, which stay valid because the references in the list live until the set
// has been created.
kr::Ref<KRSetRef> setOf(std::initializer_list<kr::Ref<const kr::Object>> values) {
  std::vector<const void*> v;
  for (auto& value : values) v.push_back(value.get());
  return kr::Ref<KRSetRef>::adopt(KRSetCreate(nullptr, v.data(), KRIndex(v.size()), &kKRTypeSetCallBacks));
}

// False for a null error too, so a missing error fails the expectation instead of being
// dereferenced.
bool isMochrelError(const RZError* error, int64_t code) {
  return error && error->hasDomain(RZMochrelErrorDomain) && error->code() == code;
}

// Every test gets its own service folders, so servers of different tests
// never meet.
class RZDWQRemoteObjects : public ::testing::Test {
 protected:
  // The service is named after the running test, on top of the private folder that base_ selects.
  RZDWQRemoteObjects() : base_("QBD_SERVICE_BASE", dir_.path().c_str()) {
    service_ = std::string("com.orvane.test.rz.") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  ~RZDWQRemoteObjects() override {
    // The destructor's body runs before any member is destroyed, so the connections are closed
    // while the server process and the service folder still exist.
    for (auto& c : connections_) c->invalidate();
  }

  bool startServer(const char* role = "server") {
    // The new process is started before the assignment destroys the old one. A test that starts a
    // second server on the same name therefore ends the first with kill() beforehand.
    server_ = std::make_unique<ServerProcess>(role, service_);
    return server_->ready();
  }

  // Needs no running server, which the tests for a missing service rely on. The returned reference
  // stays valid for the whole test because connections_ holds the object, even when the vector
  // grows.
  RZDWQConnection& connect() {
    kr::Ref<RZDWQConnection> c = RZDWQConnection::initWithMachServiceName(service_, 0);
    c->setRemoteObjectInterface(makeTestInterface(true));
    c->resume();
    connections_.push_back(c);
    return *c;
  }

  // Calls through an asynchronous proxy and waits for the answer.
  static void call(RZDWQConnection& c, const char* selector, RZDWQArguments args, Outcome& outcome) {
    // Takes a fresh Outcome for each call: wait() returns as soon as the sum of replies and errors
    // is above 0, so a used one would not wait at all.
    c.remoteObjectProxyWithErrorHandler(outcome.errorHandler())->call(selector, std::move(args), outcome.replyBlock());
    // A failed ASSERT leaves only this helper and the test goes on. That is why callers check
    // replies() or errors() before they index the arguments.
    ASSERT_TRUE(outcome.wait()) << selector;
  }

  // dir_ comes before base_ because base_ is built from its path.
  testsupport::TempDir dir_;
  testsupport::ScopedEnv base_;
  std::string service_;
  std::unique_ptr<ServerProcess> server_;
  std::vector<kr::Ref<RZDWQConnection>> connections_;
};

TEST_F(RZDWQRemoteObjects, CallWithReplyCarriesArgumentsBothWaysAndKernelIdentity) {
  ASSERT_TRUE(startServer());
  RZDWQConnection& c = connect();
  Outcome echo;
  call(c, "echo:reply:", {str("hello")}, echo);
  ASSERT_EQ(echo.replies(), 1);
  EXPECT_EQ(echo.errors(), 0);
  RZDWQArguments reply = echo.arguments();
  ASSERT_EQ(reply.size(), 2u);
  EXPECT_EQ(stringOf(reply[0]), "hello");
  // Three sources must agree on the pid: the server's own reply, what the connection reports, and
  // the process the fixture started.
  EXPECT_EQ(intOf(reply[1]), server_->pid());
  EXPECT_EQ(c.processIdentifier(), server_->pid());
  EXPECT_EQ(c.effectiveUserIdentifier(), geteuid());
  EXPECT_EQ(audit_token_to_pid(c.auditToken()), server_->pid());

  // The server sees this process as the kernel reports it.
  Outcome identity;
  call(c, "identity:", {}, identity);
  ASSERT_EQ(identity.replies(), 1);
  EXPECT_EQ(intOf(identity.arguments()[0]), getpid());
  EXPECT_EQ(intOf(identity.arguments()[1]), int64_t(geteuid()));
}

TEST_F(RZDWQRemoteObjects, SynchronousProxyAnswersBeforeTheCallReturns) {
  ASSERT_TRUE(startServer());
  RZDWQConnection& c = connect();
  Outcome outcome;
  auto proxy = c.synchronousRemoteObjectProxyWithErrorHandler(outcome.errorHandler());
  EXPECT_TRUE(proxy->isSynchronous());
  // One Outcome serves all three calls. The reply count adds up, so it is i + 1 after each call,
  // while the arguments are replaced by the latest reply.
  for (int i = 0; i < 3; ++i) {
    std::string text = "sync " + std::to_string(i);
    proxy->call("echo:reply:", {str(text)}, outcome.replyBlock());
    ASSERT_EQ(outcome.replies(), i + 1);  // already there, no waiting
    EXPECT_EQ(stringOf(outcome.arguments()[0]), text);
  }
  EXPECT_EQ(outcome.errors(), 0);
}

// A server that is alive but stopped never answers: a proxy with a time limit
// gives up with "invalid" after the limit, and the reply that comes once the
// server runs again is dropped, not delivered to a later call.
TEST_F(RZDWQRemoteObjects, ASynchronousProxyWithALimitGivesUpOnAStoppedServer) {
  ASSERT_TRUE(startServer());
  RZDWQConnection& c = connect();
  Outcome first;
  // A running server answers within the limit even on a loaded machine.
  auto proxy = c.synchronousRemoteObjectProxyWithErrorHandler(first.errorHandler(), std::chrono::seconds(5));
  proxy->call("echo:reply:", {str("before")}, first.replyBlock());
  ASSERT_EQ(first.replies(), 1);

  // The connection has already answered once, so the failure that follows comes from the stopped
  // process and not from setting up.
  ASSERT_TRUE(qbtest::stopProcess(server_->pid()));
  Outcome stopped;
  auto limited = c.synchronousRemoteObjectProxyWithErrorHandler(stopped.errorHandler(), std::chrono::milliseconds(300));
  const auto start = std::chrono::steady_clock::now();
  limited->call("echo:reply:", {str("while stopped")}, stopped.replyBlock());
  const auto waited = std::chrono::steady_clock::now() - start;
  // Resumed before the checks, since a failing ASSERT would leave the test with the server still
  // stopped.
  qbtest::signalProcess(server_->pid(), SIGCONT);
  EXPECT_EQ(stopped.replies(), 0);
  ASSERT_EQ(stopped.errors(), 1);
  EXPECT_TRUE(isMochrelError(stopped.error().get(), RZDWQConnectionInvalid));
  // The lower bound shows that the limit was really waited for, the upper one that the call did
  // not go on waiting well past it.
  EXPECT_GE(waited, std::chrono::milliseconds(300));
  EXPECT_LT(waited, std::chrono::seconds(5));

  // Uses the same connection, which has to stay usable after the time-out. Had the late reply been
  // matched to this call, the text would be "while stopped".
  Outcome after;
  c.synchronousRemoteObjectProxyWithErrorHandler(after.errorHandler(), std::chrono::seconds(5))
      ->call("echo:reply:", {str("after")}, after.replyBlock());
  ASSERT_EQ(after.replies(), 1);
  EXPECT_EQ(stringOf(after.arguments()[0]), "after") << "the late reply went nowhere";
  EXPECT_EQ(stopped.replies() + stopped.errors(), 1) << "the stopped call was answered once";
}

TEST_F(RZDWQRemoteObjects, ArgumentOutsideTheAllowedClassesNeverReachesTheHandler) {
  ASSERT_TRUE(startServer());
  RZDWQConnection& c = connect();
  struct Case {
    const char* name;
    kr::Ref<KRSetRef> argument;
    bool allowed;
  } cases[] = {
      {"a number inside the set", setOf({str("a"), num(1)}), false},
      {"strings only", setOf({str("a"), str("b")}), true},
      {"a lone number", kr::Ref<KRSetRef>(), false},
  };
  // Follows the server's own counter: 0 after the mixed set, 1 after the strings, and still 1
  // after the lone number.
  int64_t expectedCalls = 0;
  for (auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    // A case without a set stands for the lone number, so 5 is sent in place of a set.
    RZDWQArguments args{cs.argument ? kr::Ref<const kr::Object>(rz::object(cs.argument.get())) : num(5)};
    Outcome outcome;
    call(c, "countStrings:reply:", std::move(args), outcome);
    if (cs.allowed) {
      ++expectedCalls;
      ASSERT_EQ(outcome.replies(), 1);
      EXPECT_EQ(intOf(outcome.arguments()[0]), 2);
    } else {
      // One wrong element is enough: the set with "a" and 1 is refused as a whole, not cut down to
      // its strings.
      EXPECT_EQ(outcome.replies(), 0);
      ASSERT_EQ(outcome.errors(), 1);
      EXPECT_TRUE(isMochrelError(outcome.error(), RZCoderReadCorruptError));
    }
    // The connection stays up, and the handler ran for allowed calls only.
    Outcome count;
    call(c, "callCount:", {}, count);
    ASSERT_EQ(count.replies(), 1);
    EXPECT_EQ(intOf(count.arguments()[0]), expectedCalls);
  }
}

TEST_F(RZDWQRemoteObjects, ReplyOutsideTheCallersClassesGoesToTheErrorHandler) {
  ASSERT_TRUE(startServer());
  RZDWQConnection& c = connect();
  // A number for a string; a plain object where a remote object is due; an
  // endpoint where a copied string is due.
  for (const char* selector : {"wrongReply:", "plainToken:", "endpointAsString:"}) {
    Outcome outcome;
    call(c, selector, {}, outcome);
    // The server did answer, but the reply does not fit the classes the client declared. The reply
    // block must not see any of it, and the call still ends with one error.
    EXPECT_EQ(outcome.replies(), 0) << selector;
    ASSERT_EQ(outcome.errors(), 1) << selector;
    EXPECT_TRUE(isMochrelError(outcome.error(), RZCoderReadCorruptError)) << selector;
  }
}

TEST_F(RZDWQRemoteObjects, RemoteObjectInAReplyIsServedUntilTheCallerDropsItsProxy) {
  ASSERT_TRUE(startServer());
  RZDWQConnection& c = connect();
  Outcome opened;
  call(c, "openToken:", {}, opened);
  ASSERT_EQ(opened.replies(), 1);
  // Taken out, so that this proxy is the only reference; calls on it that
  // fail go to the error handler of the call that opened it.
  kr::Ref<const RZDWQRemoteObjectProxy> token(rz::cast<RZDWQRemoteObjectProxy>(opened.takeArguments()[0].get()));
  // The reference was made while the taken arguments were still alive, and the Outcome no longer
  // holds them. With arguments() a copy would stay behind and clearing token would release
  // nothing.
  ASSERT_TRUE(token);

  for (const char* text : {"one", "two"}) {
    Outcome ping;
    token->call("ping:reply:", {str(text)}, ping.replyBlock());
    ASSERT_TRUE(ping.wait());
    ASSERT_EQ(ping.replies(), 1);
    EXPECT_EQ(stringOf(ping.arguments()[0]), std::string("pong ") + text);
  }
  Outcome held;
  call(c, "tokensReleased:", {}, held);
  // Two calls through the proxy have not used the object up: nothing is released while the proxy
  // is held.
  EXPECT_EQ(intOf(held.arguments()[0]), 0);

  // Dropping the last reference is all the client does. The server learns of it on its own time,
  // so its counter is polled.
  token = nullptr;
  int64_t released = 0;
  (void)qbtest::waitUntil([&] {
    Outcome count;
    call(c, "tokensReleased:", {}, count);
    released = intOf(count.arguments()[0]);
    // Stops at any count but 0, so that a wrong count shows up in the check below at once and not
    // as a wait that runs out.
    return released != 0;
  });
  EXPECT_EQ(released, 1);
}

TEST_F(RZDWQRemoteObjects, OneWayCallsArriveInOrderAndUnknownSelectorsAreRefused) {
  ASSERT_TRUE(startServer());
  RZDWQConnection& c = connect();
  Outcome errors;
  auto proxy = c.remoteObjectProxyWithErrorHandler(errors.errorHandler());
  // One-way calls have no reply to wait for. The question sent after them on the same connection
  // does the waiting: it can only give "third" if all notes were handled before it and in order.
  for (const char* note : {"first", "second", "third"}) proxy->call("note:", {str(note)});
  Outcome last;
  call(c, "lastNote:", {}, last);
  ASSERT_EQ(last.replies(), 1);
  EXPECT_EQ(stringOf(last.arguments()[0]), "third");
  EXPECT_EQ(errors.errors(), 0);

  Outcome unknown;
  // The client's interface declares this selector, so the call is sent and it is the server that
  // refuses it. A selector the client does not declare fails locally with a different code.
  call(c, "unknownToTheServer:", {}, unknown);
  EXPECT_EQ(unknown.replies(), 0);
  ASSERT_EQ(unknown.errors(), 1);
  EXPECT_TRUE(isMochrelError(unknown.error(), RZCoderReadCorruptError));
}

TEST_F(RZDWQRemoteObjects, ServerDyingMidCallGivesInterruptedOnceAndTheNextCallReconnects) {
  ASSERT_TRUE(startServer());
  std::mutex m;
  int interruptions = 0;
  kr::Ref<RZDWQConnection> fresh = RZDWQConnection::initWithMachServiceName(service_, 0);
  fresh->setRemoteObjectInterface(makeTestInterface(true));
  fresh->setInterruptionHandler([&] {
    // The handler need not run on the test's thread, so the count is locked here and where it is
    // read.
    std::lock_guard<std::mutex> lock(m);
    ++interruptions;
  });
  fresh->resume();
  connections_.push_back(fresh);
  Outcome outcome;
  // The call that was under way gets exactly one error, apart from the connection's interruption
  // handler, which is counted separately.
  call(*fresh, "exitMidCall:", {}, outcome);
  EXPECT_EQ(outcome.replies(), 0);
  ASSERT_EQ(outcome.errors(), 1);
  EXPECT_TRUE(isMochrelError(outcome.error(), RZDWQConnectionInterrupted)) << rz::description(outcome.error().get());
  // Makes sure the first process is gone before a second one takes over the same service name.
  server_->kill();

  ASSERT_TRUE(startServer());
  Outcome again;
  call(*fresh, "echo:reply:", {str("back")}, again);
  ASSERT_EQ(again.replies(), 1);
  // The old connection object was not replaced or resumed again, yet the answer carries the pid of
  // the new process.
  EXPECT_EQ(intOf(again.arguments()[1]), server_->pid());
  std::lock_guard<std::mutex> lock(m);
  // At least one, not exactly one: the count of interruptions is left open, while the call's own
  // error must come once.
  EXPECT_GE(interruptions, 1);
}

TEST_F(RZDWQRemoteObjects, MissingServiceGivesInvalid) {
  RZDWQConnection& c = connect();
  // Both kinds of proxy run on the same connection, so the second round also shows that a failed
  // lookup is reported again and not left hanging.
  for (bool synchronous : {false, true}) {
    SCOPED_TRACE(synchronous ? "synchronous" : "asynchronous");
    Outcome outcome;
    auto proxy = synchronous ? c.synchronousRemoteObjectProxyWithErrorHandler(outcome.errorHandler())
                             : c.remoteObjectProxyWithErrorHandler(outcome.errorHandler());
    proxy->call("echo:reply:", {str("anyone?")}, outcome.replyBlock());
    // Returns at once for the synchronous proxy, whose error has already arrived, and waits for
    // the asynchronous one.
    ASSERT_TRUE(outcome.wait());
    EXPECT_EQ(outcome.replies(), 0);
    ASSERT_EQ(outcome.errors(), 1);
    EXPECT_TRUE(isMochrelError(outcome.error(), RZDWQConnectionInvalid)) << rz::description(outcome.error().get());
  }
}

TEST_F(RZDWQRemoteObjects, DelegateRefusingTheConnectionFailsTheCall) {
  ASSERT_TRUE(startServer("refusing-server"));
  RZDWQConnection& c = connect();
  Outcome outcome;
  call(c, "echo:reply:", {str("let me in")}, outcome);
  EXPECT_EQ(outcome.replies(), 0);
  ASSERT_EQ(outcome.errors(), 1);
  EXPECT_TRUE(outcome.error()->hasDomain(RZMochrelErrorDomain));
  // Either code is accepted, so the domain is checked by itself above; isMochrelError() compares
  // with a single code.
  EXPECT_TRUE(outcome.error()->code() == RZDWQConnectionInterrupted || outcome.error()->code() == RZDWQConnectionInvalid);
}

TEST_F(RZDWQRemoteObjects, AnonymousEndpointInAReplyLeadsToTheServersListener) {
  ASSERT_TRUE(startServer());
  RZDWQConnection& c = connect();
  Outcome made;
  call(c, "makeEndpoint:", {}, made);
  ASSERT_EQ(made.replies(), 1);
  // A plain pointer is enough here: arguments() returns a copy, but the Outcome keeps its own
  // reference to the endpoint until the test ends.
  auto* endpoint = rz::cast<RZDWQListenerEndpoint>(made.arguments()[0].get());
  ASSERT_NE(endpoint, nullptr);

  kr::Ref<RZDWQConnection> direct = RZDWQConnection::initWithListenerEndpoint(endpoint);
  ASSERT_TRUE(direct);
  direct->setRemoteObjectInterface(makeTestInterface(true));
  direct->resume();
  connections_.push_back(direct);
  Outcome echo;
  call(*direct, "echo:reply:", {str("via endpoint")}, echo);
  ASSERT_EQ(echo.replies(), 1);
  EXPECT_EQ(stringOf(echo.arguments()[0]), "via endpoint");
  EXPECT_EQ(intOf(echo.arguments()[1]), server_->pid());
  // The second connection never used the service name, yet it ends in the same server process.
  EXPECT_EQ(direct->processIdentifier(), server_->pid());
}

TEST_F(RZDWQRemoteObjects, CallsThatDoNotMatchTheRemoteInterfaceAreNotSent) {
  // No server is started, so the errors below can only come from the check made on this side
  // before sending.
  RZDWQConnection& c = connect();
  struct Case {
    const char* name;
    const char* selector;
    RZDWQArguments args;
  } cases[] = {
      {"undeclared selector", "nothing:", {}},
      {"too few arguments", "echo:reply:", {}},
      {"too many arguments", "callCount:", {str("x")}},
  };
  for (auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    Outcome outcome;
    c.remoteObjectProxyWithErrorHandler(outcome.errorHandler())->call(cs.selector, cs.args, outcome.replyBlock());
    ASSERT_EQ(outcome.errors(), 1);  // at once, on the calling thread
    EXPECT_TRUE(isMochrelError(outcome.error(), RZCoderInvalidValueError));
  }
}

TEST(RZDWQInterface, ClassesAreSetOnlyForDeclaredArguments) {
  kr::Ref<RZDWQInterface> i = makeTestInterface(false);
  kr::Ref<KRSetRef> classes = rz::classSet({RZClass::string(), RZClass::url()});
  // The reply's second argument is a number by declaration. Giving it other classes is allowed
  // because both the selector and the position are declared.
  EXPECT_TRUE(i->setClasses(classes, "echo:reply:", 1, true));
  EXPECT_TRUE(KRSetContainsValue(i->classesForSelector("echo:reply:", 1, true), RZClass::url()));
  // Positions count from 0, so 1 lies past the single call argument, although the same position is
  // valid on the reply side.
  EXPECT_FALSE(i->setClasses(classes, "echo:reply:", 1, false));  // one argument only
  EXPECT_FALSE(i->setClasses(classes, "note:", 0, true));         // one-way: no reply
  EXPECT_FALSE(i->setClasses(classes, "unknown:", 0, false));
  EXPECT_EQ(i->classesForSelector("unknown:", 0, false), nullptr);
  // A declared argument admits exactly its declared class.
  KRSetRef declared = i->classesForSelector("echo:reply:", 0, false);
  ASSERT_NE(declared, nullptr);
  EXPECT_EQ(KRSetGetCount(declared), 1);
  EXPECT_TRUE(KRSetContainsValue(declared, RZClass::string()));
  // Only declared reply arguments can be remote objects.
  kr::Ref<RZDWQInterface> token = makeTokenInterface();
  // The four refusals in turn: a call argument, a position past the two reply arguments, a one-way
  // selector, and no interface at all.
  EXPECT_FALSE(i->setInterface(token, "echo:reply:", 0, false));
  EXPECT_FALSE(i->setInterface(token, "echo:reply:", 2, true));
  EXPECT_FALSE(i->setInterface(token, "note:", 0, true));
  EXPECT_FALSE(i->setInterface(nullptr, "echo:reply:", 1, true));
  // The refused attempts must leave the classes set earlier in place.
  EXPECT_TRUE(KRSetContainsValue(i->classesForSelector("echo:reply:", 1, true), RZClass::url()));
  EXPECT_TRUE(i->setInterface(token, "echo:reply:", 1, true));
  // Once the argument is a remote object, its classes include the endpoint class.
  EXPECT_TRUE(KRSetContainsValue(i->classesForSelector("echo:reply:", 1, true), RZDWQListenerEndpoint::staticClass()));
}

TEST(RZDWQListenerEndpoint, CannotTravelInAPlainArchive) {
  kr::Ref<RZDWQListener> listener = RZDWQListener::anonymousListener();
  kr::Ref<const RZDWQListenerEndpoint> endpoint = listener->endpoint();
  ASSERT_TRUE(endpoint);
  kr::Ref<const RZError> error;
  // Archiving itself succeeds; it is reading the data back that is refused, even though the
  // endpoint class is the one asked for.
  kr::Ref<KRDataRef> data = RZKeyedArchiver::archivedDataWithRootObject(endpoint.get(), true, &error);
  ASSERT_TRUE(data);
  kr::Ref<const kr::Object> back =
      RZKeyedUnarchiver::unarchivedObjectOfClass(RZDWQListenerEndpoint::staticClass(), data, &error);
  EXPECT_FALSE(back);
  EXPECT_TRUE(isMochrelError(error, RZCoderReadCorruptError));
  listener->invalidate();
}

}  // namespace

namespace {

// Accepts every connection and serves the echo alone. The handler captures nothing, so it does not
// depend on this object's lifetime.
class AcceptEcho final : public RZDWQListenerDelegate {
 public:
  bool shouldAcceptNewConnection(RZDWQListener&, RZDWQConnection& connection) override {
    kr::Ref<RZDWQInterface> i = makeTestInterface(false);
    i->setHandler("echo:reply:", [](RZDWQConnection&, RZDWQArguments args, RZDWQReply reply) {
      reply({args[0], num(getpid())});
    });
    connection.setExportedInterface(i);
    connection.resume();
    return true;
  }
};

TEST(RZDWQAnonymousListener, ServesClientsOfItsEndpointInTheSameProcess) {
  // Five listeners with two clients each make ten connections in one process. The second client
  // shows that a listener goes on serving after the first has been invalidated, and the next
  // listener that closing one does not disturb those that follow.
  for (int listeners = 0; listeners < 5; ++listeners) {
  kr::Ref<RZDWQListener> listener = RZDWQListener::anonymousListener();
  listener->setDelegate(std::make_shared<AcceptEcho>());
  listener->resume();
  for (int round = 0; round < 2; ++round) {
    kr::Ref<RZDWQConnection> c = RZDWQConnection::initWithListenerEndpoint(listener->endpoint());
    ASSERT_TRUE(c);
    c->setRemoteObjectInterface(makeTestInterface(true));
    c->resume();
    Outcome outcome;
    c->synchronousRemoteObjectProxyWithErrorHandler(outcome.errorHandler())
        ->call("echo:reply:", {str("here")}, outcome.replyBlock());
    ASSERT_EQ(outcome.replies(), 1) << (outcome.error() ? rz::description(outcome.error().get()).get() : nullptr);
    EXPECT_EQ(stringOf(outcome.arguments()[0]), "here");
    c->invalidate();
  }
  listener->invalidate();
  }
}

}  // namespace
