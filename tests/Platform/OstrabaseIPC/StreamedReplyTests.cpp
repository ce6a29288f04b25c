// Streamed replies over an anonymous listener in this process: the reply
// block hears every part in order and then the end, the parts travel with
// the end (a part that cannot be sent leaves the caller only its error), and
// every other reply still goes out once.
#include "RemoteObjectTestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace rzdwqtest;

namespace {

// Tests replies that arrive in several pieces, with the client and the listener in one process.
// Both ends use the interface from listInterface: the listener's side exports it with its
// handlers, the client's side uses it as the description of the remote object. The fixture opens
// such a pair for a test, and its list() makes one call and returns the texts heard, in order,
// together with the number of errors. textOf gives null and non-string values texts of their own,
// so a wrong value shows up in the comparison. Two further tests cover which replies may be
// declared as streamed, and the abort.
std::string textOf(const kr::Object* obj) {
  if (!obj) return "(none)";
  if (!rz::isKindOf(obj, RZClass::string())) return "<not a string>";
  const char* s = KRStringGetCStringPtr(rz::handle<KRStringRef>(obj), kKRStringEncodingUTF8);
  return s ? s : "";
}

// "list:reply:" (RZNumber n → RZString, streamed): n parts "item <i>", then
// the end "end"; n = -1 sends a part with the wrong number of values.
// "once:reply:" (→ RZString, not streamed) sends a part, which must abort.
kr::Ref<RZDWQInterface> listInterface() {
  kr::Ref<RZDWQInterface> i = RZDWQInterface::interfaceWithProtocol("RZDWQTestListProtocol");
  i->addSelector("list:reply:", {RZClass::number()}, {{RZClass::string()}});
  // The selector must already be declared, otherwise setStreamedReply returns false.
  EXPECT_TRUE(i->setStreamedReply("list:reply:"));
  i->addSelector("once:reply:", {}, {{RZClass::string()}});
  i->setHandler("list:reply:", [](RZDWQConnection&, RZDWQArguments args, RZDWQReply reply) {
    int64_t n = 0;
    KRNumberGetValue(rz::handle<KRNumberRef>(args[0].get()), kKRNumberSInt64Type, &n);
    // The reply is declared with one value, so a part with two cannot be sent. The handler still
    // goes on to send the end, which the caller must not hear.
    if (n < 0) reply.part({str("a"), str("b")});
    for (int64_t k = 0; k < n; ++k) reply.part({str("item " + std::to_string(k))});
    reply({str("end")});
  });
  i->setHandler("once:reply:", [](RZDWQConnection&, RZDWQArguments, RZDWQReply reply) {
    // No final reply follows, because the process is expected to end here.
    reply.part({str("not streamed")});
  });
  return i;
}

class AcceptList final : public RZDWQListenerDelegate {
 public:
  bool shouldAcceptNewConnection(RZDWQListener&, RZDWQConnection& connection) override {
    connection.setExportedInterface(listInterface());
    connection.resume();
    return true;
  }
};

class StreamedReplies : public ::testing::Test {
 protected:
  void SetUp() override {
    listener_ = RZDWQListener::anonymousListener();
    listener_->setDelegate(std::make_shared<AcceptList>());
    listener_->resume();
    connection_ = RZDWQConnection::initWithListenerEndpoint(listener_->endpoint());
    ASSERT_TRUE(connection_);
    connection_->setRemoteObjectInterface(listInterface());
    connection_->resume();
  }
  void TearDown() override {
    // The client goes before the listener it is connected to.
    connection_->invalidate();
    listener_->invalidate();
  }

