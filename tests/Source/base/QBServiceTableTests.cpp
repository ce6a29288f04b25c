// A service's table of requests: the interfaces made from it, the handlers
// it calls, requests added by a higher subsystem, and the refusals it logs.
#include "base/QBServiceTable.h"

#include "Log/Sink.h"
#include "Quaybell/base/QBLogging.h"
#include "Support/KeptReply.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using Quaybell::ServiceTable;

using namespace Quaybell::Classes;

kr::Ref<const kr::Object> num(int64_t v) {
  return kr::Ref<const kr::Object>::adopt(rz::object(KRNumberCreate(nullptr, kKRNumberSInt64Type, &v)));
}

// The calls vector keeps the order in which handlers ran, whether they are members like count or
// free functions like shout.
struct Echo {
  std::vector<std::string> calls;
  void count(RZDWQConnection&, RZDWQArguments arguments, RZDWQReply reply) {
    calls.push_back("count");
    // The reply is the number of arguments and not their value: call passes the single number 7,
    // so the answer is 1.
    reply({num(int64_t(arguments.size()))});
  }
};

// What a higher subsystem adds to Echo's table.
void shout(Echo& echo, RZDWQConnection&, RZDWQArguments, RZDWQReply reply) {
  echo.calls.push_back("shout");
  reply({nullptr, num(1)});
}

RZDWQArguments call(const RZDWQInterface& interface, const char* selector) {
  RZDWQArguments sent;
  kr::Ref<RZDWQConnection> peer = RZDWQConnection::initWithMachServiceName("com.orvane.test.unused", 0);
  const RZDWQInterface::Method* method = interface.method(selector);
  EXPECT_TRUE(method && method->handler) << selector;
  if (method && method->handler) method->handler(*peer, {num(7)}, qbtest::keptReply(&sent));
  return sent;
}

// A missing class set counts as not admitting the class.
bool admits(const RZDWQInterface& interface, const char* selector, size_t index, bool ofReply, const RZClass* cls) {
  KRSetRef set = interface.classesForSelector(selector, index, ofReply);
  return set && KRSetContainsValue(set, cls);
}

TEST(ServiceTable, InterfacesDeclareEachRequestsClassesAndCallItsHandler) {
  ServiceTable<Echo> table("echo", "EchoProtocol", {{"count:reply:", {number}, {number}, &Echo::count}});
  // Requests have to be added before the first interface is made, as the death test below shows.
  table.add({"shout:reply:", {string}, {string, number}, &shout});
  // A reply argument that is a collection admits its elements' classes too.
  table.add({"list:reply:", {}, {array}, &shout, false, {}, {{0, {array, string}}}});

  kr::Ref<RZDWQInterface> plain = table.makeInterface();
  EXPECT_EQ(plain->protocolName(), "EchoProtocol");
  EXPECT_TRUE(admits(*plain, "count:reply:", 0, false, RZClass::number()));
  EXPECT_FALSE(admits(*plain, "count:reply:", 0, false, RZClass::string()));
  EXPECT_TRUE(admits(*plain, "shout:reply:", 1, true, RZClass::number()));
  EXPECT_TRUE(admits(*plain, "list:reply:", 0, true, RZClass::string()));
  // Only the listed element class is let in besides the array; numbers stay refused.
  EXPECT_FALSE(admits(*plain, "list:reply:", 0, true, RZClass::number()));
  EXPECT_FALSE(admits(*plain, "shout:reply:", 0, true, RZClass::array()));
  EXPECT_FALSE(plain->method("count:reply:")->handler) << "a client's interface serves nothing";

  auto echo = std::make_shared<Echo>();
  kr::Ref<RZDWQInterface> served = table.makeServedInterface(echo, *_QBDefaultLog());
  RZDWQArguments counted = call(*served, "count:reply:");
  ASSERT_EQ(counted.size(), 1u);
  EXPECT_TRUE(KREqual(counted[0].get(), num(1).get()));
  EXPECT_EQ(call(*served, "shout:reply:").size(), 2u);
  EXPECT_EQ(echo->calls, (std::vector<std::string>{"count", "shout"}));
}

