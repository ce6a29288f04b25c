// Connections: named clients and listeners, anonymous listeners and their
// endpoints, messages and replies.
#include "DWQ/DWQConnection.h"

#include "Connection.h"
#include "DWQ/DWQErrors.h"
#include "DWQ/DWQServiceFolder.h"
#include "Logging.h"

#include <cerrno>
#include <chrono>
#include <optional>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace dwq {

namespace {

// Every activated connection that is not yet invalid, kept alive here.
struct Registry {
  std::mutex mutex;  // taken after a connection's lock, never before one
  std::unordered_map<Connection*, ValueRef> live;
  bool terminationImminent = false;
};

Registry& registry() {
  static Registry* const r = new Registry();
  return *r;
}

bool setNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

bool socketOfType(int fd, int type) {
  int value = 0;
  socklen_t length = sizeof value;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &value, &length) != 0 || value != type) return false;
  length = sizeof value;
  return ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &value, &length) == 0 && value == AF_UNIX;
}

void closeIfOpen(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

const char* roleName(Connection::Role role) {
  switch (role) {
    case Connection::Role::NamedClient: return "client";
    case Connection::Role::NamedListener: return "listener";
    case Connection::Role::AnonymousListener: return "anonymous listener";
    case Connection::Role::ListenerPeer: return "peer";
    case Connection::Role::EndpointClient: return "endpoint client";
  }
  return "?";
}

}  // namespace

// The listening socket of a named listener, or the rendezvous socket of an
// anonymous one; hands each new peer's socket to its connection.
class ListenerSource final : public IOSource {
 public:
  ListenerSource(int fd, bool rendezvous, Connection* owner) : IOSource(fd), rendezvous_(rendezvous), owner_(owner) {}

  void readable() override { rendezvous_ ? receivePeers() : acceptPeers(); }
  void closing() override { owner_.reset(); }

 private:
  Connection* owner() { return static_cast<Connection*>(owner_.get()); }

  void acceptPeers() {
    for (;;) {
      int fd = ::accept4(this->fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) {
        owner()->peerArrived(fd, false);
        continue;
      }
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      if (errno == EMFILE || errno == ENFILE) {
        // Out of descriptors: turn the client away rather than spin on it.
        static int spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ::close(spare);
        int turnedAway = ::accept4(this->fd(), nullptr, nullptr, SOCK_CLOEXEC);
        if (turnedAway >= 0) ::close(turnedAway);
        spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        QB_LOG_ERROR(log(), "out of descriptors: turned a client of %{public}s away", owner()->name().c_str());
        return;
      }
      owner()->listenerFailed(std::string("accept failed: ") + std::strerror(errno));
      return;
    }
  }

  void receivePeers() {
    for (;;) {
      char byte;
      iovec iov{&byte, 1};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 253)];
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      ssize_t n = ::recvmsg(fd(), &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;  // EAGAIN: nothing more; anything else cannot happen on a socket pair we hold both ends of
      }
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
          int fd;
          std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
          // Only a connected stream socket can become a peer.
          if (socketOfType(fd, SOCK_STREAM) && setNonBlocking(fd))
            owner()->peerArrived(fd, true);
          else
            ::close(fd);
        }
      }
    }
  }

  bool rendezvous_;
  ValueRef owner_;  // until closed
};

// What must happen after a connection's lock is released: error replies,
// closes, and releases that may run destructors.
struct Connection::Deferred {
  std::vector<std::pair<PendingReply, Value*>> failed;
  std::shared_ptr<Channel> channel;
  std::string channelReason;
  std::shared_ptr<ListenerSource> listener;
  int unlinkFolder = -1;
  std::string unlinkFile;
  std::vector<int> descriptors;
  std::deque<Event> dropped;
  ValueRef registryReference;

  void run() {
    Connection::completeAll(failed);
    if (channel) channel->close(channelReason);
    if (listener) IOLoop::shared().close(listener);
    // The socket file goes before the lock, so it is never a newer
    // listener's that is removed.
    if (unlinkFolder >= 0 && !unlinkFile.empty()) ::unlinkat(unlinkFolder, unlinkFile.c_str(), 0);
    for (int fd : descriptors) ::close(fd);
    dropped.clear();
    registryReference.reset();
  }
};

