// One connected stream socket carrying DWQ frames, within the limits of
// DWQLimits.h.
#include "Channel.h"

#include "DWQ/DWQLimits.h"
#include "Dispatch/Queue.h"
#include "Dispatch/Time.h"
#include "Logging.h"
#include "System/VerifiedProcess.h"
#include "UnixSocket.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

namespace dwq {

namespace {

constexpr size_t kReadChunk = 64 * 1024;
constexpr int kReadRounds = 16;  // at most 1 MiB per wake-up, then others get a turn
constexpr int kMaxIOVecs = 32;
// How long a caller that reads for its reply sleeps in one wait at most: a
// close wakes it at once (closing() shuts the socket down), so this bounds
// only the wait of one that lost the race to a close and a reuse of the
// descriptor's number.
constexpr int kWaiterPollMilliseconds = 50;

// The peer of an anonymous connection: the writer of its first bytes, as
// the kernel attached them (process ID, real user and group), before its
// token is read.
PeerIdentity credentialsIdentity(const ucred& cred) {
  PeerIdentity id;
  id.known = true;
  id.pid = cred.pid;
  id.euid = cred.uid;
  id.egid = cred.gid;
  return id;
}

// The token read from /proc is kept only when it agrees with the kernel's
// credentials (id's, still as credentialsIdentity made them); the effective
// IDs are then its.
void addToken(PeerIdentity& id, const std::optional<audit_token_t>& token) {
  if (token && audit_token_to_ruid(*token) == id.euid && audit_token_to_rgid(*token) == id.egid) {
    id.token = *token;
    id.euid = audit_token_to_euid(*token);
    id.egid = audit_token_to_egid(*token);
    id.executable = sys::bindExecutable(*token);
  }
}

PeerIdentity identityFromCredentials(const ucred& cred) {
  PeerIdentity id = credentialsIdentity(cred);
  addToken(id, sys::auditTokenForPid(cred.pid));
  return id;
}

// Runs `check` on the loop thread after `delay` nanoseconds, if the channel
// is still open then.
void afterDelay(uint64_t delay, std::weak_ptr<Channel> channel, std::function<void(Channel&)> check) {
  auto onLoop = [channel = std::move(channel), check = std::move(check)] {
    IOLoop::shared().post([channel, check] {
      if (std::shared_ptr<Channel> c = channel.lock(); c && !c->closed()) check(*c);
    });
  };
  dispatch::globalQueue(dispatch::QoS::Utility).after(dispatch::time(dispatch::kTimeNow, int64_t(delay)), onLoop);
}

}  // namespace

std::optional<ucred> socketPeerCredentials(int fd) {
  ucred cred{};
  socklen_t length = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || length != sizeof cred) return std::nullopt;
  return cred;
}

PeerIdentity socketPeerIdentity(int fd) {
  PeerIdentity id;
  const std::optional<ucred> credentials = socketPeerCredentials(fd);
  if (!credentials) return id;
  const ucred& cred = *credentials;
  id.known = true;
  id.pid = cred.pid;
  id.euid = cred.uid;
  id.egid = cred.gid;
  if (auto token = sys::auditTokenForSocketPeer(fd)) {
    id.token = *token;
    id.executable = sys::bindExecutable(*token);
  }
  return id;
}

// ---- Tickets ------------------------------------------------------------------------

FrameTicket& FrameTicket::operator=(FrameTicket&& other) noexcept {
  if (this != &other) {
    release();
    channel_ = std::move(other.channel_);
    charged_ = other.charged_;
    allowanceBytes_ = other.allowanceBytes_;
  }
  return *this;
}

void FrameTicket::release() noexcept {
  if (std::shared_ptr<Channel> channel = std::move(channel_)) channel->releaseFrame(charged_, allowanceBytes_);
}

// ---- The channel ----------------------------------------------------------------------

Channel::Channel(int fd, Options options)
    : IOSource(fd),
      serving_(options.serving),
      awaitHello_(options.awaitHello),
      peerUser_(options.peerUser),
      bindLater_(options.bindLater) {
  // Everything that arrives then names its writer; setting it can fail only
  // for what is not a Unix socket, which the first read will show.
  (void)setPassCredentials(fd);
}

