// Channel.h — one connected stream socket carrying DWQ frames (internal).
//
// Reading happens on the loop thread, except while a caller that waits for a
// reply reads the channel itself (readUntil): the loop then does not watch
// it for reading, and whoever reads holds readMutex_, so frames still reach
// the delegate one at a time and in the order they came. The socket passes
// credentials, so
// the kernel names the writer of everything read: bytes that another process
// wrote (one that was handed the peer's end, or a child that inherited it)
// close the channel. Bytes and descriptors go into a frame assembler, and
// each complete frame, once admitted (DWQLimits.h), goes to the channel's
// delegate, in order, with a FrameTicket that keeps what the frame holds
// charged to its peer until the message has been handled. Reading stops while the limits say so, and starts again when
// what it waited for is released (resumeReading, from any thread): the peer
// then meets the back-pressure of its full socket.
//
// Writing happens on the sending thread: a frame is written at once when
// nothing is queued before it, and whatever the socket does not take is
// queued and finished by the loop thread when the socket becomes writable.
// Frames are written whole and in the order send() was called; a frame's
// descriptors go with its first bytes. A channel that serves (the peer of a
// listener) bounds its queue as DWQLimits.h says, and closes itself when its
// peer does not take what it is sent.
//
// The delegate is held strongly from start() until the channel closes, and
// hears of the close exactly once (channelClosed), after its last frame.
#pragma once

#include "DWQ/DWQWire.h"
#include "IOLoop.h"
#include "PeerAccounts.h"
#include "System/AuditToken.h"
#include "System/ExecutableBinding.h"

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <optional>
#include <memory>
#include <optional>
#include <string>

namespace dwq {

// Who is at the other end, as the kernel tells it, and the program it ran
// when it was met (System/ExecutableBinding.h).
struct PeerIdentity {
  bool known = false;
  pid_t pid = 0;
  uid_t euid = 0;
  gid_t egid = 0;
  audit_token_t token{};
  sys::ExecutableBinding executable;
};

// Reads SO_PEERCRED and the peer's audit token of a connected socket.
PeerIdentity socketPeerIdentity(int fd);
// The kernel's peer credentials of a connected socket alone (SO_PEERCRED).
std::optional<ucred> socketPeerCredentials(int fd);

class Channel;
struct ReceivedMessage;

// What a frame handed on holds (its bytes and descriptors), charged to the
// channel's peer, or to the channel's own allowance, until the ticket is
// destroyed or released. Move-only.
class FrameTicket {
 public:
  FrameTicket() noexcept = default;
  FrameTicket(std::shared_ptr<Channel> channel, const Usage& charged, size_t allowanceBytes) noexcept
      : channel_(std::move(channel)), charged_(charged), allowanceBytes_(allowanceBytes) {}
  FrameTicket(FrameTicket&& other) noexcept = default;
  FrameTicket& operator=(FrameTicket&& other) noexcept;
  FrameTicket(const FrameTicket&) = delete;
  FrameTicket& operator=(const FrameTicket&) = delete;
  ~FrameTicket() { release(); }

  void release() noexcept;

 private:
  std::shared_ptr<Channel> channel_;
  Usage charged_;
  size_t allowanceBytes_ = 0;
};

// Called by the thread that reads the channel (the loop thread, or a caller
// waiting in readUntil), one call at a time.
class ChannelDelegate {
 public:
  virtual void channelFrame(Channel& channel, wire::FrameAssembler::Frame& frame, FrameTicket ticket) = 0;
  // A channel that awaited a hello has it: its identity is known.
  virtual void channelIdentified(Channel& channel) = 0;
  // `malformed`: the peer broke the protocol (`reason` says how).
  virtual void channelClosed(Channel& channel, const std::string& reason, bool malformed) = 0;
  virtual void retainDelegate() noexcept = 0;
  virtual void releaseDelegate() noexcept = 0;

