// Connections: life cycle, connecting to named services and to anonymous
// listeners' endpoints, messages and replies, and the registry of the
// connections that are live.
#include "Connection.h"

#include "DWQ/DWQErrors.h"
#include "DWQ/DWQLimits.h"
#include "DWQ/DWQServiceFolder.h"
#include "Listener.h"
#include "Logging.h"
#include "UnixSocket.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace dwq {

namespace {

// Every activated connection that is not yet invalid, kept alive here.
struct Registry {
  std::mutex mutex;  // taken after a connection's lock, never before one
  std::unordered_map<Connection*, ValueRef> live;
  // Once set this stays true, so a connection activated later learns of the termination as it
  // registers.
  bool terminationImminent = false;
};

Registry& registry() {
  // Allocated once and not freed, so threads still running at process exit can go on using the
  // registry while static objects are destroyed.
  static Registry* const r = new Registry();
  return *r;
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

// What must happen after a connection's lock is released: error replies,
// closes, and releases that may run destructors.
struct Connection::Deferred {
  // Each waiting reply is paired with the error it will get. The error is a plain pointer without
  // a reference, which suffices because the DWQ_ERROR constants are what is put here.
  std::vector<std::pair<PendingReply, Value*>> failed;
  std::shared_ptr<Channel> channel;
  std::string channelReason;
  std::shared_ptr<ListenerSource> listener;
  // This descriptor is also listed in `descriptors`, whose loop closes it, so the unlink has to
  // come before that loop.
  int unlinkFolder = -1;
  std::string unlinkFile;
  std::vector<int> descriptors;
  std::deque<Event> dropped;
  ValueRef registryReference;

  // Call this with the connection's lock released. Closing a channel on the loop thread can run
  // channelClosed before close() returns, and that takes the same lock.
  void run() {
    Connection::completeAll(failed);
    if (channel) channel->close(channelReason);
    if (listener) IOLoop::shared().close(listener);
    // The socket file goes before the lock, so it is never a newer
    // listener's that is removed.
    if (unlinkFolder >= 0 && !unlinkFile.empty()) ::unlinkat(unlinkFolder, unlinkFile.c_str(), 0);
    for (int fd : descriptors) ::close(fd);
    // A listener's peers that were never handled close, so that their
    // clients hear that nobody will answer.
    for (Event& event : dropped)
      if (auto* peer = valueAs<Connection>(event.value.get())) peer->cancelFor(kListenerGone);
    dropped.clear();
    // This goes last because it may be the final reference to the connection, whose destructor
    // then runs here. Callers therefore touch no member after run().
    registryReference.reset();
  }
};

// A blocked sender gets the reply handed over directly; otherwise the handler runs asynchronously
// on its queue. Neither way passes through inbound_, so suspending the connection does not hold
// replies back.
void PendingReply::complete(dwq_object_t reply) {
  if (sync) {
    sync->deliver(ValueRef(reply));
    return;
  }
  if (!handler) return;
  dispatch::Queue q = queue ? queue : dispatch::globalQueue(dispatch::QoS::Default);
  // The block holds its own reference to the reply, so the caller may drop its reference as soon
  // as this returns.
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
  // The block captures the finalizer and the context by value, since the connection no longer
  // exists when it runs. Going through queue_ puts it behind the work already queued there.
  if (finalizer_) queue_.async([f = finalizer_, c = context_] { f(c); });
}

// Has an effect before activation and none after it: replacing queue_ while events are being
// drained could let events on the new queue overtake those on the old one.
void Connection::setTargetQueue(dispatch::Queue queue) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (activated_) return;
  target_ = queue ? std::move(queue) : dispatch::globalQueue(dispatch::QoS::Default);
  std::string label = "com.orvane.dwq." + (name_.empty() ? std::string(roleName(role_)) : name_);
  // Events go through a serial queue of the connection's own, so handler calls stay in order and
  // do not overlap even when the target queue is concurrent.
  queue_ = dispatch::Queue::serial(label.c_str(), dispatch::QoS::Unspecified, target_);
}

void Connection::setTargetUID(uid_t uid) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Fixed at activation, because connectNamedLocked reads it again on each reconnection and must
  // look in the same user's folder.
  if (!activated_) targetUID_ = uid;
}