Channel::~Channel() {
  // A channel dropped without ever being closed (never started) still lets
  // go of what its peer was charged.
  if (!accountsClosed_) PeerAccounts::wake(PeerAccounts::shared().close(ledger_, Usage{}));
  if (helloPidfd_ >= 0) ::close(helloPidfd_);
}

std::weak_ptr<Channel> Channel::weakSelf() { return std::static_pointer_cast<Channel>(shared_from_this()); }

void Channel::start(ChannelDelegate* delegate) {
  bool closedFirst;
  {
    std::lock_guard<std::mutex> lock(closeMutex_);
    closedFirst = closingRan_;
    if (!closedFirst) delegate_ = delegate;
    delegate->retainDelegate();
  }
  if (closedFirst) {
    // Closed before it started (a hello that could not be written to a peer
    // already gone): the delegate hears it all the same, on the loop thread
    // as always, so that its connection ends instead of waiting for ever.
    std::shared_ptr<Channel> self = std::static_pointer_cast<Channel>(shared_from_this());
    IOLoop::shared().post([self, delegate] { self->tellClosed(delegate); });
    return;
  }
  IOLoop::shared().watch(std::static_pointer_cast<IOSource>(shared_from_this()));
  if (serving_ && awaitHello_) scheduleHelloCheck();
  // What was sent before the channel was watched (a hello) may wait for room.
  std::lock_guard<std::mutex> lock(writeMutex_);
  if (!queue_.empty() && !closed() && !wantWritable_) {
    wantWritable_ = true;
    updateInterestLocked();
  }
}

PeerIdentity Channel::identity() const {
  std::lock_guard<std::mutex> lock(identityMutex_);
  if (identityPending_) {
    // Read under the pidfd taken at the hello: nothing once that process
    // has exited, whatever runs under its process ID now.
    identityPending_ = false;
    addToken(identity_, sys::auditTokenForPidfd(identity_.pid, helloPidfd_));
    ::close(std::exchange(helloPidfd_, -1));
  }
  return identity_;
}

void Channel::setIdentity(const PeerIdentity& identity) {
  {
    std::lock_guard<std::mutex> lock(identityMutex_);
    identity_ = identity;
  }
  PeerAccounts::shared().setUser(ledger_, identity.euid);
}

void Channel::chargeTo(uid_t user) { PeerAccounts::shared().setUser(ledger_, user); }

void Channel::sayHello() {
  wire::EncodedFrame hello;
  if (wire::encodeFrame(nullptr, wire::kFrameHello, 0, hello, nullptr)) send(std::move(hello));
}

bool Channel::checkSender(const ReceivedMessage& received) {
  // This socket passes credentials: the kernel names the writer of every
  // read, and a read never holds the bytes of two writers.
  const ucred& writer = received.credentials;
  if (!received.hasCredentials || writer.pid == 0) {
    fail("bytes came without their writer's credentials", true);
    return false;
  }
  if (!senderKnown_) {
    if (awaitHello_) {
      if (peerUser_ && writer.uid != *peerUser_ && writer.uid != 0) {
        fail("the peer runs as user " + std::to_string(writer.uid) + ", not as user " + std::to_string(*peerUser_),
             true);
        return false;
      }
      // An anonymous connection's peer is whoever wrote its first bytes: a
      // socket pair names only its maker, who may have handed the end on.
      if (bindLater_) {
        {
          std::lock_guard<std::mutex> lock(identityMutex_);
          identity_ = credentialsIdentity(writer);
          helloPidfd_ = sys::openPidfd(writer.pid);
          identityPending_ = helloPidfd_ >= 0;
        }
        PeerAccounts::shared().setUser(ledger_, writer.uid);
      } else {
        setIdentity(identityFromCredentials(writer));
      }
    } else if (writer.pid != identity().pid) {
      fail("bytes came from process " + std::to_string(writer.pid) + ", not from the peer, process " +
               std::to_string(identity().pid),
           true);
      return false;
    }
    sender_ = writer;
    senderKnown_ = true;
    return true;
  }
  if (writer.pid != sender_.pid || writer.uid != sender_.uid || writer.gid != sender_.gid) {
    fail("bytes came from process " + std::to_string(writer.pid) + " (user " + std::to_string(writer.uid) +
             "), not from the peer, process " + std::to_string(sender_.pid) + " (user " +
             std::to_string(sender_.uid) + ")",
         true);
    return false;
  }
  return true;
}

