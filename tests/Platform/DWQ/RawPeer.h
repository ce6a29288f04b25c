// A peer that speaks DWQ's wire format by hand (DWQ/DWQWire.h): a connected
// stream socket that a test fills with frames of its choice and reads, or
// does not read, as the case needs. Used against real services to show what
// a misbehaving client can make them do.
#pragma once

#include "DWQ/DWQBase.h"
#include "DWQ/DWQCollections.h"
#include "DWQ/DWQServiceFolder.h"
#include "DWQ/DWQWire.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace dwqtest {

// The socket file of a service: the system instance's, or the calling
// user's.
inline std::string serviceSocketPath(const std::string& service, bool system) {
  dwq::ServiceLocation location = system ? dwq::systemServiceLocation() : dwq::userServiceLocation(::geteuid());
  return location.folder + "/" + dwq::serviceFileName(service);
}

// The bytes of one frame carrying `message` (a dictionary), as a DWQ sender
// writes them; empty when it cannot be encoded.
inline std::vector<uint8_t> frameBytes(dwq_object_t message, uint32_t flags, uint64_t id) {
  dwq::wire::EncodedFrame frame;
  if (!dwq::wire::encodeFrame(message, flags, id, frame, nullptr) || !frame.descriptors.empty()) return {};
  return std::move(frame.bytes);
}

// A frame header announcing a body of `bodyLength` bytes and no
// descriptors.
inline std::vector<uint8_t> headerAnnouncing(uint32_t bodyLength, uint32_t flags = 0, uint64_t id = 1) {
  std::vector<uint8_t> h(dwq::wire::kHeaderSize, 0);
  std::memcpy(h.data(), "DWQ1", 4);
  for (int i = 0; i < 4; ++i) h[4 + i] = uint8_t(flags >> (8 * i));
  for (int i = 0; i < 8; ++i) h[8 + i] = uint8_t(id >> (8 * i));
  for (int i = 0; i < 4; ++i) h[16 + i] = uint8_t(bodyLength >> (8 * i));
  return h;
}

// The endpoint value a message would bring for `fd` (the rendezvous socket
// of an anonymous listener, or what stands in for one); takes the
// descriptor. Owned.
inline dwq_object_t endpointForDescriptor(int fd) {
  // {"e": endpoint #0}, as the wire format has it.
  const uint8_t body[] = {0x0B, 1, 0, 0, 0, 1, 0, 0, 0, 'e', 0x0F, 0, 0, 0, 0};
  dwq_object_t message = dwq::wire::decodeValue(body, sizeof body, &fd, 1, nullptr);
  dwq_object_t endpoint = dwq_retain(dwq_dictionary_get_value(message, "e"));
  dwq_release(message);
  return endpoint;
}

// One byte, with room for one descriptor beside it.
struct DescriptorMessage {
  char byte = 0;
  iovec iov{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  DescriptorMessage() {
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
  }
  DescriptorMessage(const DescriptorMessage&) = delete;
  DescriptorMessage& operator=(const DescriptorMessage&) = delete;
};

// Sends one byte and the descriptor `fd` over `socket`, as a connecting side
// hands its end of a socket pair to a listener's rendezvous.
inline bool sendDescriptor(int socket, int fd) {
  DescriptorMessage m;
  cmsghdr* c = CMSG_FIRSTHDR(&m.msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  return ::sendmsg(socket, &m.msg, MSG_NOSIGNAL) == 1;
}

// The descriptor that came with one byte over `socket`, or -1.
inline int receiveDescriptor(int socket) {
  DescriptorMessage m;
  if (::recvmsg(socket, &m.msg, MSG_CMSG_CLOEXEC) != 1) return -1;
  cmsghdr* c = CMSG_FIRSTHDR(&m.msg);
  if (!c || c->cmsg_type != SCM_RIGHTS || c->cmsg_len != CMSG_LEN(sizeof(int))) return -1;
  int fd;
  std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
  return fd;
}

// Writes all of `bytes` to a blocking socket.
inline bool writeAll(int socket, const std::vector<uint8_t>& bytes) {
  for (size_t at = 0; at < bytes.size();) {
    ssize_t n = ::send(socket, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += size_t(n);
  }
  return true;
}

class RawPeer {
 public:
  // Connects (blocking) to the socket at `path`; the socket is non-blocking
  // afterwards.
  explicit RawPeer(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    } else if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  // Takes a connected stream socket.
  explicit RawPeer(int fd) : fd_(fd) {}
  ~RawPeer() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // The other side closed the connection (a write failed).
  bool failed() const { return failed_; }

  // Writes what the socket takes now of `bytes` from `offset` on; the new
  // offset.
  size_t writeSome(const std::vector<uint8_t>& bytes, size_t offset) {
    while (offset < bytes.size() && !failed_) {
      ssize_t n = ::send(fd_, bytes.data() + offset, bytes.size() - offset, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        offset += size_t(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) failed_ = true;
        break;
      }
    }
    return offset;
  }

  // Writes `bytes` whole unless the socket takes nothing for `stall`; the
  // count written.
  size_t writeUntilStalled(const std::vector<uint8_t>& bytes,
                           std::chrono::milliseconds stall = std::chrono::milliseconds(500)) {
    size_t offset = 0;
    while (offset < bytes.size() && !failed_) {
      offset = writeSome(bytes, offset);
      pollfd p{fd_, POLLOUT, 0};
      if (offset < bytes.size() && ::poll(&p, 1, int(stall.count())) != 1) break;
    }
    return offset;
  }

  // Whether the other side hangs up within `timeout`; reads nothing, so a
  // peer that waits on this is still one that does not read.
  bool hungUpWithin(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLRDHUP, 0};
    return ::poll(&p, 1, int(timeout.count())) == 1 && (p.revents & (POLLHUP | POLLRDHUP | POLLERR));
  }

 private:
  int fd_ = -1;
  bool failed_ = false;
};

}  // namespace dwqtest
