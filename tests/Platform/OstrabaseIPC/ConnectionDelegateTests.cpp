// A connection's delegate: it gets every decoded invocation of the
// connection (calls and replies) and decides when and where it runs.
#include "RemoteObjectTestSupport.h"

#include "OstrabaseIPC/RZDWQListener.h"
#include "Support/WaitUntil.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace rzdwqtest;

namespace {

std::string stringOf(const kr::Object* obj) {
  if (!rz::isKindOf(obj, RZClass::string())) return "<none>";
  const char* s = KRStringGetCStringPtr(rz::handle<KRStringRef>(obj), kKRStringEncodingUTF8);
  return s ? s : "";
}

// Each mode covers one thing a delegate may do with an invocation: run it inside the callback,
// keep it and run it after the callback has returned, or drop it.
enum class Mode { invokeNow, invokeOnAnotherQueue, discard };

// Records what it is handed and runs it as its mode says.
class RecordingDelegate final : public RZDWQConnectionDelegate {
 public:
  explicit RecordingDelegate(Mode mode) : mode_(mode) {}
  void handleInvocation(RZDWQConnection& connection, RZDWQInvocation invocation, bool isReply) override {
    {
      // The lock covers the record alone and is gone before the invocation runs, so seen() is
      // never held up by a running handler.
      std::lock_guard<std::mutex> lock(mutex_);
      // The suffix for a foreign connection makes the exact comparisons in the tests also check
      // that an invocation names the connection it was handed over with.
      seen_.push_back(invocation.selector() + (isReply ? " reply" : " call") +
                      (invocation.connection() == &connection ? "" : " (other connection)"));
    }
    switch (mode_) {
      case Mode::invokeNow:
        invocation.invoke();
        invocation.invoke();  // a second run does nothing
        break;
      case Mode::invokeOnAnotherQueue:
        // The invocation is moved into the closure, so it outlives this callback and is still
        // there when the queue gets to it.
        queue_.async([invocation = std::move(invocation)]() mutable { invocation.invoke(); });
        break;
      case Mode::discard:
        invocation.discard();
        break;
    }
  }
  std::vector<std::string> seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }

 private:
  Mode mode_;
  dispatch::Queue queue_ = dispatch::Queue::serial("delegate's queue");
  // Guards seen_, which is filled where invocations are delivered and read from the test's thread.
  std::mutex mutex_;
  std::vector<std::string> seen_;
};

// Gives every connection it accepts the same recording delegate. The counter is held by reference
// and belongs to the test, so it has to outlive the handlers that count in it.
class AcceptWithDelegate final : public RZDWQListenerDelegate {
 public:
  AcceptWithDelegate(std::shared_ptr<RecordingDelegate> delegate, std::atomic<int>& handled)
      : delegate_(std::move(delegate)), handled_(handled) {}
  bool shouldAcceptNewConnection(RZDWQListener&, RZDWQConnection& connection) override {
    kr::Ref<RZDWQInterface> i = makeTestInterface(false);
    i->setHandler("echo:reply:", [this](RZDWQConnection&, RZDWQArguments args, RZDWQReply reply) {
      // Counts before replying, so a test that has its answer can read the counter without waiting
      // any further.
      ++handled_;
      reply({args[0], num(getpid())});
    });
    // The interface and the delegate are in place before resume(), so the first call finds both.
    connection.setExportedInterface(i);
    connection.setDelegate(delegate_);
    connection.resume();
    return true;
  }

 private:
  std::shared_ptr<RecordingDelegate> delegate_;
  std::atomic<int>& handled_;
};

}  // namespace

