// The Unix-socket calls of DWQ: messages with descriptors and credentials.
#include "UnixSocket.h"

#include <cstring>
#include <iterator>
#include <fcntl.h>

namespace dwq {

// Wraps sendmsg and recvmsg so that descriptors and credentials travel as control messages beside
// the bytes, and sets or queries the socket options this needs. receiveWithDescriptors unpacks
// into a ReceivedMessage what sendWithDescriptors packs.
ssize_t sendWithDescriptors(int socket, std::span<const iovec> buffers, std::span<const int> descriptors,
                            int flags) noexcept {
  msghdr msg{};
  msg.msg_iov = const_cast<iovec*>(buffers.data());
  msg.msg_iovlen = buffers.size();
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * wire::kMaxDescriptors)];
  if (!descriptors.empty()) {
    const size_t bytes = sizeof(int) * descriptors.size();
    msg.msg_control = control;
    // CMSG_SPACE counts the trailing padding, while cmsg_len below does not: three descriptors
    // give 32 and 28 on 64-bit Linux.
    msg.msg_controllen = CMSG_SPACE(bytes);
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(bytes);
    std::memcpy(CMSG_DATA(c), descriptors.data(), bytes);
  }
  return ::sendmsg(socket, &msg, flags);
}

ssize_t receiveWithDescriptors(int socket, std::span<iovec> buffers, int flags, ReceivedMessage& received) noexcept {
  alignas(cmsghdr) char control[kReceivedControlSize];
  msghdr msg{};
  msg.msg_iov = buffers.data();
  msg.msg_iovlen = buffers.size();
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  // Reset before the call, so a failed receive reports no descriptors or credentials even when
  // `received` is reused.
  received.descriptorCount = 0;
  received.hasCredentials = false;
  const ssize_t n = ::recvmsg(socket, &msg, flags);
  if (n < 0) {
    received.truncated = false;
    return n;
  }
  received.truncated = (msg.msg_flags & MSG_CTRUNC) != 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET) continue;
    if (c->cmsg_type == SCM_RIGHTS) {
      // The length includes the header: 28 bytes less 16 on 64-bit Linux leave 12, three
      // descriptors.
      const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      // Copied with memcpy because CMSG_DATA is not guaranteed to be aligned for an int.
      for (size_t i = 0; i < count && received.descriptorCount < std::size(received.descriptors); ++i)
        std::memcpy(&received.descriptors[received.descriptorCount++], CMSG_DATA(c) + i * sizeof(int), sizeof(int));
    } else if (c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
      std::memcpy(&received.credentials, CMSG_DATA(c), sizeof(ucred));
      received.hasCredentials = true;
    }
  }
  return n;
}

bool isUnixSocketOfType(int fd, int type) noexcept {
  int value = 0;
  socklen_t length = sizeof value;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &value, &length) != 0 || value != type) return false;
  // getsockopt writes the length back, so it is set again before the second call.
  length = sizeof value;
  return ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &value, &length) == 0 && value == AF_UNIX;
}

bool setPassCredentials(int fd) noexcept {
  int on = 1;
  return ::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) == 0;
}

bool setNonBlocking(int fd) noexcept {
  // Reads the flags first so that the others on the descriptor are kept.
  int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

}  // namespace dwq
