// One connected stream socket carrying DWQ frames.
#include "Channel.h"

#include "Logging.h"
#include "UnixSocket.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace dwq {

namespace {

constexpr size_t kReadChunk = 64 * 1024;
constexpr int kReadRounds = 16;  // at most 1 MiB per wake-up, then others get a turn
constexpr int kMaxIOVecs = 32;

PeerIdentity identityFromCredentials(const ucred& cred) {
  PeerIdentity id;
  id.known = true;
  id.pid = cred.pid;
  id.euid = cred.uid;
  id.egid = cred.gid;
  // The kernel vouches for the credentials; the token is read from /proc
  // and kept only when it agrees with them.
  if (auto token = sys::auditTokenForPid(cred.pid))
    if (audit_token_to_euid(*token) == cred.uid && audit_token_to_egid(*token) == cred.gid) id.token = *token;
  return id;
}

}  // namespace

PeerIdentity socketPeerIdentity(int fd) {
  PeerIdentity id;
  ucred cred{};
  socklen_t length = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || length != sizeof cred) return id;
  id.known = true;
  id.pid = cred.pid;
  id.euid = cred.uid;
  id.egid = cred.gid;
  if (auto token = sys::auditTokenForSocketPeer(fd)) id.token = *token;
  return id;
}

Channel::Channel(int fd, bool awaitHello) : IOSource(fd), awaitHello_(awaitHello) {}

Channel::~Channel() = default;

void Channel::start(ChannelDelegate* delegate) {
  {
    std::lock_guard<std::mutex> lock(closeMutex_);
    delegate_ = delegate;
    delegate->retainDelegate();
  }
  IOLoop::shared().watch(std::static_pointer_cast<IOSource>(shared_from_this()));
  // What was sent before the channel was watched (a hello) may wait for room.
  std::lock_guard<std::mutex> lock(writeMutex_);
  if (!queue_.empty() && !closed() && !wantWritable_) {
    wantWritable_ = true;
    IOLoop::shared().wantWritable(*this, true);
  }
}

PeerIdentity Channel::identity() const {
  std::lock_guard<std::mutex> lock(identityMutex_);
  return identity_;
}

void Channel::setIdentity(const PeerIdentity& identity) {
  std::lock_guard<std::mutex> lock(identityMutex_);
  identity_ = identity;
}

bool Channel::send(wire::EncodedFrame&& frame) {
  std::string error;
  {
    std::lock_guard<std::mutex> lock(writeMutex_);
    if (closed()) return false;
    queue_.push_back(Pending{std::move(frame), 0});
    if (flushLocked(error)) {
      bool want = !queue_.empty();
      if (want != wantWritable_) {
        wantWritable_ = want;
        IOLoop::shared().wantWritable(*this, want);
      }
      return true;
    }
  }
  fail(std::move(error), false);
  return true;  // the close reports the failure to whoever waits for a reply
}

bool Channel::flushLocked(std::string& error) {
  while (!queue_.empty()) {
    iovec iov[kMaxIOVecs];
    int iovCount = 0;
    Pending& first = queue_.front();
    iov[iovCount++] = {first.frame.bytes.data() + first.offset, first.frame.bytes.size() - first.offset};
    int fds[wire::kMaxDescriptors];
    size_t fdCount = 0;
    if (first.offset == 0)
      for (auto& v : first.frame.descriptors) fds[fdCount++] = wire::descriptorOf(v.get());
    // Frames without descriptors that follow go out in the same call.
    for (size_t i = 1; i < queue_.size() && iovCount < kMaxIOVecs && queue_[i].frame.descriptors.empty(); ++i)
      iov[iovCount++] = {queue_[i].frame.bytes.data(), queue_[i].frame.bytes.size()};

    ssize_t n = sendWithDescriptors(fd(), std::span(iov, static_cast<size_t>(iovCount)), std::span(fds, fdCount),
                                    MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
      error = std::string("write failed: ") + std::strerror(errno);
      queue_.clear();
      return false;
    }
    auto left = static_cast<size_t>(n);
    while (left && !queue_.empty()) {
      Pending& p = queue_.front();
      size_t rest = p.frame.bytes.size() - p.offset;
      if (left < rest) {
        p.offset += left;
        break;
      }
      left -= rest;
      queue_.pop_front();
    }
  }
  return true;
}