 protected:
  ~ChannelDelegate() = default;
};

class Channel final : public IOSource {
 public:
  struct Options {
    // An anonymous connection: the peer is the writer of the first bytes,
    // which must be a hello frame (the peer identity is not set before).
    bool awaitHello = false;
    // The peer of a listener: the outgoing queue is bounded, and the
    // channel counts among its peer user's connections.
    bool serving = false;
    // With awaitHello: the user the hello's writer must run as (the kernel's
    // credentials; root is let through too); a hello from another user
    // closes the channel as malformed.
    std::optional<uid_t> peerUser;
    // With awaitHello: the hello's writer is identified by the kernel's
    // credentials and held by a pidfd; its audit token and executable are
    // read from /proc the first time identity() is asked for.
    bool bindLater = false;
  };

  // Takes ownership of a connected, non-blocking stream socket.
  Channel(int fd, Options options);
  ~Channel() override;

  // Starts reading; frames and the close go to `delegate`.
  void start(ChannelDelegate* delegate);
  // Sends a frame; false when the channel is closed (or closing).
  bool send(wire::EncodedFrame&& frame);
  // Closes the channel (asynchronously unless on the loop thread).
  void close(std::string reason);

  // The peer identity; on a channel made with bindLater, reads the token
  // and executable of the hello's writer the first time.
  PeerIdentity identity() const;
  // Sets the peer identity; what the channel holds is charged to that user
  // from now on.
  void setIdentity(const PeerIdentity& identity);
  // Before start: charges what the channel holds to `user` until the peer
  // is known (an anonymous connection's, from its hello).
  void chargeTo(uid_t user);
  // Sends the hello frame, the first an anonymous connection's side sends.
  void sayHello();
  // Counts a serving channel among its peer user's connections; false when
  // that user has as many as a listener accepts (the caller closes it).
  [[nodiscard]] bool countAmongUsersConnections();

  // Any thread: what a channel that stopped reading waits for may have
  // been released.
  void resumeReading();

  // What a caller that read for its reply found.
  enum class WaitResult {
    Done,        // `done` holds
    NotReading,  // the channel could not be read here: wait for the loop thread's reading instead
    TimedOut,    // the deadline passed first
  };
  // Any thread but the loop's, after sending a request whose reply it waits
  // for: reads the channel on this thread, handing every frame on as the
  // loop thread would, until `done` holds. It does so only once the channel
  // has started, while nobody else reads for a reply here, the channel reads
  // on (not paused by the limits) and it is not closing; otherwise, or once
  // that changes, it answers NotReading and the loop thread reads again. A
  // waiter that stops reading gives reading back to the loop thread.
  WaitResult readUntil(const std::atomic<bool>& done, std::optional<std::chrono::steady_clock::time_point> deadline);

  void readable() override;
  void writable() override;
  void closing() override;
  // Loop thread: tells `delegate` that the channel has closed, and lets go
  // of it.
  void tellClosed(ChannelDelegate* delegate);