void Connection::setEventHandler(dwq_handler_t handler) {
  auto shared = std::make_shared<dwq_handler_t>(std::move(handler));
  std::lock_guard<std::mutex> lock(mutex_);
  // Invalid with nothing left in inbound_ means the final event has been taken, so a new handler
  // would not be called. Storing it would only keep alive what it captured, possibly this
  // connection itself.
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

// Takes ownership of both descriptors without locking, so it must be called before another thread
// can reach the connection. A listener keeps the connect end to hand out duplicates; an endpoint
// client uses it up when it connects.
void Connection::setRendezvous(int readEnd, int connectEnd) noexcept {
  rendezvousFD_ = readEnd;
  endpointFD_ = connectEnd;
}

// The channel is not started here: startLocked does that for a listener's peer unless it has been
// started already. The identity copied may still be unknown, in which case channelIdentified fills
// it in after the hello.
void Connection::adoptPeerChannel(std::shared_ptr<Channel> channel) {
  std::lock_guard<std::mutex> lock(mutex_);
  identity_ = channel->identity();
  channel_ = std::move(channel);
}

int Connection::endpointDescriptor() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (role_ != Role::AnonymousListener || invalid_ || endpointFD_ < 0) return -1;
  // The caller owns the duplicate. The original stays with the listener, which closes it on
  // becoming invalid.
  return duplicateDescriptor(endpointFD_);
}

PeerIdentity Connection::identity() {
  std::lock_guard<std::mutex> lock(mutex_);
  // A named or endpoint client learns its peer from the service's hello.
  if (!identity_.known && channel_) identity_ = channel_->identity();
  return identity_;
}

// Works on a copy of the identity so that the lock is not held while the signature is bound. Two
// threads may both do the work; the first result stored is kept.
void Connection::bindPeerSignature() {
  PeerIdentity peer = identity();
  if (!peer.executable.bound || peer.executable.signatureBound) return;
  sys::bindSignature(peer.token, peer.executable);
  std::lock_guard<std::mutex> lock(mutex_);
  // A client may have reconnected in the meantime to a service running another program. Comparing
  // the file keeps the old program's signature from being attached to the new identity.
  if (!identity_.executable.signatureBound && identity_.executable.file == peer.executable.file)
    identity_.executable = peer.executable;
}

std::shared_ptr<const VerifiedPeerGrade> Connection::verifiedGrade() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return verifiedGrade_;
}

void Connection::keepVerifiedGrade(std::shared_ptr<const VerifiedPeerGrade> grade) {
  std::lock_guard<std::mutex> lock(mutex_);
  verifiedGrade_ = std::move(grade);
}

Connection::BoundValue Connection::boundValue() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return boundValue_;
}

void Connection::keepBoundValue(BoundValue value) {
  std::lock_guard<std::mutex> lock(mutex_);
  boundValue_ = std::move(value);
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
        // A listener that cannot start is its owner's to report (a daemon
        // says why it cannot serve, and ends).
        QB_LOG_WITH_LEVEL(log(), role_ == Role::NamedListener ? Log::Level::Info : Log::Level::Default,
                          "connection %{public}s is invalid: %{public}s", name_.c_str(), why.c_str());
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

// On a connection not yet activated this activates it; afterwards it undoes one suspend().
// activate() is called outside the block because it takes mutex_ itself.
void Connection::resume() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (activated_) {
      if (suspendCount_ == 0) {
        std::fprintf(stderr, "dwq: connection %s resumed more often than suspended\n", name_.c_str());
        std::abort();
      }
      // Events that arrived during the suspension scheduled no drain, so the last resume must do
      // it.
      if (--suspendCount_ == 0) scheduleDrainLocked();
      return;
    }
  }
  activate();
}