void PendingReply::complete(dwq_object_t reply) {
  if (sync) {
    sync->result = ValueRef(reply);
    sync->done.release();
    return;
  }
  if (!handler) return;
  dispatch::Queue q = queue ? queue : dispatch::globalQueue(dispatch::QoS::Default);
  q.async([h = std::move(handler), r = ValueRef(reply)]() mutable { h(r.get()); });
}

void Connection::completeAll(std::vector<std::pair<PendingReply, Value*>>& entries) {
  for (auto& [entry, error] : entries) entry.complete(error);
  entries.clear();
}

Connection::Connection(Role role, std::string name, uint64_t flags, dispatch::Queue target)
    : Value(Kind::Connection), role_(role), name_(std::move(name)), flags_(flags) {
  setTargetQueue(std::move(target));
}

Connection::~Connection() {
  // Only a connection that was never activated can still hold replies
  // (messages sent before activation); their handlers hear that it is gone.
  for (auto& u : unsent_)
    if (u.reply) u.reply->complete(DWQ_ERROR_CONNECTION_INVALID);
  for (auto& [id, entry] : pending_) entry.complete(DWQ_ERROR_CONNECTION_INVALID);
  closeIfOpen(endpointFD_);
  closeIfOpen(rendezvousFD_);
  closeIfOpen(lockFD_);
  closeIfOpen(folderFD_);
  if (finalizer_) queue_.async([f = finalizer_, c = context_] { f(c); });
}

void Connection::setTargetQueue(dispatch::Queue queue) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (activated_) return;
  target_ = queue ? std::move(queue) : dispatch::globalQueue(dispatch::QoS::Default);
  std::string label = "com.orvane.dwq." + (name_.empty() ? std::string(roleName(role_)) : name_);
  queue_ = dispatch::Queue::serial(label.c_str(), dispatch::QoS::Unspecified, target_);
}

void Connection::setTargetUID(uid_t uid) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!activated_) targetUID_ = uid;
}

void Connection::setEventHandler(dwq_handler_t handler) {
  auto shared = std::make_shared<dwq_handler_t>(std::move(handler));
  std::lock_guard<std::mutex> lock(mutex_);
  if (!invalid_ || !inbound_.empty()) handler_ = std::move(shared);
}

void Connection::setContext(void* context) {
  std::lock_guard<std::mutex> lock(mutex_);
  context_ = context;
}

void* Connection::context() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return context_;
}

void Connection::setFinalizer(dwq_finalizer_t finalizer) {
  std::lock_guard<std::mutex> lock(mutex_);
  finalizer_ = finalizer;
}

void Connection::setRendezvous(int readEnd, int connectEnd) noexcept {
  rendezvousFD_ = readEnd;
  endpointFD_ = connectEnd;
}

void Connection::adoptPeerChannel(std::shared_ptr<Channel> channel) {
  std::lock_guard<std::mutex> lock(mutex_);
  identity_ = channel->identity();
  channel_ = std::move(channel);
}

int Connection::endpointDescriptor() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (role_ != Role::AnonymousListener || invalid_ || endpointFD_ < 0) return -1;
  return duplicateDescriptor(endpointFD_);
}

PeerIdentity Connection::identity() {
  std::lock_guard<std::mutex> lock(mutex_);
  // An endpoint client learns its peer from the listener's hello.
  if (!identity_.known && channel_) identity_ = channel_->identity();
  return identity_;
}

std::string Connection::invalidationReason() {
  std::lock_guard<std::mutex> lock(mutex_);
  return invalidationReason_;
}

// ---- Life cycle ---------------------------------------------------------------