 private:
  friend class FrameTicket;
  struct Pending {
    wire::EncodedFrame frame;
    size_t offset = 0;
    Usage usage;
    bool charged = false;  // part of queued_ and of the peer's account
  };
  // With writeMutex_ held: writes what it can of the queue; false on a
  // socket error (the reason in `error`). What went out of the charged
  // frames is added to `sent`.
  bool flushLocked(std::string& error, Usage& sent);
  // With writeMutex_ held, after the queue changed: interest, the queue's
  // bounds, and reading again once the queue is back within them. False
  // when the queue went past its hard bounds.
  bool queueChangedLocked(bool userOverHard);
  void updateInterestLocked();
  void resumeLocked();
  // No further frame may be handed on for now: too many unhandled, or a
  // serving queue past its soft bounds.
  bool handOnBlocked() const noexcept;
  // Loop thread: whether reading may go on; if not, the channel stops
  // reading until resumed. Takes no lock when it may.
  bool mayReadOn();
  // Loop thread: whether the next frame (of `bytes`) may be admitted and
  // handed on; if not, the channel stops reading until resumed.
  bool mayHandOn(size_t bytes);
  bool admitWithinAllowance(size_t bytes) noexcept;
  // With readMutex_ held: hands on the complete frames that are admitted;
  // false when the channel stopped reading or closed.
  bool deliverBuffered();
  // With readMutex_ held: reads what the socket holds and hands it on.
  void readLocked();
  // Whether a caller that reads for its reply should stop and leave reading
  // to the loop thread.
  bool waiterMustStop() const noexcept;
  // Loop thread: whether the bytes just read were written by the peer: the
  // process the peer identity names (the writer of the first bytes, on an
  // anonymous connection), with the user and group its first bytes came
  // with. Closes the channel when not.
  bool checkSender(const ReceivedMessage& received);
  void releaseFrame(const Usage& charged, size_t allowanceBytes) noexcept;
  void scheduleQueueCheck(uint64_t epoch);
  void scheduleIncompleteFrameCheck(uint64_t epoch);
  void scheduleHelloCheck();
  void fail(std::string reason, bool malformed);
  // Closes a channel whose peer went past the limits, saying so in the log.
  void drop(std::string reason);
  std::weak_ptr<Channel> weakSelf();

  const bool serving_;
  // Held by whoever reads (the loop thread, or a caller in readUntil), and
  // over the reading state below; recursive, because a read that fails
  // closes the channel at once on the loop thread (closing() takes it too).
  // writeMutex_ nests inside.
  std::recursive_mutex readMutex_;
  wire::FrameAssembler assembler_;  // readMutex_
  bool awaitHello_;                 // readMutex_
  ucred sender_{};                  // readMutex_: the writer of the first bytes (pid, real user and group)
  bool senderKnown_ = false;        // readMutex_
  bool admitted_ = false;           // readMutex_: the next frame's bytes are charged
  bool admittedInAllowance_ = false;  // readMutex_: to the allowance, not the accounts
  size_t admittedBytes_ = 0;        // readMutex_
  uint64_t frameEpoch_ = 0;         // readMutex_: counts admitted large frames
  bool readerGone_ = false;         // readMutex_: closing() ran, the descriptor is no longer to be read
  std::atomic<bool> callerReading_{false};  // changed with writeMutex_ held: a caller reads for its reply
  std::atomic<bool> failing_{false};        // a close was asked for
  std::deque<Pending> queue_;       // writeMutex_
  Usage queued_;                    // writeMutex_: the charged frames in the queue
  size_t queuedFrames_ = 0;         // writeMutex_: how many of them
  bool wantWritable_ = false;       // writeMutex_
  std::atomic<bool> overSoft_{false};  // changed with writeMutex_ held: the queue is past its soft bounds
  uint64_t queueEpoch_ = 0;         // writeMutex_: counts the times it went past them
  std::atomic<bool> readPaused_{false};       // changed with writeMutex_ held
  std::atomic<size_t> undelivered_{0};        // frames handed on and not yet handled
  std::atomic<size_t> allowanceHeld_{0};      // bytes of those admitted within the allowance
  PeerAccounts::Ledger ledger_;               // the accounts' lock
  bool accountsClosed_ = false;               // readMutex_, or the destructor
  const std::optional<uid_t> peerUser_;
  const bool bindLater_;
  mutable std::mutex identityMutex_;  // guards the three below; nothing nests inside
  mutable PeerIdentity identity_;
  mutable bool identityPending_ = false;  // bindLater: the token is still to be read under helloPidfd_
  mutable int helloPidfd_ = -1;
  std::mutex closeMutex_;  // guards the fields below
  std::string closeReason_;
  bool closeMalformed_ = false;
  ChannelDelegate* delegate_ = nullptr;
  bool closingRan_ = false;  // closing() has taken (or found no) delegate
};

}  // namespace dwq
