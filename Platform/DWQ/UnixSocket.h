// UnixSocket.h — the Unix-socket calls of DWQ (internal): messages that
// carry descriptors (SCM_RIGHTS) and the kernel's credentials, a socket's
// type, non-blocking mode, passing credentials.
//
// Sending takes at most wire::kMaxDescriptors descriptors, the most one
// frame carries. Receiving has room for the most the kernel hands over with
// one message and the credentials beside them, and says when the kernel cut
// the ancillary data short all the same. When either end of a connection
// passes credentials (setPassCredentials), the kernel attaches to everything
// written the writer's own (its process ID and its real user and group),
// which the writer cannot choose, and never hands over the bytes of two
// writers in one call. Received descriptors are close-on-exec when the
// caller's flags ask for it (MSG_CMSG_CLOEXEC) and belong to the caller.
// The calls leave errno as the system call set it.
#pragma once

#include "DWQ/DWQWire.h"

#include <cstddef>
#include <span>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

namespace dwq {

// The most descriptors one message can bring (the kernel's limit per
// SCM_RIGHTS message).
inline constexpr size_t kMaxReceivedDescriptors = 253;

// sendmsg of the buffers, with the descriptors as SCM_RIGHTS when there are
// any (at most wire::kMaxDescriptors): its result.
[[nodiscard]] ssize_t sendWithDescriptors(int socket, std::span<const iovec> buffers,
                                          std::span<const int> descriptors, int flags) noexcept;

// The ancillary data one message can bring: its descriptors and the
// credentials beside them.
inline constexpr size_t kReceivedControlSize =
    CMSG_SPACE(sizeof(int) * kMaxReceivedDescriptors) + CMSG_SPACE(sizeof(ucred));

// What one message brought besides its bytes.
struct ReceivedMessage {
  int descriptors[kReceivedControlSize / sizeof(int)];  // as many as the ancillary data can hold
  size_t descriptorCount = 0;
  bool truncated = false;  // the kernel cut the ancillary data short (MSG_CTRUNC)
  bool hasCredentials = false;
  ucred credentials{};
};

// recvmsg into the buffers: its result; the descriptors and credentials that
// came with the bytes go to `received`.
[[nodiscard]] ssize_t receiveWithDescriptors(int socket, std::span<iovec> buffers, int flags,
                                             ReceivedMessage& received) noexcept;

// Whether fd is a Unix socket of the type (SOCK_STREAM, SOCK_SEQPACKET, …).
[[nodiscard]] bool isUnixSocketOfType(int fd, int type) noexcept;

[[nodiscard]] bool setNonBlocking(int fd) noexcept;

// Makes the kernel attach the sender's credentials to everything the socket
// receives (SO_PASSCRED).
[[nodiscard]] bool setPassCredentials(int fd) noexcept;

}  // namespace dwq
