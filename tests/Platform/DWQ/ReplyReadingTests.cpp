// A synchronous caller reads its own reply from the socket while it waits:
// what it reads for others (replies in flight, events) still reaches them as
// the loop thread would hand it on, in order and on their queues; a time
// limit, a cancel and a vanished server end its wait; and reading goes back
// to the loop thread afterwards.
#include "DWQ/DWQ.h"
#include "IOLoop.h"

#include "ServiceTest.h"
#include "Support/WaitUntil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

using namespace dwqtest;

namespace {

using namespace std::chrono_literals;

class DWQReplyReading : public ServiceTest {
 protected:
  static Obj echo(int64_t n) {
    Obj m = request("echo");
    dwq_dictionary_set_int64(m, "n", n);
    return m;
  }
  // The reply to an asynchronous echo of `n`, which only the loop thread
  // reads (no caller waits): -1 when none came.
  static int64_t asynchronousEcho(dwq_connection_t c, int64_t n) {
    auto replies = EventLog::make();
    dwq_connection_send_message_with_reply(c, echo(n), dispatch::Queue(), logTo(replies));
    Obj reply = replies->next();
    return reply ? dwq_dictionary_get_int64(reply, "n") : -1;
  }
};

// Keeps the process's I/O loop thread busy in a task until released (or
// for five seconds at most, so that a caller that waits for the loop thread
// instead fails the test rather than hanging it): only a caller reading for
// itself can take a reply off the socket meanwhile.
class BusyLoop {
 public:
  BusyLoop() {
    auto started = std::make_shared<std::promise<void>>();
    std::future<void> running = started->get_future();
    dwq::IOLoop::shared().post([started, state = state_] {
      started->set_value();
      if (state->release.get_future().wait_for(5s) != std::future_status::ready) state->ranOut = true;
    });
    running.wait();
  }
  ~BusyLoop() { release(); }
  // Whether the loop thread had to give up its wait: somebody waited for it.
  bool release() {
    if (!released_) state_->release.set_value();
    released_ = true;
    return state_->ranOut.load();
  }

 private:
  struct State {
    std::promise<void> release;
    std::atomic<bool> ranOut{false};
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  bool released_ = false;
};

// A reply handler that keeps the "n" of each reply, in the order they run.
struct Collected {
  std::mutex mutex;
  std::vector<int64_t> seen;
  std::atomic<int> wrong{0};
  void add(dwq_object_t reply) {
    std::lock_guard<std::mutex> lock(mutex);
    if (dwq_get_type(reply) != DWQ_TYPE_DICTIONARY) wrong++;
    seen.push_back(dwq_dictionary_get_int64(reply, "n"));
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex);
    return seen.size();
  }
};

TEST_F(DWQReplyReading, ACallerGetsItsReplyAndThoseInFlightWhileTheLoopThreadIsBusy) {
  ASSERT_TRUE(startServer());
  Obj c = client(events_);
  ASSERT_EQ(dwq_dictionary_get_int64(call(c, echo(1)), "n"), 1);  // connected, its hello read
  struct Case {
    const char* name;
    std::function<Obj(dwq_object_t)> ask;
  };
  const Case cases[] = {
      {"without a time limit", [&](dwq_object_t m) { return call(c, m); }},
      {"within a time limit",
       [&](dwq_object_t m) { return own(dwq_connection_send_message_with_reply_sync_within(c, m, uint64_t(10e9))); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto collected = std::make_shared<Collected>();
    dispatch::Queue serial = dispatch::Queue::serial("com.orvane.test.replies");
    {
      BusyLoop busy;
      // Requests in flight before the call: their replies come first, and
      // the caller hands them to their handlers.
      for (int i = 0; i < 3; ++i)
        dwq_connection_send_message_with_reply(c, echo(100 + i), serial,
                                               [collected](dwq_object_t reply) { collected->add(reply); });
      for (int64_t n : {7, 8}) {
        Obj reply = k.ask(echo(n));
        ASSERT_EQ(dwq_get_type(reply), DWQ_TYPE_DICTIONARY) << describe(reply);
        EXPECT_EQ(dwq_dictionary_get_int64(reply, "n"), n);
      }
      EXPECT_TRUE(qbtest::waitUntil([&] { return collected->count() == 3; }));
      EXPECT_FALSE(busy.release()) << "a reply waited for the busy loop thread";
    }
    std::lock_guard<std::mutex> lock(collected->mutex);
    EXPECT_EQ(collected->seen, (std::vector<int64_t>{100, 101, 102}));
    EXPECT_EQ(collected->wrong.load(), 0);
  }
  // Reading is the loop thread's again: a reply with no caller waiting arrives.
  EXPECT_EQ(asynchronousEcho(c, 9), 9);
  finish(c, events_);
}

TEST_F(DWQReplyReading, RepliesReachTheirHandlersInOrderWhileCallersReadTheirOwn) {
  ASSERT_TRUE(startServer());
  Obj c = client(events_);
  constexpr int kAsync = 400, kCallers = 4, kCalls = 100;
  auto collected = std::make_shared<Collected>();
  dispatch::Queue serial = dispatch::Queue::serial("com.orvane.test.ordered");
  std::atomic<int> wrong{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < kCallers; ++t)
    callers.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        const int64_t n = 10000 * (t + 1) + i;
        if (dwq_dictionary_get_int64(call(c, echo(n)), "n") != n) wrong++;
      }
    });
  for (int i = 0; i < kAsync; ++i)
    dwq_connection_send_message_with_reply(c, echo(i), serial, [collected](dwq_object_t reply) { collected->add(reply); });
  for (auto& t : callers) t.join();
  EXPECT_EQ(wrong.load(), 0);
  ASSERT_TRUE(qbtest::waitUntil([&] { return collected->count() == kAsync; }));
  std::vector<int64_t> expected(kAsync);
  for (int i = 0; i < kAsync; ++i) expected[i] = i;
  std::lock_guard<std::mutex> lock(collected->mutex);
  EXPECT_EQ(collected->seen, expected);  // sent in this order, answered in it, handed on in it
  EXPECT_EQ(collected->wrong.load(), 0);
  finish(c, events_);
}