// A handler that is already running finishes; drain() looks at the count again before it takes the
// next event.
void Connection::suspend() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++suspendCount_;
}

void Connection::cancel() { cancelFor("the connection was cancelled"); }

void Connection::cancelFor(const std::string& reason) {
  Deferred later;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (cancelled_) return;
    // Set even when the connection is already invalid, because it overrides suspension: the final
    // error is then delivered although the connection is suspended or was not activated.
    cancelled_ = true;
    if (!invalid_) {
      // Messages not yet handled are dropped; the final error is the next
      // and last event.
      later.dropped.swap(inbound_);
      becomeInvalidLocked(reason, later);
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

// Takes everything out of the connection under the lock and leaves the closing and releasing to
// `later`. Messages already in inbound_ stay ahead of the final error; cancelFor empties the list
// first when they are to be dropped.
void Connection::becomeInvalidLocked(const std::string& reason, Deferred& later) {
  if (invalid_) return;
  invalid_ = true;
  invalidationReason_ = reason;
  // The channel is about to leave, so its peer is copied now and identity() can still answer
  // afterwards.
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
  // The members become -1 as their descriptors move out. Otherwise the destructor would close the
  // same numbers again, which may by then belong to other files.
  for (int* fd : {&lockFD_, &folderFD_, &endpointFD_, &rendezvousFD_})
    if (*fd >= 0) later.descriptors.push_back(std::exchange(*fd, -1));
  inbound_.push_back(Event{ValueRef(DWQ_ERROR_CONNECTION_INVALID), true});
  scheduleDrainLocked();
  Registry& r = registry();
  std::lock_guard<std::mutex> registered(r.mutex);
  auto it = r.live.find(this);
  if (it != r.live.end()) {
    // The reference is moved out rather than dropped: releasing the last one here would destroy
    // the connection while its own mutex is locked.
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
      // start() retains the delegate on each call, while the close releases it once, so a channel
      // must not be started twice.
      if (!std::exchange(channelStarted_, true)) channel_->start(this);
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
  // Passing credentials from the start, so that the service's first bytes
  // name their writer too.
  bool ok = fd >= 0 && setPassCredentials(fd) && serviceAddress(folder, file, address, length);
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
  // The socket's own peer credentials name whoever called listen() last: a
  // client that connected while the service manager still held a handed-over
  // socket would take the manager for the service. The service's first bytes
  // are a hello instead, and its writer, as the kernel names it, is the peer
  // (channelIdentified); the requests go out at once all the same. The
  // hello's writer must run as the folder's owner; its token and program are
  // read only when something asks for them.
  auto channel = std::make_shared<Channel>(
      fd, Channel::Options{.awaitHello = true, .peerUser = location.owner, .bindLater = true});
  const std::optional<ucred> maker = socketPeerCredentials(fd);
  channel->chargeTo(maker ? maker->uid : location.owner);
  channel_ = channel;
  channel->start(this);
  return true;
}

bool Connection::connectEndpointLocked(std::string& why) {
  // The endpoint is used up whether or not this succeeds, so an endpoint client connects once.
  // When its channel closes it becomes invalid instead of reconnecting.
  int rendezvous = std::exchange(endpointFD_, -1);
  if (rendezvous < 0 || !isUnixSocketOfType(rendezvous, SOCK_SEQPACKET)) {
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
  // Both ends pass credentials before either is written to, so that the
  // kernel names the writer of everything either side reads.
  if (!setPassCredentials(pair[0]) || !setPassCredentials(pair[1])) {
    ::close(rendezvous);
    ::close(pair[0]);
    ::close(pair[1]);
    why = std::string("cannot pass credentials: ") + std::strerror(errno);
    return false;
  }
  char byte = 0;
  const iovec iov{&byte, 1};
  const int passed[] = {pair[1]};
  // The rendezvous is shared with the listener's other clients: wait a
  // little for room rather than changing its flags.
  bool sent = false;
  // Each wait for room lasts at most 100 ms, so 50 attempts give up after about 5 seconds. Errors
  // other than a full or interrupted send end the loop at once.
  for (int attempt = 0; attempt < 50 && !sent; ++attempt) {
    if (sendWithDescriptors(rendezvous, std::span(&iov, 1), passed, MSG_DONTWAIT | MSG_NOSIGNAL) == 1) {
      sent = true;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      pollfd p{rendezvous, POLLOUT, 0};
      ::poll(&p, 1, 100);
    } else {
      break;
    }
  }
  // Saved before the closes below can change it. This side's copy of pair[1] has to be closed:
  // while it stayed open, the end of the listener's side would not show up as a hang-up on
  // pair[0].
  int error = errno;
  ::close(pair[1]);
  ::close(rendezvous);
  if (!sent || !setNonBlocking(pair[0])) {
    ::close(pair[0]);
    why = std::string("the listener cannot be reached: ") + std::strerror(error);
    return false;
  }
  channel_ = std::make_shared<Channel>(pair[0], Channel::Options{.awaitHello = true});
  // Each side says hello first: the other knows it from that hello's
  // credentials.
  channel_->sayHello();
  channel_->start(this);
  return true;
}

// ---- Sending --------------------------------------------------------------------

void Connection::send(dwq_object_t message, std::optional<PendingReply> reply, std::optional<uint64_t> onlyAtInterruption) {
  // Completes the reply directly, so it is called at points where mutex_ is not held.
  auto failNow = [&](const std::string& why) {
    QB_LOG_FAULT(log(), "message on %{public}s not sent: %{public}s", name_.c_str(), why.c_str());
    if (reply) {
      ValueRef error = adoptValue(makeError("The message could not be sent: " + why));
      reply->complete(error.get());
    }
  };
  if (reply && !reply->sync && !reply->queue) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Without a queue of its own, a reply handler runs on the target queue and not on the
    // connection's serial queue, so it may overlap with the event handler if the target is
    // concurrent.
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
    // A reply carries the ID of the request it answers, which is how the other side finds who
    // waits for it. A message that wants no reply and is none keeps ID 0.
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
    if (!activated_ && !invalid_ && (!onlyAtInterruption || *onlyAtInterruption == interruptions_.load())) {
      // Nothing was connected yet, so nothing was interrupted before it is.
      unsent_.push_back(Unsent{std::move(frame), id, std::move(reply)});
      return;
    }
    sendLocked(std::move(frame), id, reply, failed, onlyAtInterruption);
  }
  completeAll(failed);
}

void Connection::sendLocked(wire::EncodedFrame&& frame, uint64_t id, std::optional<PendingReply>& reply,
                            std::vector<std::pair<PendingReply, Value*>>& failed,
                            std::optional<uint64_t> onlyAtInterruption) {
  if (invalid_) {
    if (reply) failed.emplace_back(std::move(*reply), DWQ_ERROR_CONNECTION_INVALID);
    return;
  }
  // The count moves under mutex_ as the channel is dropped, so a message
  // that passes here goes out through the channel it was meant for, or
  // connects again only when it was meant for the next instance.
  if (onlyAtInterruption && *onlyAtInterruption != interruptions_.load(std::memory_order_relaxed)) {
    if (reply) failed.emplace_back(std::move(*reply), DWQ_ERROR_CONNECTION_INTERRUPTED);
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
    // Entered before the frame is written, so that a quick reply finds its entry. The result of
    // send() can be ignored: if the channel is closing, its channelClosed still has to take
    // mutex_, and it then fails this entry.
    pending_.emplace(id, std::move(*reply));
    reply.reset();
  }
  channel_->send(std::move(frame));
}

Channel::WaitResult Connection::readReply(const SyncReply& reply,
                                         std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::shared_ptr<Channel> channel;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    channel = channel_;
  }
  if (!channel) return Channel::WaitResult::NotReading;
  return channel->readUntil(reply.done, deadline);
}

// ---- Receiving ------------------------------------------------------------------

void Connection::channelFrame(Channel& channel, wire::FrameAssembler::Frame& frame, FrameTicket ticket) {
  auto* body = static_cast<Dictionary*>(frame.body.get());
  if (frame.header.flags & wire::kFrameIsReply) {
    std::optional<PendingReply> entry;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = pending_.find(frame.header.id);
      // The channel must match as well as the ID, so a reply is accepted only from the connection
      // instance that was sent the request.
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
  // The ticket travels with the event, so the frame stays charged to the peer until the handler
  // has returned. For a reply it is released when this method returns.
  inbound_.push_back(Event{std::move(frame.body), false, std::move(ticket)});
  scheduleDrainLocked();
}

void Connection::channelIdentified(Channel& channel) {
  ValueRef listener;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (channel_.get() != &channel) return;
    // A named client reads its service's identity from the channel when it
    // is first asked for (identity()); the signature is bound before a
    // request that needs it (peerOf).
    if (role_ == Role::NamedClient) {
      identity_ = PeerIdentity{};  // a service connected again is another peer
      return;
    }
    identity_ = channel.identity();
    listener = std::move(pendingListener_);
  }
  if (!listener) return;
  if (!channel.countAmongUsersConnections()) {
    QB_LOG_ERROR(log(), "turned away a client of an anonymous listener: user %u has %zu connections already",
                 unsigned(identity_.euid), limits::kConnectionsPerUser);
    channel.close("too many connections of the peer's user");
    return;
  }
  static_cast<Connection*>(listener.get())->deliverPeer(ValueRef(this));
}

void Connection::channelClosed(Channel& channel, const std::string& reason, bool malformed) {
  Deferred later;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A channel that becomeInvalidLocked has already moved out also reports its close; by then
    // there is nothing left to do for it.
    if (channel_.get() != &channel) return;
    if (role_ == Role::NamedClient && !malformed && !invalid_) {
      // The service went away; pending replies learn it, and the next
      // message connects again. The count moves first, under the lock that
      // sending takes: a message sent only at the count it was prepared
      // under never reaches a new instance of the service.
      interruptions_.fetch_add(1, std::memory_order_acq_rel);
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

void Connection::listenerFailed(const std::string& reason) {
  Deferred later;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Unlike a cancellation this leaves inbound_ alone, so peers accepted before the failure still
    // reach the handler ahead of the final error.
    becomeInvalidLocked(reason, later);
  }
  later.run();
}

void Connection::scheduleDrainLocked() {
  if (drainScheduled_ || inbound_.empty()) return;
  if (suspendCount_ > 0 && !cancelled_) return;
  // The flag allows one drain at a time, and the block's reference keeps the connection alive
  // until it has run.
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
    // A new peer goes to the handler with its program bound (its executable
    // file, from when it was met); its signature is bound before the first
    // check that needs it (peerOf), not for peers that never ask for one.
    if (handler && *handler) (*handler)(event.value.get());
  }
  queue_.async([self = ValueRef(this)] { static_cast<Connection*>(self.get())->drain(); });
}

// An unnamed connection reads, for example, <connection: endpoint client, active, pid 42, euid
// 1000>; the last two parts appear once the peer is known.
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

void Connection::terminationImminentForAll() {
  std::vector<ValueRef> live;
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (r.terminationImminent) return;
    r.terminationImminent = true;
    // References are copied and used after the registry's lock is released, because
    // terminationImminent() takes a connection's lock, which must come before the registry's.
    for (auto& [connection, reference] : r.live) live.push_back(reference);
  }
  for (auto& c : live) static_cast<Connection*>(c.get())->terminationImminent();
}

}  // namespace dwq