bool Channel::countAmongUsersConnections() { return !serving_ || PeerAccounts::shared().addConnection(ledger_); }

// ---- Writing --------------------------------------------------------------------------

bool Channel::send(wire::EncodedFrame&& frame) {
  std::string error;
  bool overLimits = false;
  PeerAccounts::Wakeups wakeups;
  {
    std::lock_guard<std::mutex> lock(writeMutex_);
    if (closed()) return false;
    Usage usage{frame.bytes.size(), frame.descriptors.size()};
    queue_.push_back(Pending{std::move(frame), 0, usage, false});
    Usage sent;
    bool ok = flushLocked(error, sent);
    if (ok) {
      // Only what the socket did not take is charged.
      bool userOverHard = false;
      if (serving_ && !queue_.empty()) {  // the frame just queued is still there
        queue_.back().charged = true;
        queued_ += usage;
        ++queuedFrames_;
        userOverHard = !PeerAccounts::shared().chargeOutgoing(ledger_, usage);
      }
      if (serving_) wakeups = PeerAccounts::shared().releaseOutgoing(ledger_, sent);
      if (!queueChangedLocked(userOverHard)) {
        error = "the peer does not read what it is sent: its queue went past its bounds";
        overLimits = true;
      }
    }
  }
  PeerAccounts::wake(wakeups);
  if (!error.empty()) overLimits ? drop(std::move(error)) : fail(std::move(error), false);
  return true;  // the close reports a failure to whoever waits for a reply
}

bool Channel::flushLocked(std::string& error, Usage& sent) {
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
      if (p.charged) {
        sent += p.usage;
        queued_ -= p.usage;
        --queuedFrames_;
      }
      queue_.pop_front();
    }
  }
  return true;
}

bool Channel::queueChangedLocked(bool userOverHard) {
  bool want = !queue_.empty();
  if (want != wantWritable_) {
    wantWritable_ = want;
    updateInterestLocked();
  }
  if (!serving_) return true;
  using namespace limits;
  if (userOverHard || queuedFrames_ > kQueueHardFrames || queued_.bytes > kQueueHardBytes ||
      queued_.descriptors > kQueueHardDescriptors)
    return false;
  bool over = queuedFrames_ > kQueueSoftFrames || queued_.bytes > kQueueSoftBytes ||
              queued_.descriptors > kQueueSoftDescriptors;
  if (over && !overSoft_.load()) {
    overSoft_.store(true);
    scheduleQueueCheck(++queueEpoch_);
  } else if (!over && overSoft_.load()) {
    overSoft_.store(false);
    resumeLocked();
  }
  return true;
}

void Channel::writable() {
  std::string error;
  Usage sent;
  PeerAccounts::Wakeups wakeups;
  {
    std::lock_guard<std::mutex> lock(writeMutex_);
    bool ok = flushLocked(error, sent);
    if (serving_) wakeups = PeerAccounts::shared().releaseOutgoing(ledger_, sent);
    if (ok) (void)queueChangedLocked(false);  // the queue only shrank
  }
  PeerAccounts::wake(wakeups);
  if (!error.empty()) fail(std::move(error), false);
}

void Channel::scheduleQueueCheck(uint64_t epoch) {
  afterDelay(limits::kQueueGrace, weakSelf(), [epoch](Channel& c) {
    bool stillOver;
      {
      std::lock_guard<std::mutex> lock(c.writeMutex_);
      stillOver = c.overSoft_ && c.queueEpoch_ == epoch;
    }
      if (stillOver) c.drop("the peer does not read what it is sent");
  });
}

// ---- Whether to read ----------------------------------------------------------------