  // What the reply block heard for list:reply: n, in order, and the errors.
  std::pair<std::vector<std::string>, int> list(int64_t n, bool synchronous) {
    // The callbacks may run on another thread, so the mutex guards everything they share with this
    // function.
    std::mutex mutex;
    std::condition_variable done;
    std::vector<std::string> heard;
    int errors = 0;
    bool ended = false;
    auto onError = [&](const RZError*) {
      std::lock_guard<std::mutex> lock(mutex);
      ++errors;
      ended = true;
      done.notify_all();
    };
    auto block = [&](RZDWQArguments arguments) {
      std::lock_guard<std::mutex> lock(mutex);
      heard.push_back(textOf(arguments.empty() ? nullptr : arguments[0].get()));
      // Parts and end come through the same block and differ only by their text, so a part must
      // not itself read "end". An error also ends the call.
      if (heard.back() == "end") ended = true;
      done.notify_all();
    };
    kr::Ref<RZDWQRemoteObjectProxy> proxy = synchronous
                                                ? connection_->synchronousRemoteObjectProxyWithErrorHandler(onError)
                                                : connection_->remoteObjectProxyWithErrorHandler(onError);
    proxy->call("list:reply:", {num(n)}, block);
    std::unique_lock<std::mutex> lock(mutex);
    // For a synchronous proxy `ended` is already true here and the wait returns at once.
    EXPECT_TRUE(done.wait_for(lock, std::chrono::seconds(10), [&] { return ended; }));
    return {heard, errors};
  }

  kr::Ref<RZDWQListener> listener_;
  kr::Ref<RZDWQConnection> connection_;
};

TEST_F(StreamedReplies, TheBlockHearsEachPartInOrderThenTheEnd) {
  for (bool synchronous : {true, false}) {
    SCOPED_TRACE(synchronous ? "synchronous" : "asynchronous");
    EXPECT_EQ(list(0, synchronous), (std::pair<std::vector<std::string>, int>{{"end"}, 0}))
        << "no parts: the end alone, once";
    EXPECT_EQ(list(3, synchronous),
              (std::pair<std::vector<std::string>, int>{{"item 0", "item 1", "item 2", "end"}, 0}));
  }
}

TEST_F(StreamedReplies, APartThatCannotBeSentLeavesOnlyTheError) {
  // Neither "a", "b" nor "end" may be heard, and the error must come exactly once.
  EXPECT_EQ(list(-1, true), (std::pair<std::vector<std::string>, int>{{}, 1}));
}

TEST(StreamedReplyDeclaration, OnlyDeclaredCopiedRepliesCanBeStreamed) {
  kr::Ref<RZDWQInterface> i = RZDWQInterface::interfaceWithProtocol("P");
  i->addSelector("oneWay:", {RZClass::string()}, std::nullopt);
  i->addSelector("token:", {}, {{RZClass::string()}});
  // Turns the reply value into a remote object, which is why streaming it is refused below. The
  // two settings exclude each other in either order, as the copy: checks show.
  i->setInterface(makeTokenInterface(), "token:", 0, true);
  i->addSelector("copy:", {}, {{RZClass::string()}});
  EXPECT_FALSE(i->setStreamedReply("undeclared:"));
  EXPECT_FALSE(i->setStreamedReply("oneWay:"));
  EXPECT_FALSE(i->setStreamedReply("token:")) << "a remote object cannot travel in a part";
  EXPECT_TRUE(i->setStreamedReply("copy:"));
  EXPECT_FALSE(i->setInterface(makeTokenInterface(), "copy:", 0, true)) << "nor become one later";
}

TEST(StreamedReplyDeathTest, APartOfAnOrdinaryReplyAborts) {
  // The threadsafe style runs the test program afresh for the child instead of continuing from a
  // bare fork, which matters because the statement depends on threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The whole setup sits inside the statement, so listener, connection and handler exist in the
  // child that dies. The text is matched against what the child wrote to stderr, so a crash for
  // another reason does not pass.
  EXPECT_DEATH(
      {
        kr::Ref<RZDWQListener> listener = RZDWQListener::anonymousListener();
        listener->setDelegate(std::make_shared<AcceptList>());
        listener->resume();
        kr::Ref<RZDWQConnection> c = RZDWQConnection::initWithListenerEndpoint(listener->endpoint());
        c->setRemoteObjectInterface(listInterface());
        c->resume();
        c->synchronousRemoteObjectProxyWithErrorHandler([](const RZError*) {})->call("once:reply:", {},
                                                                                      [](RZDWQArguments) {});
      },
      "a part of a reply that is not streamed");
}

}  // namespace