void Connection::activate() {
  Deferred later;
  std::vector<std::pair<PendingReply, Value*>> failed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (activated_) return;
    activated_ = true;
    --suspendCount_;
    if (!invalid_) {
      std::string why;
      if (startLocked(why)) {
        Registry& r = registry();
        std::lock_guard<std::mutex> registered(r.mutex);
        r.live.emplace(this, ValueRef(this));
        if (r.terminationImminent) inbound_.push_back(Event{ValueRef(DWQ_ERROR_TERMINATION_IMMINENT), false});
      } else {
        QB_LOG_DEFAULT(log(), "connection %{public}s is invalid: %{public}s", name_.c_str(), why.c_str());
        becomeInvalidLocked(why, later);
      }
    }
    for (auto& u : unsent_) sendLocked(std::move(u.frame), u.id, u.reply, failed);
    unsent_.clear();
    scheduleDrainLocked();
  }
  completeAll(failed);
  later.run();
}

void Connection::resume() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (activated_) {
      if (suspendCount_ == 0) {
        std::fprintf(stderr, "dwq: connection %s resumed more often than suspended\n", name_.c_str());
        std::abort();
      }
      if (--suspendCount_ == 0) scheduleDrainLocked();
      return;
    }
  }
  activate();
}

void Connection::suspend() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++suspendCount_;
}

void Connection::cancel() {
  Deferred later;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (cancelled_) return;
    cancelled_ = true;
    if (!invalid_) {
      // Messages not yet handled are dropped; the final error is the next
      // and last event.
      later.dropped.swap(inbound_);
      becomeInvalidLocked("the connection was cancelled", later);
    }
    scheduleDrainLocked();
  }
  later.run();
}

void Connection::terminationImminent() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (invalid_) return;
  inbound_.push_back(Event{ValueRef(DWQ_ERROR_TERMINATION_IMMINENT), false});
  scheduleDrainLocked();
}

void Connection::becomeInvalidLocked(const std::string& reason, Deferred& later) {
  if (invalid_) return;
  invalid_ = true;
  invalidationReason_ = reason;
  if (!identity_.known && channel_) identity_ = channel_->identity();
  for (auto& [id, entry] : pending_) later.failed.emplace_back(std::move(entry), DWQ_ERROR_CONNECTION_INVALID);
  pending_.clear();
  for (auto& u : unsent_)
    if (u.reply) later.failed.emplace_back(std::move(*u.reply), DWQ_ERROR_CONNECTION_INVALID);
  unsent_.clear();
  later.channel = std::move(channel_);
  later.channelReason = reason;
  later.listener = std::move(listener_);
  if (folderFD_ >= 0 && !socketFile_.empty()) {
    later.unlinkFolder = folderFD_;
    later.unlinkFile = socketFile_;
  }
  for (int* fd : {&lockFD_, &folderFD_, &endpointFD_, &rendezvousFD_})
    if (*fd >= 0) later.descriptors.push_back(std::exchange(*fd, -1));
  inbound_.push_back(Event{ValueRef(DWQ_ERROR_CONNECTION_INVALID), true});
  scheduleDrainLocked();
  Registry& r = registry();
  std::lock_guard<std::mutex> registered(r.mutex);
  auto it = r.live.find(this);
  if (it != r.live.end()) {
    later.registryReference = std::move(it->second);
    r.live.erase(it);
  }
}

bool Connection::startLocked(std::string& why) {
  switch (role_) {
    case Role::NamedClient: return connectNamedLocked(why);
    case Role::NamedListener: return startNamedListenerLocked(why);
    case Role::AnonymousListener: return startAnonymousListenerLocked(why);
    case Role::EndpointClient: return connectEndpointLocked(why);
    case Role::ListenerPeer:
      if (!channel_) {
        why = "no socket";
        return false;
      }
      channel_->start(this);
      return true;
  }
  return false;
}

