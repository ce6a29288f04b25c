// Refused messages that carry descriptors: whatever way a body is cut short
// or malformed, every descriptor that came with it is closed — when the body
// is decoded directly, and when a peer sends it to a real service, which
// would otherwise pile up a peer's descriptors until it runs out.
#include "DWQ/DWQWire.h"

#include "Platform/TestSupport.h"
#include "ServiceTest.h"
#include "WireBytes.h"
#include "Support/WaitUntil.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace dwqtest;
using namespace std::chrono_literals;

namespace {

// Value tags of the wire format.
constexpr uint8_t kNull = 0x00, kInt64 = 0x03, kArray = 0x0A, kDictionary = 0x0B, kFD = 0x0C, kShmem = 0x0D,
                  kPort = 0x0E, kEndpoint = 0x0F;

struct LeakCase {
  const char* name;
  std::vector<uint8_t> body;
  unsigned descriptors;  // how many come with the body
  bool decodes = false;  // a value, refused only as a message (not a dictionary)
};

std::vector<LeakCase> leakCases() {
  return {
      {"shared memory cut short in its length", Bytes().u8(kShmem).u32(0).u8(0).b, 1},
      {"shared memory without its length", Bytes().u8(kDictionary).u32(1).str("k").u8(kShmem).u32(0).b, 1},
      {"shared memory cut short after a port",
       Bytes().u8(kDictionary).u32(2).str("a").u8(kPort).u32(0).str("b").u8(kShmem).u32(1).u8(0).u8(0).u8(0).b, 2},
      {"a null and bytes after it", {kNull, kShmem, 0x00, 0x00, 0x00, 0x00}, 1},
      {"a descriptor, then a value cut short",
       Bytes().u8(kDictionary).u32(2).str("a").u8(kFD).u32(0).str("b").u8(kInt64).u8(1).b, 1},
      {"a descriptor index cut short", Bytes().u8(kDictionary).u32(1).str("k").u8(kFD).u8(0).u8(0).b, 1},
      {"a descriptor index out of range", Bytes().u8(kDictionary).u32(1).str("k").u8(kFD).u32(5).b, 1},
      {"a descriptor named twice",
       Bytes().u8(kDictionary).u32(2).str("a").u8(kFD).u32(0).str("b").u8(kEndpoint).u32(0).b, 1},
      {"a descriptor not named", Bytes().u8(kDictionary).u32(1).str("a").u8(kFD).u32(0).b, 2},
      {"a key twice, each with a descriptor",
       Bytes().u8(kDictionary).u32(2).str("k").u8(kFD).u32(0).str("k").u8(kPort).u32(1).b, 2},
      {"an unknown tag after a descriptor",
       Bytes().u8(kDictionary).u32(1).str("k").u8(kArray).u32(2).u8(kFD).u32(0).u8(0x42).b, 1},
      {"a descriptor that is not a dictionary", Bytes().u8(kFD).u32(0).b, 1, true},
  };
}

// Duplicates of a pipe's write end, as a socket hands descriptors over: once
// every one is closed (and the test's own end), the read end is at EOF.
struct Descriptors {
  int readEnd = -1;
  std::vector<int> fds;
  explicit Descriptors(unsigned count) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return;
    readEnd = p[0];
    for (unsigned i = 0; i < count; ++i) fds.push_back(fcntl(p[1], F_DUPFD_CLOEXEC, 0));
    close(p[1]);
  }
  ~Descriptors() {
    if (readEnd >= 0) close(readEnd);
  }
  // Whether every copy is closed within `limit`.
  bool allClosedWithin(std::chrono::milliseconds limit) const {
    pollfd p{readEnd, POLLIN, 0};
    return ::poll(&p, 1, int(limit.count())) == 1 && pipeAtEOF(readEnd);
  }
};

size_t ownDescriptorCount() { return testsupport::openDescriptorCount(getpid()); }

TEST(DWQDescriptorLeaks, ARefusedBodyClosesEveryDescriptorItWasHanded) {
  for (const LeakCase& c : leakCases()) {
    SCOPED_TRACE(c.name);
    const size_t before = ownDescriptorCount();
    {
      Descriptors handed(c.descriptors);
      ASSERT_EQ(handed.fds.size(), c.descriptors);
      const char* error = nullptr;
      Obj value = own(dwq::wire::decodeValue(c.body.data(), c.body.size(), handed.fds.data(), handed.fds.size(), &error));
      if (c.decodes) {
        EXPECT_TRUE(value);
      } else {
        EXPECT_FALSE(value);
        EXPECT_TRUE(error);
      }
      value.reset();
      EXPECT_TRUE(handed.allClosedWithin(0ms));
    }
    EXPECT_EQ(ownDescriptorCount(), before);
  }
}

// Sends the frame with its descriptors in one message, as a DWQ sender does.
bool sendFrame(int socket, const std::vector<uint8_t>& bytes, const std::vector<int>& fds) {
  iovec iov{const_cast<uint8_t*>(bytes.data()), bytes.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  std::vector<char> control(CMSG_SPACE(sizeof(int) * fds.size()));
  if (!fds.empty()) {
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
  }
  return ::sendmsg(socket, &msg, MSG_NOSIGNAL) == ssize_t(bytes.size());
}

std::vector<uint8_t> frameCarrying(const std::vector<uint8_t>& body, uint32_t descriptors) {
  std::vector<uint8_t> frame = headerAnnouncing(uint32_t(body.size()), dwq::wire::kFrameWantsReply);
  for (int i = 0; i < 4; ++i) frame[20 + i] = uint8_t(descriptors >> (8 * i));
  frame.insert(frame.end(), body.begin(), body.end());
  return frame;
}

class DWQDescriptorLeaksOverAConnection : public ServiceTest {};

TEST_F(DWQDescriptorLeaksOverAConnection, AServiceClosesTheDescriptorsOfEveryRefusedMessage) {
  ASSERT_TRUE(startServer());
  Obj c = client(events_);
  ASSERT_EQ(dwq_get_type(call(c, request("echo"))), DWQ_TYPE_DICTIONARY);
  const size_t before = testsupport::openDescriptorCount(server_->pid());
  ASSERT_GT(before, 0u);

  // Each case several times over, so that a leak of one descriptor a
  // message shows however the server's own descriptors come and go.
  for (int round = 0; round < 3; ++round)
    for (const LeakCase& c : leakCases()) {
      SCOPED_TRACE(c.name);
      Descriptors handed(c.descriptors);
      RawPeer peer(socketPath());
      ASSERT_TRUE(peer.connected());
      ASSERT_TRUE(sendFrame(peer.fd(), frameCarrying(c.body, c.descriptors), handed.fds));
      for (int fd : handed.fds) close(fd);
      EXPECT_TRUE(peer.hungUpWithin(10s)) << "the server kept a peer that sent a malformed message";
      EXPECT_TRUE(handed.allClosedWithin(10s)) << "the server still holds a descriptor of the refused message";
    }

  size_t after = 0;
  (void)qbtest::waitUntil([&] { return (after = testsupport::openDescriptorCount(server_->pid())) <= before; });
  EXPECT_EQ(after, before);
  // The server still serves.
  EXPECT_EQ(dwq_dictionary_get_int64(call(c, request("echo")), "server_pid"), server_->pid());
  finish(c, events_);
}

}  // namespace