void Channel::updateInterestLocked() {
  if (!closed()) IOLoop::shared().setInterest(*this, !readPaused_.load() && !callerReading_.load(), wantWritable_);
}

void Channel::resumeLocked() {
  if (!readPaused_.load() || closed()) return;
  readPaused_.store(false);
  updateInterestLocked();
  // What is buffered already brings no event of its own.
  IOLoop::shared().post([weak = weakSelf()] {
    if (std::shared_ptr<Channel> c = weak.lock(); c && !c->closed()) c->readable();
  });
}

void Channel::resumeReading() {
  if (!readPaused_.load()) return;
  std::lock_guard<std::mutex> lock(writeMutex_);
  resumeLocked();
}

bool Channel::handOnBlocked() const noexcept {
  return undelivered_.load() >= limits::kUndeliveredFrames || (serving_ && overSoft_.load());
}

bool Channel::mayReadOn() {
  PeerAccounts& accounts = PeerAccounts::shared();
  // A channel in the middle of an admitted frame finishes it: no
  // descriptors come with the rest of a frame.
  if (!handOnBlocked() && (admitted_ || accounts.mayRead(ledger_))) return true;
  std::lock_guard<std::mutex> lock(writeMutex_);
  // Paused first, then the conditions again: whoever changes one of them
  // after this looks sees the pause and resumes.
  readPaused_.store(true);
  if (!handOnBlocked() && (admitted_ || accounts.mayReadOrWait(ledger_, weakSelf()))) {
    readPaused_.store(false);
    return true;
  }
  updateInterestLocked();
  return false;
}

bool Channel::admitWithinAllowance(size_t bytes) noexcept {
  // Only this thread adds to the allowance; others only take away.
  if (allowanceHeld_.load() + bytes > limits::kAllowanceBytes) return false;
  allowanceHeld_.fetch_add(bytes);
  admittedInAllowance_ = true;
  return true;
}

bool Channel::mayHandOn(size_t bytes) {
  bool admitting = !admitted_;
  if (!handOnBlocked() && (!admitting || admitWithinAllowance(bytes))) {
    admitted_ = true;
    return true;
  }
  bool inAccounts = false;
  {
    std::lock_guard<std::mutex> lock(writeMutex_);
    readPaused_.store(true);  // as in mayReadOn
    bool go = !handOnBlocked() &&
              (!admitting || admitWithinAllowance(bytes) ||
               (inAccounts = PeerAccounts::shared().admit(ledger_, bytes, weakSelf())));
    if (!go) {
      updateInterestLocked();
      return false;
    }
    readPaused_.store(false);
  }
  if (admitting) {
    admitted_ = true;
    if (inAccounts) {
      admittedInAllowance_ = false;
      if (bytes > limits::kAllowanceBytes) scheduleIncompleteFrameCheck(++frameEpoch_);
    }
  }
  return true;
}

void Channel::releaseFrame(const Usage& charged, size_t allowanceBytes) noexcept {
  undelivered_.fetch_sub(1);
  if (allowanceBytes) allowanceHeld_.fetch_sub(allowanceBytes);
  if (!charged.empty()) PeerAccounts::wake(PeerAccounts::shared().releaseIncoming(ledger_, charged));
  resumeReading();
}

void Channel::scheduleIncompleteFrameCheck(uint64_t epoch) {
  afterDelay(limits::kIncompleteFrameTimeout, weakSelf(), [epoch](Channel& c) {
    std::lock_guard<std::recursive_mutex> reading(c.readMutex_);
    if (!c.admitted_ || c.frameEpoch_ != epoch) return;
    // Waiting for this side (its handlers, its queue) is not the peer's doing.
    if (c.readPaused_.load()) return c.scheduleIncompleteFrameCheck(epoch);
    c.drop("the peer sent part of a message and stopped");
  });
}

void Channel::scheduleHelloCheck() {
  afterDelay(limits::kHelloTimeout, weakSelf(), [](Channel& c) {
    std::lock_guard<std::recursive_mutex> reading(c.readMutex_);
    if (c.awaitHello_) c.drop("the peer did not say hello");
  });
}