bool Connection::connectNamedLocked(std::string& why) {
  std::string file = serviceFileName(name_);
  if (file.empty()) {
    why = "\"" + name_ + "\" cannot be a service name";
    return false;
  }
  ServiceLocation location = (flags_ & DWQ_CONNECTION_MACH_SERVICE_PRIVILEGED)
                                 ? systemServiceLocation()
                                 : userServiceLocation(targetUID_ ? *targetUID_ : ::geteuid());
  std::string folderError;
  int folder = openServiceFolder(location, false, &folderError);
  if (folder < 0) {
    why = "the service " + name_ + " cannot be reached: " + folderError;
    return false;
  }
  sockaddr_un address;
  socklen_t length;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool ok = fd >= 0 && serviceAddress(folder, file, address, length);
  while (ok && ::connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    if (errno == EINTR) continue;
    ok = false;
  }
  int error = errno;
  ::close(folder);
  if (!ok || !setNonBlocking(fd)) {
    if (fd >= 0) ::close(fd);
    why = "the service " + name_ + " cannot be reached: " + std::strerror(error);
    return false;
  }
  auto channel = std::make_shared<Channel>(fd, false);
  channel->setIdentity(socketPeerIdentity(fd));
  identity_ = channel->identity();
  channel_ = channel;
  channel->start(this);
  return true;
}

bool Connection::connectEndpointLocked(std::string& why) {
  int rendezvous = std::exchange(endpointFD_, -1);
  if (rendezvous < 0 || !socketOfType(rendezvous, SOCK_SEQPACKET)) {
    if (rendezvous >= 0) ::close(rendezvous);
    why = "the endpoint is not a listener's";
    return false;
  }
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    ::close(rendezvous);
    why = std::string("cannot make a socket pair: ") + std::strerror(errno);
    return false;
  }
  // The kernel then attaches the listener's credentials to its hello.
  int on = 1;
  ::setsockopt(pair[0], SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
  char byte = 0;
  iovec iov{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &pair[1], sizeof(int));
  // The rendezvous is shared with the listener's other clients: wait a
  // little for room rather than changing its flags.
  bool sent = false;
  for (int attempt = 0; attempt < 50 && !sent; ++attempt) {
    if (::sendmsg(rendezvous, &msg, MSG_DONTWAIT | MSG_NOSIGNAL) == 1) {
      sent = true;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      pollfd p{rendezvous, POLLOUT, 0};
      ::poll(&p, 1, 100);
    } else {
      break;
    }
  }
  int error = errno;
  ::close(pair[1]);
  ::close(rendezvous);
  if (!sent || !setNonBlocking(pair[0])) {
    ::close(pair[0]);
    why = std::string("the listener cannot be reached: ") + std::strerror(error);
    return false;
  }
  channel_ = std::make_shared<Channel>(pair[0], true);
  channel_->start(this);
  return true;
}

bool Connection::startNamedListenerLocked(std::string& why) {
  std::string file = serviceFileName(name_);
  if (file.empty()) {
    why = "\"" + name_ + "\" cannot be a service name";
    return false;
  }
  ServiceLocation location =
      (flags_ & DWQ_CONNECTION_MACH_SERVICE_PRIVILEGED) ? systemServiceLocation() : userServiceLocation(::geteuid());
  int folder = openServiceFolder(location, true, &why);
  if (folder < 0) return false;
  int lock = ::openat(folder, lockFileName(file).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock < 0 || ::flock(lock, LOCK_EX | LOCK_NB) != 0) {
    why = errno == EWOULDBLOCK ? "another process listens on " + name_
                               : "cannot lock " + name_ + ": " + std::strerror(errno);
    if (lock >= 0) ::close(lock);
    ::close(folder);
    return false;
  }
  // We hold the name: a socket file left behind by an earlier listener goes.
  ::unlinkat(folder, file.c_str(), 0);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_un address;
  socklen_t length;
  bool ok = fd >= 0 && serviceAddress(folder, file, address, length) &&
            ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 && ::listen(fd, SOMAXCONN) == 0;
  // Every user may connect to the system's services; who may do what is
  // the service's to decide from the peer's identity.
  if (ok && location.system) ok = ::fchmodat(folder, file.c_str(), 0666, 0) == 0;
  if (!ok) {
    why = "cannot listen on " + name_ + ": " + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    ::unlinkat(folder, file.c_str(), 0);
    ::close(lock);
    ::close(folder);
    return false;
  }
  folderFD_ = folder;
  lockFD_ = lock;
  socketFile_ = file;
  listener_ = std::make_shared<ListenerSource>(fd, false, this);
  IOLoop::shared().watch(listener_);
  return true;
}

