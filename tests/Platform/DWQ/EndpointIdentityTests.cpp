// Who is at the other end of an anonymous connection: a socket pair names
// only its maker, and either end can be handed on. Each side knows the other
// from the credentials the kernel attaches to the bytes the other writes, so
// a process handed an end is seen as itself, and bytes written by anyone but
// the peer end the connection.
#include "DWQ/DWQ.h"
#include "DWQ/DWQWire.h"

#include "RawPeer.h"
#include "ServiceTest.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <cstring>

using namespace dwqtest;

namespace {

class DWQEndpointIdentity : public ServiceTest {
 protected:
  static std::vector<uint8_t> helloBytes() {
    dwq::wire::EncodedFrame hello;
    dwq::wire::encodeFrame(nullptr, dwq::wire::kFrameHello, 0, hello, nullptr);
    return hello.bytes;
  }
  static std::vector<uint8_t> requestBytes(const char* op, uint64_t id) {
    return frameBytes(request(op), id ? uint32_t(dwq::wire::kFrameWantsReply) : 0u, id);
  }
  // Waits up to 10 s for a byte on a pipe.
  static bool awaitByte(int fd) {
    pollfd p{fd, POLLIN, 0};
    char byte;
    return ::poll(&p, 1, 10000) == 1 && ::read(fd, &byte, 1) == 1;
  }
  static void reap(pid_t pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

// The maker of a socket pair sends one end to a listener and hands the other
// to a child, which speaks: the listener sees the child. When the maker then
// writes on the child's end too, the listener ends the connection.
TEST_F(DWQEndpointIdentity, AListenerSeesTheProcessThatSpeaksNotTheMakerOfTheSocketPair) {
  auto peers = EventLog::make();     // the pid of each peer, as the listener sees it
  auto endings = EventLog::make();   // the peers' last events
  Obj listener = own(dwq_connection_create(nullptr, dispatch::Queue()));
  dwq_connection_set_event_handler(listener, [peers, endings](dwq_object_t event) {
    if (dwq_get_type(event) != DWQ_TYPE_CONNECTION) return;
    dwq_connection_t peer = event;
    peers->push(own(dwq_int64_create(dwq_connection_get_pid(peer))));
    dwq_connection_set_event_handler(peer, [peer, endings](dwq_object_t message) {
      if (message == DWQ_ERROR_CONNECTION_INVALID) endings->push(message);
      Obj reply = own(dwq_dictionary_create_reply(message));
      if (!reply) return;
      dwq_dictionary_set_int64(reply, "pid", dwq_connection_get_pid(peer));
      dwq_connection_send_message(peer, reply);
    });
    dwq_connection_resume(peer);
  });
  dwq_connection_activate(listener);
  Obj endpoint = own(dwq_endpoint_create(listener));
  ASSERT_TRUE(endpoint);

  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  int on = 1;
  setsockopt(pair[0], SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
  setsockopt(pair[1], SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
  ASSERT_TRUE(sendDescriptor(dwq::wire::descriptorOf(endpoint), pair[1]));
  close(pair[1]);

  std::vector<uint8_t> speech = helloBytes();
  std::vector<uint8_t> call = requestBytes("who", 1);
  speech.insert(speech.end(), call.begin(), call.end());
  int answered[2];
  ASSERT_EQ(pipe(answered), 0);
  pid_t child = fork();
  if (child == 0) {
    // Only what is safe in the copy of a threaded process.
    char reply[4096];
    bool ok = writeAll(pair[0], speech) && ::recv(pair[0], reply, sizeof reply, 0) > 0;
    ssize_t ignored = ::write(answered[1], "x", ok ? 1 : 0);
    (void)ignored;
    ::pause();
    _exit(0);
  }
  ASSERT_GT(child, 0);
  close(answered[1]);
  EXPECT_TRUE(awaitByte(answered[0])) << "the child got no answer";
  Obj pid = peers->next();
  ASSERT_TRUE(pid);
  EXPECT_EQ(dwq_int64_get_value(pid), child) << "the listener took the maker (" << getpid() << ") for its peer";

  // The maker still holds the child's end; what it writes there is not the
  // peer's.
  EXPECT_TRUE(writeAll(pair[0], requestBytes("who", 2)));
  EXPECT_EQ(endings->next().get(), DWQ_ERROR_CONNECTION_INVALID) << "the listener took the maker's bytes";
  reap(child);
  close(pair[0]);
  close(answered[0]);
  dwq_connection_cancel(listener);
}

// A client connects to an endpoint that is a forwarder's: the forwarder hands
// the client's end on to a server's listener, which says hello, so the client
// sees that server. When the forwarder then writes on the end it kept, the
// client ends the connection rather than take it for the server's.
TEST_F(DWQEndpointIdentity, AClientSeesTheListenerThatAnswersNotTheOneThatForwardedItsEnd) {
  ASSERT_TRUE(startServer());
  auto events = EventLog::make();
  Obj c = client(events);
  Obj made = call(c, request("make_endpoint"));
  dwq_object_t serverEndpoint = dwq_dictionary_get_value(made, "endpoint");
  ASSERT_EQ(dwq_get_type(serverEndpoint), DWQ_TYPE_ENDPOINT) << describe(made);

  int rendezvous[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, rendezvous), 0);
  const int serverRendezvous = dwq::wire::descriptorOf(serverEndpoint);
  const std::vector<uint8_t> injected = requestBytes("forged", 0);
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  pid_t forwarder = fork();
  if (forwarder == 0) {
    int end = receiveDescriptor(rendezvous[0]);
    if (end < 0 || !sendDescriptor(serverRendezvous, end)) _exit(1);
    char byte;
    if (::read(go[0], &byte, 1) != 1) _exit(1);
    writeAll(end, injected);
    ::pause();
    _exit(0);
  }
  ASSERT_GT(forwarder, 0);
  close(go[0]);

  Obj forwarded = own(endpointForDescriptor(dup(rendezvous[1])));
  Obj viaForwarder = own(dwq_connection_create_from_endpoint(forwarded));
  auto forwardedEvents = EventLog::make();
  dwq_connection_set_event_handler(viaForwarder, logTo(forwardedEvents));
  dwq_connection_activate(viaForwarder);
  Obj answer = call(viaForwarder, request("question"));
  EXPECT_STREQ(dwq_dictionary_get_string(answer, "answer"), "from the server's listener") << describe(answer);
  EXPECT_EQ(dwq_connection_get_pid(viaForwarder), server_->pid());

  ASSERT_EQ(write(go[1], "x", 1), 1);
  Obj event = forwardedEvents->next();
  EXPECT_EQ(event.get(), DWQ_ERROR_CONNECTION_INVALID) << "took the forwarder's message for the server's: "
                                                       << describe(event);
  char* reason = dwq_connection_copy_invalidation_reason(viaForwarder);
  EXPECT_TRUE(reason && std::strstr(reason, std::to_string(forwarder).c_str())) << (reason ? reason : "(no reason)");
  free(reason);
  reap(forwarder);
  close(go[1]);
  close(rendezvous[0]);
  close(rendezvous[1]);
  finish(c, events);
}

}  // namespace
