/*
 * Drives DWQ connections end to end, mostly against a server role running in a second process, and
 * checks what each side sees. The usual path is to start a server under `service_`, open a client
 * on that name, send a dictionary whose "op" picks the server's behaviour, then assert on the
 * reply. Replies to synchronous calls come back directly, while events and asynchronous replies
 * land in an EventLog whose next() hands them out in arrival order and is empty when nothing came
 * in time. Errors travel as objects in the same places as replies, so tests check the type or
 * compare the pointer with a DWQ_ERROR constant. Handlers, target user and context are set before
 * a connection is activated, because events may arrive from then on.
 */
#include "DWQ/DWQ.h"
#include "DWQ/DWQServiceFolder.h"
#include "DWQ/DWQWire.h"

#include "ServiceTest.h"
#include "Support/OtherUser.h"
#include "Support/WaitUntil.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <grp.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

using namespace dwqtest;

namespace {

class DWQConnection : public ServiceTest {};

TEST_F(DWQConnection, BothSidesSeeTheKernelsIdentityOfTheOther) {
  ASSERT_TRUE(startServer());
  Obj c = client(events_);
  Obj reply = call(c, request("identity"));
  // An error would arrive here as an object too, so the type is settled before any field is read;
  // describe() puts the actual reply in the failure text.
  ASSERT_EQ(dwq_get_type(reply), DWQ_TYPE_DICTIONARY) << describe(reply);
  EXPECT_EQ(dwq_dictionary_get_int64(reply, "pid"), getpid());
  EXPECT_EQ(dwq_dictionary_get_int64(reply, "euid"), geteuid());
  EXPECT_EQ(dwq_dictionary_get_int64(reply, "egid"), getegid());
  auto self = sys::auditTokenForSelf();
  ASSERT_TRUE(self);
  dwq_object_t token = dwq_dictionary_get_array(reply, "token");
  ASSERT_EQ(dwq_array_get_count(token), 8u);
  // Compared word by word so that a failure names the word that differs.
  for (unsigned i = 0; i < 8; ++i) EXPECT_EQ(dwq_array_get_uint64(token, i), self->val[i]) << "word " << i;
  // Word 6 of an audit token is the session id, so the separately reported "asid" has to agree
  // with the token the server saw.
  EXPECT_EQ(dwq_dictionary_get_uint64(reply, "asid"), self->val[6]);

  // Now the opposite direction: what the client knows about the server. These reads come after the
  // first reply because a named client learns its service's identity only through that exchange.
  EXPECT_EQ(dwq_connection_get_pid(c), server_->pid());
  EXPECT_EQ(dwq_connection_get_euid(c), geteuid());
  audit_token_t serverToken;
  dwq_connection_get_audit_token(c, &serverToken);
  EXPECT_EQ(audit_token_to_pid(serverToken), server_->pid());
  EXPECT_TRUE(sys::isAuditTokenProcessAlive(serverToken));
  EXPECT_STREQ(dwq_connection_get_name(c), service_.c_str());
  // The request came back from the connection it was sent on.
  EXPECT_EQ(dwq_dictionary_get_remote_connection(reply), c.get());
  finish(c, events_);
}

TEST_F(DWQConnection, EveryScalarAndContainerRoundTripsThroughAServer) {
  ASSERT_TRUE(startServer());
  Obj c = client(events_);
  const uint8_t uuid[16] = {0xC9, 0x61, 0x72, 0xA0, 0xCE, 0x74, 0x4D, 0x62, 0xAF, 0xEF, 0xEC, 0xFE, 0x4D, 0x04, 0xD8, 0x27};
  Obj m = request("echo");
  dwq_dictionary_set_value(m, "null", dwq_null_create());
  dwq_dictionary_set_bool(m, "bool", true);
  dwq_dictionary_set_int64(m, "int64", -1);
  dwq_dictionary_set_uint64(m, "uint64", 0x10900000);
  dwq_dictionary_set_double(m, "double", 3.25);
  dwq_dictionary_set_date(m, "date", 1700000000000000000);
  // The literal is split because a hex escape takes as many hex digits as follow: written in one
  // piece, the "e" would be read as part of \x9F.
  dwq_dictionary_set_string(m, "string", "stra\xC3\x9F" "e");
  // The length is passed explicitly and the first byte is zero, so data handled as a C string
  // anywhere on the way would come back empty.
  dwq_dictionary_set_data(m, "data", "\0\xFF", 2);
  dwq_dictionary_set_uuid(m, "uuid", uuid);
  // A list inside a dictionary inside the message makes the encoding recurse through both
  // container types.
  Obj inner = own(dwq_dictionary_create(nullptr, nullptr, 0));
  Obj list = own(dwq_array_create(nullptr, 0));
  dwq_array_append_uint64(list, 1);
  dwq_array_append_string(list, "two");
  dwq_dictionary_set_value(inner, "list", list);
  dwq_dictionary_set_value(m, "inner", inner);
  Obj reply = call(c, m);
  ASSERT_EQ(dwq_get_type(reply), DWQ_TYPE_DICTIONARY) << describe(reply);
  // Walks the request's entries, not the reply's: the echo adds "server_pid", so comparing the two
  // dictionaries as a whole would fail.
  dwq_dictionary_apply(m, [&](const char* key, dwq_object_t value) {
    EXPECT_TRUE(dwq_equal(dwq_dictionary_get_value(reply, key), value)) << key;
    return true;
  });
  finish(c, events_);
}

TEST_F(DWQConnection, DescriptorsAndSharedMemoryTravelBothWays) {
  ASSERT_TRUE(startServer());
  Obj c = client(events_);

  int p[2];
  ASSERT_EQ(pipe(p), 0);
  Obj m = request("write_fd");
  dwq_dictionary_set_fd(m, "fd", p[1]);
  // The test's own write end is closed before the message is sent, so the call succeeds only if
  // the dictionary holds a descriptor of its own.
  close(p[1]);
  Obj reply = call(c, m);
  EXPECT_TRUE(dwq_dictionary_get_bool(reply, "ok")) << describe(reply);
  char buf[16] = {};
  // Four bytes, because the terminating zero is not sent; the zeroed buffer supplies it for the
  // string comparison below.
  EXPECT_EQ(read(p[0], buf, sizeof buf), 4);
  EXPECT_STREQ(buf, "pong");
  close(p[0]);

  reply = call(c, request("send_fd"));
  // The duplicate belongs to the caller, apart from the reply's own descriptor, and is closed
  // below.
  int fd = dwq_dictionary_dup_fd(reply, "fd");
  ASSERT_GE(fd, 0) << describe(reply);
  // Clears the "pong" of the first half. The 11 bytes read next leave the rest of the 16 at zero,
  // which ends the string.
  std::memset(buf, 0, sizeof buf);
  EXPECT_EQ(read(fd, buf, sizeof buf), 11);
  EXPECT_STREQ(buf, "from server");
  close(fd);

  // 100000 bytes is not a whole number of 4096-byte pages (24 pages and 1696 bytes), so the exact
  // length has to survive and not just a page count.
  std::vector<uint8_t> region(100000);
  // A period of 251 does not divide the page size, so swapped or shifted pages show up: the byte
  // at offset 4096 is 80, not 0 again.
  for (size_t i = 0; i < region.size(); ++i) region[i] = uint8_t(i % 251);
  Obj shmem = own(dwq_shmem_create(region.data(), region.size()));
  m = request("read_shmem");
  dwq_dictionary_set_value(m, "shmem", shmem);
  reply = call(c, m);
  expectData(reply, "bytes", region);
  finish(c, events_);
}

TEST_F(DWQConnection, AnEndpointSentToAServerReachesItsListenerWithTheListenersIdentity) {
  ServerProcess server("server", service_);
  ASSERT_TRUE(server.ready());
  // An anonymous listener of this process; its peers answer questions.
  auto peerPids = EventLog::make();
  Obj listener = own(dwq_connection_create(nullptr, dispatch::Queue()));
  dwq_connection_set_event_handler(listener, [peerPids](dwq_object_t event) {
    // The listener's handler also gets events that are not new peers, such as the error that ends
    // it; only a connection can be asked for its pid and given a handler.
    if (dwq_get_type(event) != DWQ_TYPE_CONNECTION) return;
    dwq_connection_t peer = event;
    // Boxed as an object because an EventLog holds objects; the test reads the number back once
    // the call has returned.
    Obj pid = own(dwq_int64_create(dwq_connection_get_pid(peer)));
    peerPids->push(pid);
    dwq_connection_set_event_handler(peer, [peer](dwq_object_t message) {
      Obj reply = own(dwq_dictionary_create_reply(message));
      // There is no reply object when the sender waits for nothing, and then there is nothing to
      // send.
      if (!reply) return;
      dwq_dictionary_set_string(reply, "answer", "from the client");
      dwq_connection_send_message(peer, reply);
    });
    // Resumed only after its handler is in place, so the first message finds someone to take it.
    dwq_connection_resume(peer);
  });
  dwq_connection_activate(listener);

  auto events = EventLog::make();
  Obj c = client(events);
  Obj endpoint = own(dwq_endpoint_create(listener));
  ASSERT_EQ(dwq_get_type(endpoint), DWQ_TYPE_ENDPOINT);
  Obj m = request("call_endpoint");
  dwq_dictionary_set_value(m, "endpoint", endpoint);
  // While this thread waits, the server connects back to the listener above and asks it a
  // question. The listener's handlers therefore have to run on another thread, or the call could
  // not finish.
  Obj reply = call(c, m);
  EXPECT_STREQ(dwq_dictionary_get_string(reply, "answer"), "from the client") << describe(reply);
  // The server sees this process behind the endpoint, not itself.
  EXPECT_EQ(dwq_dictionary_get_int64(reply, "listener_pid"), getpid());
  EXPECT_EQ(dwq_dictionary_get_int64(reply, "listener_euid"), geteuid());
  // And the listener's peer is the server.
  Obj peerPid = peerPids->next();
  EXPECT_EQ(dwq_int64_get_value(peerPid), server.pid());

  // The other way round: an endpoint of the server's own listener.
  reply = call(c, request("make_endpoint"));
  Obj back = own(dwq_connection_create_from_endpoint(dwq_dictionary_get_value(reply, "endpoint")));
  ASSERT_TRUE(back) << describe(reply);
  auto backEvents = EventLog::make();
  dwq_connection_set_event_handler(back, logTo(backEvents));
  dwq_connection_activate(back);
  // An empty dictionary is enough, because this listener answers whatever it is sent.
  Obj question = own(dwq_dictionary_create(nullptr, nullptr, 0));
  Obj answer = call(back, question);
  EXPECT_STREQ(dwq_dictionary_get_string(answer, "answer"), "from the server's listener") << describe(answer);
  EXPECT_EQ(dwq_connection_get_pid(back), server.pid());

  // A connection made from an endpoint is invalid, not interrupted, when
  // its peer goes away.
  server.kill();
  // The kill is the only thing that happens to `back` here, so the first event in its log has to
  // come from it.
  Obj event = backEvents->next();
  EXPECT_EQ(event.get(), DWQ_ERROR_CONNECTION_INVALID) << describe(event);
  finish(c, events);
  auto listenerEvents = EventLog::make();
  dwq_connection_cancel(listener);
}

TEST_F(DWQConnection, AMissingServiceIsInvalid) {
  auto events = EventLog::make();
  Obj c = client(events);
  // No message has been sent yet: activation alone is enough to find out that nobody serves the
  // name.
  Obj event = events->next();
  // The error constants are single shared objects, so comparing pointers identifies the error
  // exactly.
  EXPECT_EQ(event.get(), DWQ_ERROR_CONNECTION_INVALID);
  char* reason = dwq_connection_copy_invalidation_reason(c);
  ASSERT_TRUE(reason);
  EXPECT_NE(std::strstr(reason, "cannot be reached"), nullptr) << reason;
  free(reason);
  // Once invalid, the connection stays so. Later requests fail at once with the same error, both
  // in the synchronous form and in the one with a reply handler.
  Obj reply = call(c, request("echo"));
  EXPECT_EQ(reply.get(), DWQ_ERROR_CONNECTION_INVALID);
  auto replies = EventLog::make();
  dwq_connection_send_message_with_reply(c, request("echo"), dispatch::Queue(), logTo(replies));
  EXPECT_EQ(replies->next().get(), DWQ_ERROR_CONNECTION_INVALID);
  // No further events after the last one.
  EXPECT_FALSE(events->next(100));
}

TEST_F(DWQConnection, AReplyWaitingOnAConnectionReleasedBeforeActivationGetsInvalid) {
  auto replies = EventLog::make();
  {
    // Never activated and given no event handler. Leaving the scope drops the test's only
    // reference, yet the reply handler queued below must still run.
    Obj c = own(dwq_connection_create_mach_service(service_.c_str(), dispatch::Queue(), 0));
    dwq_connection_send_message_with_reply(c, request("echo"), dispatch::Queue(), logTo(replies));
  }
  EXPECT_EQ(replies->next().get(), DWQ_ERROR_CONNECTION_INVALID);
}

TEST_F(DWQConnection, KillingTheServerMidCallInterruptsAndTheNextMessageReconnects) {
  auto first = std::make_unique<ServerProcess>("server", service_);
  ASSERT_TRUE(first->ready());
  auto events = EventLog::make();
  Obj c = client(events);
  Obj reply = call(c, request("echo"));
  EXPECT_EQ(dwq_dictionary_get_int64(reply, "server_pid"), first->pid());

  // "hang" is never answered, so the kill is certain to strike while a reply is owed.
  auto replies = EventLog::make();
  dwq_connection_send_message_with_reply(c, request("hang"), dispatch::Queue(), logTo(replies));
  first->kill();
  // The loss is reported twice: to the waiting reply handler and, separately, to the connection's
  // event handler.
  EXPECT_EQ(replies->next().get(), DWQ_ERROR_CONNECTION_INTERRUPTED);
  EXPECT_EQ(events->next().get(), DWQ_ERROR_CONNECTION_INTERRUPTED);

  // While nobody listens, a request is interrupted and the connection
  // stays usable.
  reply = call(c, request("echo"));
  EXPECT_EQ(reply.get(), DWQ_ERROR_CONNECTION_INTERRUPTED);

  ServerProcess second("server", service_);  // takes over the stale socket file
  ASSERT_TRUE(second.ready());
  // The same connection object is used with no step to reopen it; sending is what makes it look
  // for the service again.
  reply = call(c, request("echo"));
  ASSERT_EQ(dwq_get_type(reply), DWQ_TYPE_DICTIONARY) << describe(reply);
  EXPECT_EQ(dwq_dictionary_get_int64(reply, "server_pid"), second.pid());
  // The identity kept for the connection follows the reconnect and no longer names the first
  // server.
  EXPECT_EQ(dwq_connection_get_pid(c), second.pid());

  // A server that exits while it owes a reply interrupts it too.
  reply = call(c, request("exit"));
  EXPECT_EQ(reply.get(), DWQ_ERROR_CONNECTION_INTERRUPTED);
  finish(c, events);
}

// A message sent at an interruption count goes only to the instance of the
// service that count stands for: once the count moved, it is refused even
// though the next instance listens, and a message at the new count reaches
// that instance.
TEST_F(DWQConnection, AMessageAtAnOldInterruptionCountNeverReachesTheNextInstance) {
  ASSERT_TRUE(startServer());
  auto events = EventLog::make();
  Obj c = client(events);
  ASSERT_EQ(dwq_get_type(call(c, request("echo"))), DWQ_TYPE_DICTIONARY);
  // Read after an answered call, so the count stands for an instance that was really reached.
  const uint64_t before = dwq_connection_get_interruption_count(c);
  server_->kill();
  // Waiting for the event first makes the next check sound: by the time the handler has run, the
  // count must have moved by exactly one.
  EXPECT_EQ(events->next().get(), DWQ_ERROR_CONNECTION_INTERRUPTED);
  ASSERT_EQ(dwq_connection_get_interruption_count(c), before + 1);

  ServerProcess second("server", service_);
  ASSERT_TRUE(second.ready());
  // The second instance is already listening, so an ordinary send would reach it. Only the old
  // count makes this one fail, here and in the asynchronous form below.
  Obj reply = own(dwq_connection_send_message_with_reply_sync_at_interruption(c, request("echo"), before));
  EXPECT_EQ(reply.get(), DWQ_ERROR_CONNECTION_INTERRUPTED);
  auto replies = EventLog::make();
  dwq_connection_send_message_with_reply_at_interruption(c, request("echo"), before, dispatch::Queue(), logTo(replies));
  EXPECT_EQ(replies->next().get(), DWQ_ERROR_CONNECTION_INTERRUPTED);

  reply = own(dwq_connection_send_message_with_reply_sync_at_interruption(c, request("echo"), before + 1));
  ASSERT_EQ(dwq_get_type(reply), DWQ_TYPE_DICTIONARY) << describe(reply);
  EXPECT_EQ(dwq_dictionary_get_int64(reply, "server_pid"), second.pid());
  finish(c, events);
}

TEST_F(DWQConnection, EveryReplyHandlerRunsExactlyOnce) {
  auto server = std::make_unique<ServerProcess>("server", service_);
  ASSERT_TRUE(server->ready());
  auto events = EventLog::make();
  Obj c = client(events);
  constexpr int kRequests = 200;
  // Shared with the handlers, so a late call still finds live memory after the test body has
  // ended. The counters start at zero.
  auto calls = std::make_shared<std::vector<std::atomic<int>>>(kRequests);
  auto done = EventLog::make();
  for (int i = 0; i < kRequests; ++i) {
    // Odd numbers hang and even ones are echoed: 100 requests of each kind, interleaved on one
    // connection.
    Obj m = request(i % 2 ? "hang" : "echo");
    dwq_connection_send_message_with_reply(c, m, dispatch::Queue(), [calls, done, i](dwq_object_t reply) {
      (*calls)[i]++;
      done->push(reply);
    });
  }
  // Half are answered; the server dies owing the other half.
  for (int i = 0; i < kRequests / 2; ++i) ASSERT_TRUE(done->next()) << i;
  server->kill();
  for (int i = kRequests / 2; i < kRequests; ++i) {
    Obj reply = done->next();
    ASSERT_TRUE(reply) << i;
    EXPECT_EQ(reply.get(), DWQ_ERROR_CONNECTION_INTERRUPTED);
  }
  // A handler that ran a second time would add a 201st entry. The counters below also catch one
  // that ran twice while another never ran, which leaves the total at 200.
  EXPECT_FALSE(done->next(200));
  for (int i = 0; i < kRequests; ++i) EXPECT_EQ((*calls)[i].load(), 1) << i;
  finish(c, events);
}

TEST_F(DWQConnection, ConcurrentSynchronousCallsGetTheirOwnReplies) {
  ASSERT_TRUE(startServer());
  Obj c = client(events_);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        Obj m = request("echo");
        // Each call carries its own number, since `i` stays below 1000: thread 3 at step 7 sends
        // 3007. A reply handed to the wrong thread is therefore noticed.
        dwq_dictionary_set_int64(m, "n", t * 1000 + i);
        Obj reply = call(c, m);
        if (dwq_dictionary_get_int64(reply, "n") != t * 1000 + i) wrong++;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  finish(c, events_);
}

TEST_F(DWQConnection, OneWayMessagesArriveInOrderAndLargeOnesWhole) {
  ASSERT_TRUE(startServer());
  Obj c = client(events_);
  constexpr int kMessages = 20000;
  for (int i = 0; i < kMessages; ++i) {
    Obj m = request("count");
    dwq_dictionary_set_int64(m, "n", i);
    dwq_connection_send_message(c, m);
  }
  // Sent on the same connection after the one-way messages, so its answer also shows that all
  // 20000 were handled before it.
  Obj reply = call(c, request("get_count"));
  EXPECT_EQ(dwq_dictionary_get_uint64(reply, "count"), uint64_t(kMessages));
  EXPECT_TRUE(dwq_dictionary_get_bool(reply, "order_ok"));

  // 24 MiB, far more than one socket write or read is likely to carry, so the frame has to be sent
  // and put together in pieces.
  std::vector<uint8_t> big(24u << 20);
  // Marks the first byte of each 4096-byte block with the block number modulo 256: block 300 gets
  // 44. Neighbouring blocks differ, so a misplaced one shows.
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = uint8_t(i >> 12);
  Obj m = request("echo");
  dwq_dictionary_set_data(m, "big", big.data(), big.size());
  reply = call(c, m);
  expectData(reply, "big", big);
  finish(c, events_);
}

TEST_F(DWQConnection, GarbageFromAClientClosesOnlyThatConnection) {
  ASSERT_TRUE(startServer());
  Obj c = client(events_);
  EXPECT_EQ(dwq_get_type(call(c, request("echo"))), DWQ_TYPE_DICTIONARY);

  // The first text is wrong from its first byte; the second begins like a real frame and goes
  // wrong after that. Neither contains a zero byte, so strlen gives the full length.
  for (const char* garbage : {"GET / HTTP/1.1\r\n\r\n", "DWQ1\xFF\xFF\xFF\xFF garbage after a good magic!"}) {
    int raw = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copying at most one byte less than the field into a zeroed address keeps the path
    // terminated.
    std::strncpy(address.sun_path, socketPath().c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(connect(raw, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << socketPath();
    ASSERT_GT(write(raw, garbage, std::strlen(garbage)), 0);
    // The server hangs up on it, having said only its hello.
    std::string heard;
    char buf[64];
    // Starts at 1 only to enter the loop. It ends when the server closes, whether read reports
    // that as 0 or as an error, and collects the pieces in case the hello arrives split.
    for (ssize_t n = 1; n > 0;) {
      pollfd p{raw, POLLIN, 0};
      // The limit of ten seconds turns a server that keeps the connection open into a failure
      // instead of a test that never ends.
      ASSERT_EQ(poll(&p, 1, 10000), 1);
      n = read(raw, buf, sizeof buf);
      if (n > 0) heard.append(buf, size_t(n));
    }
    dwq::wire::Header header;
    // Exactly one header: the hello has no body, and the server must not have answered the garbage
    // with anything more.
    ASSERT_EQ(heard.size(), dwq::wire::kHeaderSize);
    ASSERT_TRUE(dwq::wire::parseHeader(reinterpret_cast<const uint8_t*>(heard.data()), header, nullptr));
    EXPECT_TRUE(header.flags & dwq::wire::kFrameHello);
    close(raw);
  }
  // Everyone else is still served.
  Obj reply = call(c, request("echo"));
  EXPECT_EQ(dwq_dictionary_get_int64(reply, "server_pid"), server_->pid());
  // An empty log means this client was not interrupted, so the server neither restarted nor
  // dropped it while closing the other connections.
  EXPECT_EQ(events_->size(), 0u);
  finish(c, events_);
}

TEST_F(DWQConnection, AClientThatReceivesGarbageBecomesInvalid) {
  // A fake service: a plain socket where the service's would be.
  std::string error;
  // bind() cannot create the socket file unless its folder exists. The descriptor itself is not
  // needed and is closed at once.
  int folder = dwq::openServiceFolder(dwq::userServiceLocation(geteuid()), true, &error);
  ASSERT_GE(folder, 0) << error;
  close(folder);
  int fake = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socketPath().c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(bind(fake, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(fake, 4), 0);

  auto events = EventLog::make();
  Obj c = client(events);
  auto replies = EventLog::make();
  dwq_connection_send_message_with_reply(c, request("echo"), dispatch::Queue(), logTo(replies));
  // Blocks until the client connects, so the request is already pending when the garbage is
  // written.
  int accepted = accept(fake, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  const char garbage[] = "DWQ1 this is not a header at all";
  ASSERT_GT(write(accepted, garbage, sizeof garbage), 0);
  // Invalid and not interrupted: a peer that breaks the protocol ends the connection for good,
  // while one that merely goes away leaves it usable.
  EXPECT_EQ(replies->next().get(), DWQ_ERROR_CONNECTION_INVALID);
  EXPECT_EQ(events->next().get(), DWQ_ERROR_CONNECTION_INVALID);
  char* reason = dwq_connection_copy_invalidation_reason(c);
  ASSERT_TRUE(reason);
  EXPECT_NE(std::strstr(reason, "malformed"), nullptr) << reason;
  free(reason);
  close(accepted);
  close(fake);
}

TEST_F(DWQConnection, CancelFailsPendingRepliesAndEndsWithInvalid) {
  ServerProcess server("server", service_);
  ASSERT_TRUE(server.ready());
  auto events = EventLog::make();
  Obj c = own(dwq_connection_create_mach_service(service_.c_str(), dispatch::Queue(), 0));
  // The handler is released after the last event: the flag's owner goes.
  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> watch = alive;
  // After the reset below, the handler's copy of `alive` is the only owner, so `watch` expires
  // exactly when the connection lets go of its handler.
  dwq_connection_set_event_handler(c, [events, alive](dwq_object_t e) { events->push(e); });
  alive.reset();
  // Static because the finalizer is a plain function pointer: the lambda passed for it cannot
  // capture a local.
  static std::atomic<void*> finalized{nullptr};
  int context = 0;
  dwq_connection_set_context(c, &context);
  EXPECT_EQ(dwq_connection_get_context(c), &context);
  dwq_connection_set_finalizer_f(c, [](void* ctx) { finalized = ctx; });
  dwq_connection_activate(c);
  EXPECT_EQ(dwq_get_type(call(c, request("echo"))), DWQ_TYPE_DICTIONARY);
  auto replies = EventLog::make();
  // Leaves one reply outstanding, so that the cancel has something to fail.
  dwq_connection_send_message_with_reply(c, request("hang"), dispatch::Queue(), logTo(replies));
  dwq_connection_cancel(c);
  EXPECT_EQ(replies->next().get(), DWQ_ERROR_CONNECTION_INVALID);
  EXPECT_EQ(events->next().get(), DWQ_ERROR_CONNECTION_INVALID);
  // Polled, since the handler may be let go on another thread shortly after the event it
  // delivered.
  EXPECT_TRUE(qbtest::waitUntil([&] { return watch.expired(); }));
  EXPECT_EQ(call(c, request("echo")).get(), DWQ_ERROR_CONNECTION_INVALID);
  dwq_connection_cancel(c);  // a second cancel does nothing
  EXPECT_FALSE(events->next(100));
  // The finalizer gets the context once the connection is gone.
  c.reset();
  EXPECT_TRUE(qbtest::waitUntil([] { return finalized.load() != nullptr; }));
  EXPECT_EQ(finalized.load(), &context);
}

TEST_F(DWQConnection, InProcessListenerDeliversInOrderAndHoldsEventsWhileSuspended) {
  auto peers = EventLog::make();
  auto messages = EventLog::make();
  Obj listener = own(dwq_connection_create_mach_service(service_.c_str(), dispatch::Queue(),
                                                        DWQ_CONNECTION_MACH_SERVICE_LISTENER));
  dwq_connection_set_event_handler(listener, [peers, messages](dwq_object_t event) {
    if (dwq_get_type(event) != DWQ_TYPE_CONNECTION) return;
    // Set before the peer is resumed, so the message sent ahead of activation cannot slip past the
    // log.
    dwq_connection_set_event_handler(event, logTo(messages));
    peers->push(event);
    dwq_connection_resume(event);
  });
  dwq_connection_activate(listener);

  // Sent before activation: goes out on activation.
  Obj c = own(dwq_connection_create_mach_service(service_.c_str(), dispatch::Queue(), 0));
  auto events = EventLog::make();
  dwq_connection_set_event_handler(c, logTo(events));
  Obj first = request("first");
  dwq_connection_send_message(c, first);
  dwq_connection_activate(c);
  Obj peer = peers->next();
  ASSERT_EQ(dwq_get_type(peer), DWQ_TYPE_CONNECTION);
  EXPECT_EQ(dwq_connection_get_pid(peer), getpid());
  Obj m = messages->next();
  EXPECT_STREQ(dwq_dictionary_get_string(m, "op"), "first");
  EXPECT_EQ(dwq_dictionary_get_remote_connection(m), peer.get());
  EXPECT_EQ(dwq_dictionary_create_reply(m), nullptr);  // its sender waits for nothing

  // Only the receiving end is suspended. The client goes on sending, and its messages have to wait
  // on this side.
  dwq_connection_suspend(peer);
  for (int i = 0; i < 50; ++i) {
    Obj n = own(dwq_dictionary_create(nullptr, nullptr, 0));
    dwq_dictionary_set_int64(n, "n", i);
    dwq_connection_send_message(c, n);
  }
  // Nothing may be delivered in 200 ms; the loop after the resume then shows that the 50 messages
  // were held, not dropped or reordered.
  EXPECT_FALSE(messages->next(200));
  dwq_connection_resume(peer);
  for (int i = 0; i < 50; ++i) {
    Obj n = messages->next();
    ASSERT_TRUE(n);
    EXPECT_EQ(dwq_dictionary_get_int64(n, "n"), i);
  }
  // The client going away ends the peer: invalid, not interrupted.
  finish(c, events);
  EXPECT_EQ(messages->next().get(), DWQ_ERROR_CONNECTION_INVALID);

  // A second listener on the name is refused while the first holds it.
  auto second = EventLog::make();
  // Both listeners live in this process, so the name is exclusive even within one process.
  Obj again = own(dwq_connection_create_mach_service(service_.c_str(), dispatch::Queue(),
                                                     DWQ_CONNECTION_MACH_SERVICE_LISTENER));
  dwq_connection_set_event_handler(again, logTo(second));
  dwq_connection_activate(again);
  EXPECT_EQ(second->next().get(), DWQ_ERROR_CONNECTION_INVALID);
  char* reason = dwq_connection_copy_invalidation_reason(again);
  ASSERT_TRUE(reason);
  EXPECT_NE(std::strstr(reason, "another process listens"), nullptr) << reason;
  free(reason);
  dwq_connection_cancel(listener);
  // A cancelled listener takes its socket file away.
  EXPECT_TRUE(qbtest::waitUntil([&] { return !fs::exists(socketPath()); }));
}

TEST_F(DWQConnection, TerminationImminentReachesTheHandlers) {
  ASSERT_TRUE(startServer());
  Obj c = client(events_);
  Obj reply = call(c, request("terminate"));
  EXPECT_TRUE(dwq_dictionary_get_bool(reply, "ok"));
  // The announcement comes to the event handler as an ordinary dictionary, apart from the reply to
  // the request that caused it.
  Obj note = events_->next();
  EXPECT_STREQ(dwq_dictionary_get_string(note, "event"), "termination imminent") << describe(note);
  finish(c, events_);
}

TEST_F(DWQConnection, AMessageThatCannotBeEncodedFailsItsReplyWithTheReason) {
  ASSERT_TRUE(startServer());
  Obj c = client(events_);
  Obj m = request("echo");
  // The `<=` adds one descriptor more than a frame may carry: with the limit of 64 that is 65
  // entries, "0" to "64". Each entry counts, although all of them name descriptor 0.
  for (unsigned i = 0; i <= dwq::wire::kMaxDescriptors; ++i) dwq_dictionary_set_fd(m, std::to_string(i).c_str(), 0);
  Obj reply = call(c, m);
  EXPECT_EQ(dwq_get_type(reply), DWQ_TYPE_ERROR);
  // The two connection errors are ruled out because the fault lies in the message: the caller gets
  // an error of its own with a text, and the connection carries on.
  EXPECT_NE(reply.get(), DWQ_ERROR_CONNECTION_INVALID);
  EXPECT_NE(reply.get(), DWQ_ERROR_CONNECTION_INTERRUPTED);
  EXPECT_STREQ(dwq_error_get_description(reply), "The message could not be sent: more than 64 descriptors");
  // The connection itself is fine.
  EXPECT_EQ(dwq_get_type(call(c, request("echo"))), DWQ_TYPE_DICTIONARY);
  finish(c, events_);
}

TEST_F(DWQConnection, ClientsOfDifferentUsersAreToldApart) {
  QB_SKIP_UNLESS_USER_CAN_RUN_THIS_PROGRAM(65534);
  QB_SKIP_UNLESS_USER_CAN_REACH(65534, dir_.path().string());
  ServerProcess server("server", service_, DWQ_CONNECTION_MACH_SERVICE_PRIVILEGED);
  ASSERT_TRUE(server.ready());
  // This role does its own checking and reports through its exit status, so the test waits for it
  // to end instead of killing it.
  ServerProcess nobody("identity-client", service_, DWQ_CONNECTION_MACH_SERVICE_PRIVILEGED, 65534);
  EXPECT_EQ(nobody.wait(), 0) << "the server did not see user 65534 as that user";
  auto events = EventLog::make();
  Obj c = client(events, DWQ_CONNECTION_MACH_SERVICE_PRIVILEGED);
  Obj reply = call(c, request("identity"));
  // Starting a process as user 65534 takes root, so this process has user id 0. The same server
  // has now told two users apart.
  EXPECT_EQ(dwq_dictionary_get_int64(reply, "euid"), 0);
  finish(c, events);
}

TEST_F(DWQConnection, ATargetUserSelectsThatUsersServices) {
  QB_SKIP_UNLESS_USER_CAN_RUN_THIS_PROGRAM(65534);
  QB_SKIP_UNLESS_USER_CAN_REACH(65534, dir_.path().string());
  chmod(dir_.path().c_str(), 01777);  // the user makes its own folder inside
  ServerProcess server("server", service_, 0, 65534);
  ASSERT_TRUE(server.ready());
  struct stat st {};
  ASSERT_EQ(stat((dir_.path() / "uid-65534").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  // The mask removes the file type and keeps the permission and special bits, so a stray sticky or
  // setgid bit would fail the comparison as well.
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // Root's own services are the system's: the user's is not among them.
  auto rootEvents = EventLog::make();
  Obj mine = client(rootEvents);
  EXPECT_EQ(rootEvents->next().get(), DWQ_ERROR_CONNECTION_INVALID);

  Obj c = own(dwq_connection_create_mach_service(service_.c_str(), dispatch::Queue(), 0));
  // Set before activation, because the target user decides in which folder the service is looked
  // up.
  dwq_connection_set_target_uid(c, 65534);
  dwq_connection_set_event_handler(c, logTo(events_));
  dwq_connection_activate(c);
  Obj reply = call(c, request("identity"));
  EXPECT_EQ(dwq_dictionary_get_int64(reply, "server_pid"), server.pid()) << describe(reply);
  EXPECT_EQ(dwq_connection_get_euid(c), 65534u);
  finish(c, events_);
}

// A named client reads its service's token when first asked for it, after
// the first answer came: it is the token of the process that said hello,
// read under the pidfd taken then, and the program bound with it.
TEST_F(DWQConnection, TheServicesIdentityIsReadWhenFirstAskedForAfterTheFirstAnswer) {
  ASSERT_TRUE(startServer());
  Obj c = client(events_);
  Obj reply = call(c, request("identity"));
  ASSERT_EQ(dwq_get_type(reply), DWQ_TYPE_DICTIONARY) << describe(reply);
  EXPECT_EQ(dwq_dictionary_get_int64(reply, "server_pid"), server_->pid());
  // Read from the kernel by pid, without going through the connection, so it serves as an
  // independent value to compare with.
  const std::optional<audit_token_t> expected = sys::auditTokenForPid(server_->pid());
  ASSERT_TRUE(expected);
  audit_token_t token;
  dwq_connection_get_audit_token(c, &token);
  EXPECT_TRUE(sys::sameAuditToken(token, *expected));
  EXPECT_EQ(dwq_connection_get_pid(c), server_->pid());
  EXPECT_EQ(dwq_connection_get_euid(c), geteuid());
  finish(c, events_);
}

// A listener that says hello as `writer` from the service folder of user
// `owner`: the test binds the socket (root may), a child takes it as
// `writer`, accepts one client, says hello and goes once the client has
// written or gone (a client that took the hello would see the connection
// interrupted, not invalid).
class HelloAs {
 public:
  // Each early return leaves `pid_` at -1, which started() reports. Giving the folder to `owner`
  // with mode 0700 makes everything but the writer of the hello look right.
  HelloAs(const std::string& service, uid_t owner, uid_t writer) {
    const dwq::ServiceLocation location = dwq::userServiceLocation(owner);
    std::filesystem::create_directories(location.folder);
    if (chown(location.folder.c_str(), owner, owner) != 0 || chmod(location.folder.c_str(), 0700) != 0) return;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = location.folder + "/" + dwq::serviceFileName(service);
    // Equal length is refused too: memcpy brings no terminator, so one zero byte of the address
    // has to remain after the path.
    if (path.size() >= sizeof address.sun_path) return;
    std::memcpy(address.sun_path, path.c_str(), path.size());
    const int listening = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listening < 0 || bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listening, 1) != 0)
      return;
    // Encoded before the fork, so the child has only system calls left to make.
    dwq::wire::EncodedFrame hello;
    if (!dwq::wire::encodeFrame(nullptr, dwq::wire::kFrameHello, 0, hello, nullptr)) return;
    pid_ = fork();
    if (pid_ == 0) {
      // The order matters: once the user id is given up, the process may no longer change its
      // groups. _exit then ends the child without running the test program's own exit handlers.
      if (setgroups(0, nullptr) != 0 || setresgid(writer, writer, writer) != 0 || setresuid(writer, writer, writer) != 0)
        _exit(2);
      // Accepting and writing happen under the new identity, so the hello comes from a process of
      // `writer` even though root made the socket.
      const int peer = accept(listening, nullptr, nullptr);
      if (peer < 0 || write(peer, hello.bytes.data(), hello.bytes.size()) != ssize_t(hello.bytes.size())) _exit(3);
      char sink[4096];
      (void)!read(peer, sink, sizeof sink);
      _exit(0);
    }
    // Only the parent's copy is closed; the child goes on listening on its own.
    close(listening);
  }
  ~HelloAs() {
    if (pid_ > 0) {
      // The child may still be blocked in accept(), so it is killed and not just waited for. If it
      // has already ended, its pid stays reserved until the waitpid below, so the signal cannot
      // hit another process.
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // True once the child exists; it does not tell whether the child has said its hello.
  bool started() const { return pid_ > 0; }

 private:
  // Stays negative when nothing was forked. The destructor tests for a positive value because
  // kill() with -1 would signal every process it may reach.
  pid_t pid_ = -1;
};

// The client trusts nothing from a service before its hello shows, by the
// kernel's credentials, that it runs as the user whose folder holds it.
TEST_F(DWQConnection, AServiceThatSaysHelloAsAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to put another user's listener in a user's folder";
  // Two different unprivileged users: the folder belongs to the first and the hello comes from the
  // second, and that mismatch is what the client must notice.
  constexpr uid_t kOwner = 65534, kImpostor = 65533;
  HelloAs impostor(service_, kOwner, kImpostor);
  ASSERT_TRUE(impostor.started());
  Obj c = own(dwq_connection_create_mach_service(service_.c_str(), dispatch::Queue(), 0));
  dwq_connection_set_target_uid(c, kOwner);
  dwq_connection_set_event_handler(c, logTo(events_));
  dwq_connection_activate(c);
  Obj reply = call(c, request("identity"));
  EXPECT_EQ(reply.get(), DWQ_ERROR_CONNECTION_INVALID) << describe(reply);
  EXPECT_EQ(events_->next().get(), DWQ_ERROR_CONNECTION_INVALID);
  // No identity is kept from the refused service, so the pid reads as 0 and not as the impostor's.
  EXPECT_EQ(dwq_connection_get_pid(c), 0);
}

TEST(DWQTransactions, CountBeginsAndEnds) {
  // The count belongs to the whole process, so the test compares with its starting value instead
  // of assuming zero.
  size_t before = dwq_transaction_count();
  dwq_transaction_begin();
  dwq_transaction_begin();
  EXPECT_EQ(dwq_transaction_count(), before + 2);
  dwq_transaction_end();
  dwq_transaction_end();
  EXPECT_EQ(dwq_transaction_count(), before);
  // gtest runs this statement in a child process and matches its error output, so the fatal
  // unmatched end leaves this process and its count alone.
  EXPECT_DEATH(dwq_transaction_end(), "without a matching dwq_transaction_begin");
}

}  // namespace