// ---- Reading --------------------------------------------------------------------------

bool Channel::deliverBuffered() {
  for (;;) {
    wire::Header header;
    const char* error = nullptr;
    auto result = assembler_.peek(header, &error);
    if (result == wire::FrameAssembler::Result::NeedMore) return true;
    if (result == wire::FrameAssembler::Result::Malformed) {
      fail(error ? error : "malformed message", true);
      return false;
    }
    // A read brings many small frames at once: each one waits for its
    // turn under the same limits as reading, and for its admission.
    const size_t bytes = wire::kHeaderSize + header.bodyLength;
    if (!admitted_) admittedBytes_ = bytes;
    if (!mayHandOn(bytes)) return false;
    wire::FrameAssembler::Frame frame;
    result = assembler_.next(frame, &error);
    if (result == wire::FrameAssembler::Result::NeedMore) return true;
    if (result == wire::FrameAssembler::Result::Malformed) {
      fail(error ? error : "malformed message", true);
      return false;
    }
    admitted_ = false;
    undelivered_.fetch_add(1);
    FrameTicket ticket(std::static_pointer_cast<Channel>(shared_from_this()),
                       Usage{admittedInAllowance_ ? 0 : admittedBytes_, frame.header.descriptorCount},
                       admittedInAllowance_ ? admittedBytes_ : 0);
    admittedInAllowance_ = false;
    bool hello = frame.header.flags & wire::kFrameHello;
    if (hello != awaitHello_) {
      fail(hello ? "unexpected hello frame" : "the first frame was not a hello", true);
      return false;
    }
    ChannelDelegate* delegate;
    {
      std::lock_guard<std::mutex> lock(closeMutex_);
      delegate = delegate_;
    }
    if (hello) {
      // The writer of the hello, its first bytes, is the peer.
      awaitHello_ = false;
      ticket.release();
      if (delegate) delegate->channelIdentified(*this);
    } else if (delegate) {
      delegate->channelFrame(*this, frame, std::move(ticket));
    }
    if (closed()) return false;
  }
}

void Channel::readable() {
  std::lock_guard<std::recursive_mutex> reading(readMutex_);
  // A caller that waits for its reply reads now; it hands back what is left.
  if (callerReading_.load() || readerGone_) return;
  readLocked();
}

bool Channel::waiterMustStop() const noexcept { return readerGone_ || failing_.load() || readPaused_.load(); }

Channel::WaitResult Channel::readUntil(const std::atomic<bool>& done,
                                       std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (IOLoop::shared().onLoopThread()) return WaitResult::NotReading;
  {
    // Not before start(): what it read would have no delegate to go to.
    std::lock_guard<std::mutex> lock(closeMutex_);
    if (!delegate_) return WaitResult::NotReading;
  }
  {
    std::lock_guard<std::mutex> lock(writeMutex_);
    if (closed() || failing_.load() || readPaused_.load() || callerReading_.load()) return WaitResult::NotReading;
    // From now on the loop thread is not told of what arrives to read.
    callerReading_.store(true);
    updateInterestLocked();
  }
  WaitResult result = WaitResult::NotReading;
  for (;;) {
    {
      std::lock_guard<std::recursive_mutex> reading(readMutex_);
      // The loop thread may have read the reply just before reading came here.
      if (done.load(std::memory_order_acquire)) {
        result = WaitResult::Done;
        break;
      }
      if (waiterMustStop()) break;
    }
    int timeout = kWaiterPollMilliseconds;
    if (deadline) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= *deadline) {
        result = WaitResult::TimedOut;
        break;
      }
      // Rounded up, so that the wait does not end just short of the deadline.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now).count();
      if (left < timeout) timeout = int(left);
    }
    pollfd wanted{fd(), POLLIN | POLLRDHUP, 0};
    if (::poll(&wanted, 1, timeout) <= 0) continue;  // run out, or interrupted: look again
    std::lock_guard<std::recursive_mutex> reading(readMutex_);
    if (waiterMustStop()) continue;
    readLocked();
  }
  // Reading goes back to the loop thread. Frames already read but not
  // handed on (the limits paused reading) bring no event of their own.
  bool buffered;
  {
    std::lock_guard<std::recursive_mutex> reading(readMutex_);
    {
      std::lock_guard<std::mutex> lock(writeMutex_);
      callerReading_.store(false);
      updateInterestLocked();
    }
    buffered = !readerGone_ && assembler_.bufferedBytes() > 0;
  }
  if (buffered)
    IOLoop::shared().post([weak = weakSelf()] {
      if (std::shared_ptr<Channel> c = weak.lock(); c && !c->closed()) c->readable();
    });
  return result;
}