void Channel::writable() {
  std::string error;
  {
    std::lock_guard<std::mutex> lock(writeMutex_);
    if (flushLocked(error)) {
      if (queue_.empty() && wantWritable_) {
        wantWritable_ = false;
        IOLoop::shared().wantWritable(*this, false);
      }
      return;
    }
  }
  fail(std::move(error), false);
}

void Channel::readable() {
  ReceivedMessage received;
  for (int round = 0; round < kReadRounds; ++round) {
    size_t available = 0;
    uint8_t* space = assembler_.prepare(kReadChunk, &available);
    iovec iov{space, available};
    ssize_t n = receiveWithDescriptors(fd(), std::span(&iov, 1), MSG_CMSG_CLOEXEC | MSG_DONTWAIT, received);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      fail(std::string("read failed: ") + std::strerror(errno), false);
      return;
    }
    bool badControl = received.truncated;
    for (size_t i = 0; i < received.descriptorCount; ++i)
      if (!assembler_.addDescriptor(received.descriptors[i])) badControl = true;
    if (badControl) {
      fail("too many descriptors, or ancillary data cut short", true);
      return;
    }
    if (n == 0) {
      fail("the peer closed the connection", false);
      return;
    }
    assembler_.commit(static_cast<size_t>(n));
    for (;;) {
      wire::FrameAssembler::Frame frame;
      const char* error = nullptr;
      auto result = assembler_.next(frame, &error);
      if (result == wire::FrameAssembler::Result::NeedMore) break;
      if (result == wire::FrameAssembler::Result::Malformed) {
        fail(error ? error : "malformed message", true);
        return;
      }
      bool hello = frame.header.flags & wire::kFrameHello;
      if (awaitHello_) {
        // A socket pair names its maker as the peer of both ends; the
        // listener's side is known only from the credentials the kernel
        // attaches to its hello.
        if (!hello || !received.hasCredentials) {
          fail("the first frame was not a hello with credentials", true);
          return;
        }
        awaitHello_ = false;
        setIdentity(identityFromCredentials(received.credentials));
        int off = 0;
        ::setsockopt(fd(), SOL_SOCKET, SO_PASSCRED, &off, sizeof off);
        continue;
      }
      if (hello) {
        fail("unexpected hello frame", true);
        return;
      }
      ChannelDelegate* delegate;
      {
        std::lock_guard<std::mutex> lock(closeMutex_);
        delegate = delegate_;
      }
      if (delegate) delegate->channelFrame(*this, frame);
      if (closed()) return;
    }
    if (static_cast<size_t>(n) < available) return;  // drained what was there
  }
}

void Channel::fail(std::string reason, bool malformed) {
  {
    std::lock_guard<std::mutex> lock(closeMutex_);
    if (closeReason_.empty()) {
      closeReason_ = std::move(reason);
      closeMalformed_ = malformed;
    }
  }
  IOLoop::shared().close(std::static_pointer_cast<IOSource>(shared_from_this()));
}

void Channel::close(std::string reason) { fail(std::move(reason), false); }

void Channel::closing() {
  ChannelDelegate* delegate;
  std::string reason;
  bool malformed;
  {
    std::lock_guard<std::mutex> lock(closeMutex_);
    delegate = std::exchange(delegate_, nullptr);
    reason = closeReason_.empty() ? "closed" : closeReason_;
    malformed = closeMalformed_;
  }
  if (!delegate) return;
  if (malformed) QB_LOG_ERROR(log(), "closing a connection that sent a malformed message: %{public}s", reason.c_str());
  delegate->channelClosed(*this, reason, malformed);
  delegate->releaseDelegate();
}

}  // namespace dwq
