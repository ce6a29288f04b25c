// A client whose listener goes away, at whatever point of its connecting,
// gets an error for every reply it waits for, synchronously or not, rather
// than waiting for ever.
#include "DWQ/DWQ.h"

#include "ServiceTest.h"
#include "Support/WaitUntil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <unistd.h>

using namespace dwqtest;

namespace {

// Longer than any answer takes; a wait that runs out means nobody answered.
constexpr uint64_t kWaitNanoseconds = 5'000'000'000;

// The point at which the listener is cancelled.
enum class When {
  BeforeConnecting,      // the client connects to a listener that is gone
  RightAfterConnecting,  // while the client's socket is on its way
  WhileQueued,           // the listener is suspended and holds the client's peer unhandled
  // The client's socket waits in the rendezvous of a listener not yet
  // activated; the listener is activated and cancelled at once, so that the
  // loop reads the socket after the cancel or while it is under way.
  OnActivation,
  // The same socket waits in the rendezvous of a listener that is cancelled
  // without ever reading it: the kernel's queue goes with the rendezvous.
  NeverActivated,
};

struct Case {
  const char* name;
  bool named;
  When when;
};

// Waits until the listener side has met the client: a named client is
// connected at once; an endpoint client knows its peer from the hello the
// listener's side sends when the socket reaches it.
bool peerMet(dwq_connection_t client) {
  return qbtest::waitUntil([client] { return dwq_connection_get_pid(client) != 0; });
}

class DWQListenerGone : public ServiceTest {
 protected:
  void expectEveryReplyFails(const Case& c) {
    auto heard = EventLog::make();
    Obj listener = c.named ? own(dwq_connection_create_mach_service(service_.c_str(), dispatch::Queue(),
                                                                    DWQ_CONNECTION_MACH_SERVICE_LISTENER))
                           : own(dwq_connection_create(nullptr, dispatch::Queue()));
    // A peer handed on before the cancel is turned away, as a listener that
    // no longer serves does.
    dwq_connection_set_event_handler(listener, [heard](dwq_object_t event) {
      if (dwq_get_type(event) == DWQ_TYPE_CONNECTION)
        dwq_connection_cancel(event);
      else
        heard->push(event);
    });
    if (c.when != When::OnActivation && c.when != When::NeverActivated) dwq_connection_activate(listener);
    Obj endpoint = c.named ? Obj() : own(dwq_endpoint_create(listener));
    ASSERT_TRUE(c.named || endpoint);
    if (c.when == When::WhileQueued) dwq_connection_suspend(listener);
    if (c.when == When::BeforeConnecting) dwq_connection_cancel(listener);

    Obj client = c.named ? own(dwq_connection_create_mach_service(service_.c_str(), dispatch::Queue(), 0))
                         : own(dwq_connection_create_from_endpoint(endpoint));
    auto events = EventLog::make();
    dwq_connection_set_event_handler(client, logTo(events));
    dwq_connection_activate(client);
    if (c.when == When::WhileQueued) {
      ASSERT_TRUE(peerMet(client));
    }
    auto replies = EventLog::make();
    dwq_connection_send_message_with_reply(client, request("echo"), dispatch::Queue(), logTo(replies));
    if (c.when == When::OnActivation) dwq_connection_activate(listener);
    if (c.when != When::BeforeConnecting) dwq_connection_cancel(listener);

    const auto start = std::chrono::steady_clock::now();
    Obj reply = own(dwq_connection_send_message_with_reply_sync_within(client, request("echo"), kWaitNanoseconds));
    ASSERT_TRUE(reply) << "no answer within the wait";
    EXPECT_EQ(dwq_get_type(reply), DWQ_TYPE_ERROR) << describe(reply);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::nanoseconds(kWaitNanoseconds / 2));
    Obj earlier = replies->next(int(kWaitNanoseconds / 1'000'000));
    ASSERT_TRUE(earlier) << "the asynchronous reply never came";
    EXPECT_EQ(dwq_get_type(earlier), DWQ_TYPE_ERROR) << describe(earlier);
    // The client itself hears of it: interrupted (a named client may
    // connect again) or invalid.
    Obj event = events->next();
    EXPECT_TRUE(event.get() == DWQ_ERROR_CONNECTION_INTERRUPTED || event.get() == DWQ_ERROR_CONNECTION_INVALID)
        << describe(event);
    EXPECT_EQ(heard->next().get(), DWQ_ERROR_CONNECTION_INVALID);
    dwq_connection_cancel(client);
  }
};

TEST_F(DWQListenerGone, EveryWaitingReplyOfItsClientFails) {
  const Case cases[] = {
      {"anonymous, cancelled before the connect", false, When::BeforeConnecting},
      {"anonymous, cancelled right after the connect", false, When::RightAfterConnecting},
      {"anonymous, cancelled with the peer unhandled", false, When::WhileQueued},
      {"anonymous, cancelled as it starts reading", false, When::OnActivation},
      {"anonymous, cancelled without ever reading", false, When::NeverActivated},
      {"named, cancelled right after the connect", true, When::RightAfterConnecting},
      {"named, cancelled with the peer unhandled", true, When::WhileQueued},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectEveryReplyFails(c);
  }
}

// A client that connects and is gone at once: the listener's side cannot
// write its hello, so the peer's socket is closed before the peer is
// activated. Activating the peer then ends it (its last event comes) rather
// than leaving it alive for ever, watching a descriptor number that another
// file may have by then. Some rounds may see the client leave only after the
// hello; they end the same way.
TEST_F(DWQListenerGone, APeerWhoseClientLeftBeforeItWasActivatedEndsOnActivation) {
  auto peers = EventLog::make();
  Obj listener = own(dwq_connection_create_mach_service(service_.c_str(), dispatch::Queue(),
                                                        DWQ_CONNECTION_MACH_SERVICE_LISTENER));
  dwq_connection_set_event_handler(listener, [peers](dwq_object_t event) {
    if (dwq_get_type(event) == DWQ_TYPE_CONNECTION) peers->push(event);
  });
  dwq_connection_activate(listener);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    {
      RawPeer gone(socketPath());
      ASSERT_TRUE(gone.connected());
    }
    Obj peer = peers->next();
    ASSERT_TRUE(peer) << "the listener never handed on the peer";
    auto events = EventLog::make();
    dwq_connection_set_event_handler(peer, logTo(events));
    dwq_connection_activate(peer);
    bool ended = false;
    while (!ended) {
      Obj event = events->next();
      if (!event) break;
      ended = event.get() == DWQ_ERROR_CONNECTION_INVALID;
    }
    EXPECT_TRUE(ended) << "the peer of a client that left never ended";
  }
  dwq_connection_cancel(listener);
}

}  // namespace