void Channel::readLocked() {
  ReceivedMessage received;
  for (int round = 0; round < kReadRounds; ++round) {
    // Paused: told of a hang-up, which waits until reading goes on.
    if (readPaused_.load() || !deliverBuffered() || !mayReadOn()) return;
    // Descriptors travel with a frame's first bytes: none may come while
    // the rest of a frame does.
    wire::Header current;
    const bool inFrame = assembler_.peek(current, nullptr) == wire::FrameAssembler::Result::Frame;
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
    size_t added = 0;
    for (size_t i = 0; i < received.descriptorCount; ++i) {
      if (assembler_.addDescriptor(received.descriptors[i]))
        ++added;
      else
        badControl = true;
    }
    if (added) PeerAccounts::shared().chargeDescriptors(ledger_, added);
    if (badControl) {
      fail("too many descriptors, or ancillary data cut short", true);
      return;
    }
    if (n == 0) {
      fail("the peer closed the connection", false);
      return;
    }
    if (!checkSender(received)) return;
    assembler_.commit(static_cast<size_t>(n));
    if (added && inFrame && assembler_.bufferedBytes() <= wire::kHeaderSize + size_t(current.bodyLength)) {
      fail("descriptors came in the middle of a message", true);
      return;
    }
    if (!deliverBuffered()) return;
    if (static_cast<size_t>(n) < available) return;  // drained what was there
  }
}

void Channel::fail(std::string reason, bool malformed) {
  failing_.store(true);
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

void Channel::drop(std::string reason) {
  PeerIdentity peer = identity();
  QB_LOG_DEFAULT(log(), "dropping the connection of pid %d (user %u): %{public}s", int(peer.pid), unsigned(peer.euid),
                 reason.c_str());
  fail(std::move(reason), false);
}

void Channel::closing() {
  // What the peer was charged outside the frames handed on goes now; the
  // queue and the descriptors that arrived go with it.
  std::deque<Pending> dropped;
  {
    // After a caller that reads for its reply has finished its read; it
    // reads no more, and a caller asleep on the socket wakes.
    std::lock_guard<std::recursive_mutex> reading(readMutex_);
    readerGone_ = true;
    if (callerReading_.load()) ::shutdown(fd(), SHUT_RD);
    {
      std::lock_guard<std::mutex> lock(writeMutex_);
      dropped.swap(queue_);
      queued_ = Usage{};
      queuedFrames_ = 0;
    }
    Usage held{admitted_ && !admittedInAllowance_ ? admittedBytes_ : 0, assembler_.pendingDescriptors()};
    assembler_.discard();
    accountsClosed_ = true;
    PeerAccounts::wake(PeerAccounts::shared().close(ledger_, held));
  }
  dropped.clear();

  ChannelDelegate* delegate;
  {
    std::lock_guard<std::mutex> lock(closeMutex_);
    delegate = std::exchange(delegate_, nullptr);
    closingRan_ = true;
  }
  if (delegate) tellClosed(delegate);
}

void Channel::tellClosed(ChannelDelegate* delegate) {
  std::string reason;
  bool malformed;
  {
    std::lock_guard<std::mutex> lock(closeMutex_);
    reason = closeReason_.empty() ? "closed" : closeReason_;
    malformed = closeMalformed_;
  }
  if (malformed) QB_LOG_ERROR(log(), "closing a connection that sent a malformed message: %{public}s", reason.c_str());
  delegate->channelClosed(*this, reason, malformed);
  delegate->releaseDelegate();
}

}  // namespace dwq