bool Connection::startAnonymousListenerLocked(std::string& why) {
  if (rendezvousFD_ < 0) {
    why = "no rendezvous socket";
    return false;
  }
  listener_ = std::make_shared<ListenerSource>(std::exchange(rendezvousFD_, -1), true, this);
  IOLoop::shared().watch(listener_);
  return true;
}

// ---- Sending --------------------------------------------------------------------

void Connection::send(dwq_object_t message, std::optional<PendingReply> reply) {
  auto failNow = [&](const std::string& why) {
    QB_LOG_FAULT(log(), "message on %{public}s not sent: %{public}s", name_.c_str(), why.c_str());
    if (reply) {
      ValueRef error = adoptValue(makeError("The message could not be sent: " + why));
      reply->complete(error.get());
    }
  };
  if (reply && !reply->sync && !reply->queue) {
    std::lock_guard<std::mutex> lock(mutex_);
    reply->queue = target_;
  }
  if (!message || message->kind() != Kind::Dictionary) {
    failNow("a message must be a dictionary");
    return;
  }
  auto* dictionary = static_cast<Dictionary*>(message);
  uint32_t flags = 0;
  uint64_t id = 0;
  if (dictionary->messageFlags() & kMessageIsReply) {
    if (reply) {
      failNow("a reply cannot wait for a reply");
      return;
    }
    flags = wire::kFrameIsReply;
    id = dictionary->messageID();
  } else if (reply) {
    flags = wire::kFrameWantsReply;
    id = nextID_.fetch_add(1, std::memory_order_relaxed);
  }
  wire::EncodedFrame frame;
  std::string why;
  if (!wire::encodeFrame(dictionary, flags, id, frame, &why)) {
    failNow(why);
    return;
  }
  std::vector<std::pair<PendingReply, Value*>> failed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!activated_ && !invalid_) {
      unsent_.push_back(Unsent{std::move(frame), id, std::move(reply)});
      return;
    }
    sendLocked(std::move(frame), id, reply, failed);
  }
  completeAll(failed);
}

void Connection::sendLocked(wire::EncodedFrame&& frame, uint64_t id, std::optional<PendingReply>& reply,
                            std::vector<std::pair<PendingReply, Value*>>& failed) {
  if (invalid_) {
    if (reply) failed.emplace_back(std::move(*reply), DWQ_ERROR_CONNECTION_INVALID);
    return;
  }
  if (!channel_ && role_ == Role::NamedClient) {
    // After an interruption the next message connects again.
    std::string why;
    if (!connectNamedLocked(why)) {
      QB_LOG_INFO(log(), "%{public}s", why.c_str());
      if (reply) failed.emplace_back(std::move(*reply), DWQ_ERROR_CONNECTION_INTERRUPTED);
      return;
    }
  }
  if (!channel_) {
    QB_LOG_FAULT(log(), "%{public}s: a listener has no peer to send to", name_.c_str());
    if (reply) failed.emplace_back(std::move(*reply), DWQ_ERROR_CONNECTION_INVALID);
    return;
  }
  if (reply) {
    reply->channel = channel_.get();
    pending_.emplace(id, std::move(*reply));
    reply.reset();
  }
  channel_->send(std::move(frame));
}

// ---- Receiving ------------------------------------------------------------------