TEST_F(DWQReplyReading, AnEventReadByAWaitingCallerRunsOnTheConnectionsQueue) {
  ASSERT_TRUE(startServer());
  auto events = EventLog::make();
  std::atomic<std::thread::id> handlerThread{};
  Obj c = own(dwq_connection_create_mach_service(service_.c_str(), dispatch::Queue(), 0));
  dwq_connection_set_event_handler(c, [events, &handlerThread](dwq_object_t e) {
    if (dwq_get_type(e) == DWQ_TYPE_DICTIONARY) handlerThread = std::this_thread::get_id();
    events->push(e);
  });
  dwq_connection_activate(c);
  ASSERT_EQ(dwq_get_type(call(c, echo(1))), DWQ_TYPE_DICTIONARY);
  Obj reply;
  {
    // The server sends every peer its event before it answers: the caller
    // reads the event first, and only hands it on.
    BusyLoop busy;
    reply = call(c, request("terminate"));
    EXPECT_FALSE(busy.release()) << "the reply waited for the busy loop thread";
  }
  ASSERT_TRUE(reply);
  EXPECT_TRUE(dwq_dictionary_get_bool(reply, "ok"));
  Obj event = events->next();
  ASSERT_TRUE(event);
  EXPECT_STREQ(dwq_dictionary_get_string(event, "event"), "termination imminent");
  EXPECT_NE(handlerThread.load(), std::this_thread::get_id());
  finish(c, events);
}

// A caller that reads for itself stops when its wait ends some other way,
// and the connection goes on as before.
TEST_F(DWQReplyReading, ATimeLimitACancelOrAVanishedServerEndsTheWait) {
  {
    SCOPED_TRACE("a time limit");
    ASSERT_TRUE(startServer());
    Obj c = client(events_);
    ASSERT_EQ(dwq_get_type(call(c, echo(1))), DWQ_TYPE_DICTIONARY);
    const auto start = std::chrono::steady_clock::now();
    Obj none = own(dwq_connection_send_message_with_reply_sync_within(c, request("hang"), uint64_t(100e6)));
    EXPECT_FALSE(none);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
    // Both the next caller and the loop thread read again.
    EXPECT_EQ(dwq_dictionary_get_int64(call(c, echo(2)), "n"), 2);
    EXPECT_EQ(asynchronousEcho(c, 3), 3);
    finish(c, events_);
  }
  {
    SCOPED_TRACE("a cancel from another thread");
    Obj c = client(events_);
    ASSERT_EQ(dwq_get_type(call(c, echo(1))), DWQ_TYPE_DICTIONARY);
    std::thread canceller([&] {
      std::this_thread::sleep_for(50ms);
      dwq_connection_cancel(c);
    });
    const auto start = std::chrono::steady_clock::now();
    Obj reply = call(c, request("hang"));
    canceller.join();
    EXPECT_EQ(reply.get(), DWQ_ERROR_CONNECTION_INVALID);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    for (Obj e = events_->next(); e && e.get() != DWQ_ERROR_CONNECTION_INVALID; e = events_->next()) {
    }
  }
  {
    SCOPED_TRACE("the server killed");
    Obj c = client(events_);
    ASSERT_EQ(dwq_get_type(call(c, echo(1))), DWQ_TYPE_DICTIONARY);
    std::thread killer([&] {
      std::this_thread::sleep_for(50ms);
      server_->kill();
    });
    Obj reply = call(c, request("hang"));
    killer.join();
    EXPECT_EQ(reply.get(), DWQ_ERROR_CONNECTION_INTERRUPTED);
    // The next message connects again, to a new server.
    ASSERT_TRUE(startServer());
    EXPECT_EQ(dwq_dictionary_get_int64(call(c, echo(4)), "n"), 4);
    finish(c, events_);
  }
}

}  // namespace