TEST(RZDWQConnectionDelegate, DecidesWhenAndWhereEachCallRuns) {
  const struct {
    const char* what;
    Mode mode;
    int handled;
    const char* echoed;
  } cases[] = {
      {"run at once, twice", Mode::invokeNow, 1, "here"},
      {"run later on another queue", Mode::invokeOnAnotherQueue, 1, "here"},
      {"discarded", Mode::discard, 0, "<none>"},
  };
  // Each case has its own delegate, counter, listener and connection, so the expected counts start
  // from zero.
  for (const auto& c : cases) {
    auto delegate = std::make_shared<RecordingDelegate>(c.mode);
    std::atomic<int> handled{0};
    kr::Ref<RZDWQListener> listener = RZDWQListener::anonymousListener();
    listener->setDelegate(std::make_shared<AcceptWithDelegate>(delegate, handled));
    listener->resume();
    kr::Ref<RZDWQConnection> connection = RZDWQConnection::initWithListenerEndpoint(listener->endpoint());
    connection->setRemoteObjectInterface(makeTestInterface(true));
    connection->resume();
    Outcome outcome;
    connection->synchronousRemoteObjectProxyWithErrorHandler(outcome.errorHandler())
        ->call("echo:reply:", {str("here")}, outcome.replyBlock());
    EXPECT_EQ(outcome.replies(), 1) << c.what << ": the caller is answered, never left waiting";
    EXPECT_EQ(stringOf(outcome.arguments().empty() ? nullptr : outcome.arguments()[0].get()), c.echoed) << c.what;
    EXPECT_EQ(handled.load(), c.handled) << c.what;
    // The entry is made before the mode is looked at, so it is there once the call has returned.
    // One entry is expected even where invoke() ran twice.
    EXPECT_EQ(delegate->seen(), std::vector<std::string>{"echo:reply: call"}) << c.what;

    // A call that does not decode never reaches the delegate.
    Outcome refused;
    // The client's interface admits the number 3 here so that it is really sent; the server wants
    // a set and refuses it. The record therefore stays at the one entry from the echo.
    connection->synchronousRemoteObjectProxyWithErrorHandler(refused.errorHandler())
        ->call("countStrings:reply:", {num(3)}, refused.replyBlock());
    EXPECT_EQ(refused.errors(), 1) << c.what;
    EXPECT_EQ(delegate->seen().size(), 1u) << c.what;
    connection->invalidate();
    listener->invalidate();
  }
}

TEST(RZDWQConnectionDelegate, GetsTheRepliesOfAsynchronousCallsAsInvocations) {
  std::atomic<int> handled{0};
  kr::Ref<RZDWQListener> listener = RZDWQListener::anonymousListener();
  // The server's own delegate runs each call at once. The delegate under test sits on the client's
  // connection and sees replies only.
  listener->setDelegate(std::make_shared<AcceptWithDelegate>(std::make_shared<RecordingDelegate>(Mode::invokeNow), handled));
  listener->resume();
  for (Mode mode : {Mode::invokeOnAnotherQueue, Mode::discard}) {
    auto delegate = std::make_shared<RecordingDelegate>(mode);
    kr::Ref<RZDWQConnection> connection = RZDWQConnection::initWithListenerEndpoint(listener->endpoint());
    connection->setRemoteObjectInterface(makeTestInterface(true));
    connection->setDelegate(delegate);
    connection->resume();
    Outcome outcome;
    connection->remoteObjectProxyWithErrorHandler(outcome.errorHandler())
        ->call("echo:reply:", {str("back")}, outcome.replyBlock());
    // A discarded reply calls neither block, so outcome.wait() would spend its full 10 seconds.
    // The delegate's record is the sign that the reply has come in.
    if (mode == Mode::discard) {
      // The reply has passed the delegate, which discarded it.
      EXPECT_TRUE(qbtest::waitUntil([&] { return !delegate->seen().empty(); }));
      EXPECT_EQ(outcome.replies(), 0) << "a discarded reply never reaches its reply block";
    } else {
      ASSERT_TRUE(outcome.wait());
      EXPECT_EQ(outcome.replies(), 1);
      EXPECT_EQ(stringOf(outcome.arguments()[0]), "back");
    }
    // The reply is recorded before it is run, so the entry is present as soon as either wait above
    // has succeeded.
    EXPECT_EQ(delegate->seen(), std::vector<std::string>{"echo:reply: reply"});
    // A synchronous proxy's reply is the calling thread's: it never passes
    // through the delegate.
    Outcome sync;
    connection->synchronousRemoteObjectProxyWithErrorHandler(sync.errorHandler())
        ->call("echo:reply:", {str("direct")}, sync.replyBlock());
    EXPECT_EQ(sync.replies(), 1);
    // Still the single entry of the asynchronous call, although the synchronous one was answered
    // as well.
    EXPECT_EQ(delegate->seen().size(), 1u);
    connection->invalidate();
  }
  listener->invalidate();
}