void Connection::channelFrame(Channel& channel, wire::FrameAssembler::Frame& frame) {
  auto* body = static_cast<Dictionary*>(frame.body.get());
  if (frame.header.flags & wire::kFrameIsReply) {
    std::optional<PendingReply> entry;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = pending_.find(frame.header.id);
      if (it != pending_.end() && it->second.channel == &channel) {
        entry.emplace(std::move(it->second));
        pending_.erase(it);
      }
    }
    if (!entry) {
      QB_LOG_DEBUG(log(), "%{public}s: dropped a reply that nobody waits for", name_.c_str());
      return;
    }
    body->setOrigin(this, frame.header.id, kMessageNone);
    entry->complete(body);
    return;
  }
  bool wantsReply = frame.header.flags & wire::kFrameWantsReply;
  body->setOrigin(this, frame.header.id, wantsReply ? kMessageWantsReply : kMessageNone);
  std::lock_guard<std::mutex> lock(mutex_);
  if (invalid_) return;
  inbound_.push_back(Event{std::move(frame.body), false});
  scheduleDrainLocked();
}

void Connection::channelClosed(Channel& channel, const std::string& reason, bool malformed) {
  Deferred later;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (channel_.get() != &channel) return;
    if (role_ == Role::NamedClient && !malformed && !invalid_) {
      // The service went away; pending replies learn it, and the next
      // message connects again.
      channel_.reset();
      for (auto it = pending_.begin(); it != pending_.end();) {
        if (it->second.channel == &channel) {
          later.failed.emplace_back(std::move(it->second), DWQ_ERROR_CONNECTION_INTERRUPTED);
          it = pending_.erase(it);
        } else {
          ++it;
        }
      }
      inbound_.push_back(Event{ValueRef(DWQ_ERROR_CONNECTION_INTERRUPTED), false});
      scheduleDrainLocked();
    } else {
      becomeInvalidLocked(malformed ? "the peer sent a malformed message: " + reason : reason, later);
    }
  }
  later.run();
}

void Connection::peerArrived(int fd, bool fromEndpoint) {
  auto channel = std::make_shared<Channel>(fd, false);
  channel->setIdentity(socketPeerIdentity(fd));
  if (fromEndpoint) {
    wire::EncodedFrame hello;
    wire::encodeFrame(nullptr, wire::kFrameHello, 0, hello, nullptr);
    channel->send(std::move(hello));
  }
  dispatch::Queue target;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    target = target_;
  }
  auto* peer = new Connection(Role::ListenerPeer, name_, 0, target);
  ValueRef reference = adoptValue(peer);
  peer->adoptPeerChannel(std::move(channel));
  std::lock_guard<std::mutex> lock(mutex_);
  if (invalid_) return;
  inbound_.push_back(Event{std::move(reference), false});
  scheduleDrainLocked();
}

void Connection::listenerFailed(const std::string& reason) {
  Deferred later;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    becomeInvalidLocked(reason, later);
  }
  later.run();
}

void Connection::scheduleDrainLocked() {
  if (drainScheduled_ || inbound_.empty()) return;
  if (suspendCount_ > 0 && !cancelled_) return;
  drainScheduled_ = true;
  queue_.async([self = ValueRef(this)] { static_cast<Connection*>(self.get())->drain(); });
}

void Connection::drain() {
  constexpr int kBatch = 64;  // then the queue's other work gets a turn
  for (int i = 0; i < kBatch; ++i) {
    Event event;
    std::shared_ptr<dwq_handler_t> handler;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (inbound_.empty() || (suspendCount_ > 0 && !cancelled_)) {
        drainScheduled_ = false;
        return;
      }
      event = std::move(inbound_.front());
      inbound_.pop_front();
      handler = handler_;
      // The last event: the handler (and whatever it holds) goes with it.
      if (event.final) handler_.reset();
    }
    if (handler && *handler) (*handler)(event.value.get());
  }
  queue_.async([self = ValueRef(this)] { static_cast<Connection*>(self.get())->drain(); });
}

void Connection::describe(std::string& out, unsigned) const {
  std::lock_guard<std::mutex> lock(mutex_);
  out += "<connection: ";
  if (!name_.empty()) {
    appendQuoted(out, name_);
    out += ' ';
  }
  out += roleName(role_);
  out += invalid_ ? ", invalid" : activated_ ? ", active" : ", inactive";
  if (identity_.known) {
    out += ", pid ";
    out += std::to_string(identity_.pid);
    out += ", euid ";
    out += std::to_string(identity_.euid);
  }
  out += '>';
}

}  // namespace dwq