TEST(ServiceTable, ACallAfterTheServiceEndedIsRefusedWithALogLineAndEmptyReplies) {
  // Two reply classes are declared although count sends one value, so a refusal can be told from a
  // real reply by its size.
  ServiceTable<Echo> table("echo", "EchoProtocol", {{"count:reply:", {number}, {number, string}, &Echo::count}});
  auto echo = std::make_shared<Echo>();
  kr::Ref<RZDWQInterface> served = table.makeServedInterface(echo, *_QBDefaultLog());
  // This drops the test's only reference. The served interface must not keep the service alive, or
  // the handler would still run.
  echo.reset();
  Log::CaptureSink sink;
  RZDWQArguments sent = call(*served, "count:reply:");
  EXPECT_EQ(sent, RZDWQArguments(2)) << "one null per reply argument";
  std::vector<std::string> texts = sink.texts();
  // Calling back() on an empty vector is undefined, so the test stops here if nothing was logged.
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.back(), "echo refused count:reply: from pid 0 (euid 0): the service has ended");
}

// Every refusal is the table's: one log line, and the failure reply in the
// shape the request declares: NO only in a first place declared a success
// flag (a number that is an answer stays absent), the error only in a last
// place declared an error.
TEST(ServiceTable, ARefusalIsLoggedAndAnsweredInTheShapeOfItsRequest) {
  using namespace Quaybell::Classes;
  ServiceTable<Echo> table("echo", "EchoProtocol",
                           {{"change:reply:", {}, {success, string, error}, &Echo::count},
                            {"answer:reply:", {}, {number, error}, &Echo::count},
                            {"bytes:reply:", {}, {data, error}, &Echo::count},
                            {"look:reply:", {}, {string}, &Echo::count},
                            {"forget:", {}, {}, &Echo::count, true}});
  kr::Ref<RZDWQConnection> peer = RZDWQConnection::initWithMachServiceName("com.orvane.test.unused", 0);
  struct Case {
    const char* request;
    bool oneWay;
    size_t places;
    bool no;                 // NO in the first place
    bool errorInLastPlace;
  } cases[] = {{"change:reply:", false, 3, true, true},
               {"answer:reply:", false, 2, false, true},
               {"bytes:reply:", false, 2, false, true},
               {"look:reply:", false, 1, false, false},
               {"forget:", true, 0, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    Log::CaptureSink sink;
    const kr::Ref<const kr::Object> untouched = num(99);
    RZDWQArguments sent{untouched};
    RZDWQReply reply = c.oneWay ? RZDWQReply() : qbtest::keptReply(&sent);
    table.refuse(*_QBDefaultLog(), *peer, c.request, "the process lacks the entitlement", reply, kQBPermissionErr,
                 "the entitlement");
    EXPECT_FALSE(reply) << "the reply is sent once, or there is none";
    std::vector<std::string> texts = sink.texts();
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.back(),
              std::string("echo refused ") + c.request + " from pid 0 (euid 0): the process lacks the entitlement");
    if (c.oneWay) {
      EXPECT_EQ(sent, RZDWQArguments{untouched}) << "a one-way request has nothing to answer";
      continue;
    }
    ASSERT_EQ(sent.size(), c.places);
    for (size_t i = 0; i < c.places; ++i) {
      SCOPED_TRACE(i);
      if (i == 0 && c.no) {
        EXPECT_EQ(Quaybell::argumentAt<int64_t>(sent, 0), 0);
      } else if (i + 1 == c.places && c.errorInLastPlace) {
        const RZError* refused = Quaybell::argumentAt<const RZError*>(sent, i);
        ASSERT_NE(refused, nullptr);
        EXPECT_EQ(refused->code(), kQBPermissionErr);
      } else {
        EXPECT_EQ(sent[i].get(), nullptr);
      }
    }
  }
  EXPECT_EQ(table.failureReply("unknown:", nullptr).size(), 1u) << "a selector the table lacks: the error alone";
}

TEST(ServiceTableDeathTest, AddingAfterAnInterfaceWasMadeIsAnAssertionFailure) {
  // This style starts the test program anew for the dying statement instead of only forking, which
  // matters when other threads may be running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ServiceTable<Echo> table("echo", "EchoProtocol", {{"count:reply:", {}, {number}, &Echo::count}});
  // The interface itself is not needed; making one is enough to close the table to further
  // requests.
  table.makeInterface();
  EXPECT_DEATH(table.add({"shout:reply:", {}, {number}, &shout}), "a request was added after an interface was made");
}

}  // namespace