// ---- C interface ----------------------------------------------------------------

using namespace dwq;

namespace {
Connection* connectionOf(dwq_object_t object) { return valueAs<Connection>(object); }

constexpr int kSyncSpinMicroseconds = 50;
}  // namespace

dwq_connection_t dwq_connection_create(const char* name, dispatch::Queue queue) {
  if (name) return dwq_connection_create_mach_service(name, std::move(queue), 0);
  auto* listener = new Connection(Connection::Role::AnonymousListener, "", 0, std::move(queue));
  int pair[2];
  // Records keep one request apart from the next; the listener reads one
  // end and endpoints carry the other.
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) == 0) listener->setRendezvous(pair[0], pair[1]);
  return listener;
}

dwq_connection_t dwq_connection_create_mach_service(const char* name, dispatch::Queue queue, uint64_t flags) {
  if (!name) return nullptr;
  auto role = (flags & DWQ_CONNECTION_MACH_SERVICE_LISTENER) ? Connection::Role::NamedListener
                                                             : Connection::Role::NamedClient;
  return new Connection(role, name, flags, std::move(queue));
}

dwq_connection_t dwq_connection_create_from_endpoint(dwq_endpoint_t endpoint) {
  auto* e = valueAs<Endpoint>(endpoint);
  if (!e) return nullptr;
  auto* connection = new Connection(Connection::Role::EndpointClient, "", 0, dispatch::Queue());
  connection->setEndpointDescriptor(duplicateDescriptor(e->fd()));
  return connection;
}

dwq_endpoint_t dwq_endpoint_create(dwq_connection_t listener) {
  auto* c = connectionOf(listener);
  int fd = c ? c->endpointDescriptor() : -1;
  return fd < 0 ? nullptr : new Endpoint(fd);
}

void dwq_connection_set_target_queue(dwq_connection_t connection, dispatch::Queue queue) {
  if (auto* c = connectionOf(connection)) c->setTargetQueue(std::move(queue));
}

void dwq_connection_set_target_uid(dwq_connection_t connection, uid_t uid) {
  if (auto* c = connectionOf(connection)) c->setTargetUID(uid);
}

void dwq_connection_set_event_handler(dwq_connection_t connection, dwq_handler_t handler) {
  if (auto* c = connectionOf(connection)) c->setEventHandler(std::move(handler));
}

void dwq_connection_activate(dwq_connection_t connection) {
  if (auto* c = connectionOf(connection)) c->activate();
}

void dwq_connection_resume(dwq_connection_t connection) {
  if (auto* c = connectionOf(connection)) c->resume();
}

void dwq_connection_suspend(dwq_connection_t connection) {
  if (auto* c = connectionOf(connection)) c->suspend();
}

void dwq_connection_cancel(dwq_connection_t connection) {
  if (auto* c = connectionOf(connection)) c->cancel();
}

void dwq_connection_send_message(dwq_connection_t connection, dwq_object_t message) {
  if (auto* c = connectionOf(connection)) c->send(message, std::nullopt);
}

void dwq_connection_send_message_with_reply(dwq_connection_t connection, dwq_object_t message,
                                            dispatch::Queue replyQueue, dwq_reply_handler_t handler) {
  PendingReply entry;
  entry.handler = std::move(handler);
  entry.queue = std::move(replyQueue);
  auto* c = connectionOf(connection);
  if (!c) {
    entry.complete(DWQ_ERROR_CONNECTION_INVALID);
    return;
  }
  c->send(message, std::move(entry));
}

namespace {

// Sends `message` and waits for its reply, at most until `deadline` when one
// is given; null when it runs out.
dwq_object_t sendAndWait(dwq_connection_t connection, dwq_object_t message,
                         std::optional<std::chrono::steady_clock::time_point> deadline) {
  auto* c = connectionOf(connection);
  if (!c) return DWQ_ERROR_CONNECTION_INVALID;
  auto slot = std::make_shared<SyncReply>();
  PendingReply entry;
  entry.sync = slot;
  c->send(message, std::move(entry));
  // A reply from a process on this machine usually comes within tens of
  // microseconds; looking for it a little while before sleeping saves the
  // wake-up, which costs about as much again.
  auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(kSyncSpinMicroseconds);
  bool done = slot->done.try_acquire();
  for (unsigned i = 1; !done; ++i) {
    if ((i & 63) == 0 && std::chrono::steady_clock::now() >= until) {
      if (!deadline) {
        slot->done.acquire();
      } else if (!slot->done.try_acquire_until(*deadline)) {
        return nullptr;  // a later reply is released with the slot
      }
      break;
    }
    done = slot->done.try_acquire();
  }
  return slot->result.leak();
}

}  // namespace

dwq_object_t dwq_connection_send_message_with_reply_sync(dwq_connection_t connection, dwq_object_t message) {
  return sendAndWait(connection, message, std::nullopt);
}

dwq_object_t dwq_connection_send_message_with_reply_sync_within(dwq_connection_t connection, dwq_object_t message,
                                                                 uint64_t nanoseconds) {
  return sendAndWait(connection, message,
                     std::chrono::steady_clock::now() + std::chrono::nanoseconds(int64_t(std::min<uint64_t>(nanoseconds, INT64_MAX))));
}

dwq_object_t dwq_dictionary_create_reply(dwq_object_t original) {
  if (!original || original->kind() != Kind::Dictionary) return nullptr;
  auto* request = static_cast<Dictionary*>(original);
  if (!(request->messageFlags() & kMessageWantsReply) || !request->remote()) return nullptr;
  auto* reply = new Dictionary();
  reply->setOrigin(request->remote(), request->messageID(), kMessageIsReply);
  return reply;
}

dwq_connection_t dwq_dictionary_get_remote_connection(dwq_object_t message) {
  auto* d = valueAs<Dictionary>(message);
  return d ? d->remote() : nullptr;
}

pid_t dwq_connection_get_pid(dwq_connection_t connection) {
  auto* c = connectionOf(connection);
  return c ? c->identity().pid : 0;
}

uid_t dwq_connection_get_euid(dwq_connection_t connection) {
  auto* c = connectionOf(connection);
  return c ? c->identity().euid : 0;
}

gid_t dwq_connection_get_egid(dwq_connection_t connection) {
  auto* c = connectionOf(connection);
  return c ? c->identity().egid : 0;
}

uint32_t dwq_connection_get_asid(dwq_connection_t connection) {
  auto* c = connectionOf(connection);
  return c ? audit_token_to_asid(c->identity().token) : 0;
}

void dwq_connection_get_audit_token(dwq_connection_t connection, audit_token_t* token) {
  if (!token) return;
  auto* c = connectionOf(connection);
  *token = c ? c->identity().token : audit_token_t{};
}

const char* dwq_connection_get_name(dwq_connection_t connection) {
  auto* c = connectionOf(connection);
  return c && !c->name().empty() ? c->name().c_str() : nullptr;
}

char* dwq_connection_copy_invalidation_reason(dwq_connection_t connection) {
  auto* c = connectionOf(connection);
  if (!c) return nullptr;
  std::string reason = c->invalidationReason();
  return reason.empty() ? nullptr : strdup(reason.c_str());
}

void dwq_connection_set_context(dwq_connection_t connection, void* context) {
  if (auto* c = connectionOf(connection)) c->setContext(context);
}

void* dwq_connection_get_context(dwq_connection_t connection) {
  auto* c = connectionOf(connection);
  return c ? c->context() : nullptr;
}

void dwq_connection_set_finalizer_f(dwq_connection_t connection, dwq_finalizer_t finalizer) {
  if (auto* c = connectionOf(connection)) c->setFinalizer(finalizer);
}

void dwq_set_termination_imminent(void) {
  std::vector<ValueRef> live;
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (r.terminationImminent) return;
    r.terminationImminent = true;
    for (auto& [connection, reference] : r.live) live.push_back(reference);
  }
  for (auto& c : live) static_cast<Connection*>(c.get())->terminationImminent();
}
