// Connection.h — the connection object behind dwq_connection_t (internal).
//
// State is guarded by mutex_. Lock order: a Channel's read lock (frames
// reach channelFrame under it), Connection::mutex_, then a Channel's other
// locks, then the peer accounts' or the I/O loop's (never one
// inside the other); the connection registry's lock is never held while a
// connection's is taken. Events are queued under the
// lock and handed to the event handler by drain(), which runs on the
// connection's own serial queue, so they reach the handler one at a time
// and in order. Replies skip that queue: the thread that reads them
// completes them (a synchronous waiter directly, a handler on its reply
// queue). That is the loop thread, or a synchronous sender that reads the
// channel itself while it waits (readReply), which spares the reply a hop
// through the loop thread.
#pragma once

#include "Channel.h"
#include "DWQ/DWQConnection.h"
#include "Values.h"

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <string>
#include <unordered_map>
#include <vector>

namespace dwq {

class ListenerSource;
struct VerifiedPeerGrade;

// Where a synchronous sender waits. Shared by the waiter and the pending
// entry, so that a reply that comes after a waiter stopped waiting (a time
// limit) lands in live memory and is released with the last owner. The
// waiter blocks on a condition variable: a timed wait on a standard
// semaphore polls in sleeps that grow by half each time (up to milliseconds
// for a reply that came in microseconds).
struct SyncReply {
  std::mutex mutex;  // guards result, with ready; nothing nests inside
  std::condition_variable ready;
  std::atomic<bool> done{false};
  ValueRef result;

  // Stores the reply and wakes the waiter; called once.
  void deliver(ValueRef reply) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      result = std::move(reply);
      done.store(true, std::memory_order_release);
    }
    ready.notify_one();
  }
  bool arrived() const { return done.load(std::memory_order_acquire); }
  // Waits for the reply, at most until `deadline` when one is given; false
  // when it runs out first.
  bool wait(std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::unique_lock<std::mutex> lock(mutex);
    if (!deadline) {
      ready.wait(lock, [this] { return arrived(); });
      return true;
    }
    return ready.wait_until(lock, *deadline, [this] { return arrived(); });
  }
};

// A reply someone waits for: a handler and its queue, or a synchronous
// waiter.
struct PendingReply {
  ReplyHandler handler;
  dispatch::Queue queue;
  std::shared_ptr<SyncReply> sync;
  const Channel* channel = nullptr;  // the channel the request went out on

  // Delivers `reply` (the reply or an error) and consumes the entry.
  void complete(dwq_object_t reply);
};

class Connection final : public Value, public ChannelDelegate {
 public:
  enum class Role : uint8_t { NamedClient, NamedListener, AnonymousListener, ListenerPeer, EndpointClient };
  static constexpr bool matches(Kind k) noexcept { return k == Kind::Connection; }

  Connection(Role role, std::string name, uint64_t flags, dispatch::Queue target);

  Role role() const noexcept { return role_; }
  const std::string& name() const noexcept { return name_; }

  // Set-up (before activation).
  void setTargetQueue(dispatch::Queue queue);
  void setTargetUID(uid_t uid);
  void setEventHandler(dwq_handler_t handler);
  void setContext(void* context);
  void* context() const;
  void setFinalizer(dwq_finalizer_t finalizer);
  // Takes ownership of an endpoint's rendezvous descriptor (EndpointClient).
  void setEndpointDescriptor(int fd) noexcept { endpointFD_ = fd; }
  // Takes ownership of both ends of an anonymous listener's rendezvous.
  void setRendezvous(int readEnd, int connectEnd) noexcept;
  // An accepted socket (ListenerPeer).
  void adoptPeerChannel(std::shared_ptr<Channel> channel);

  void activate();
  void resume();
  void suspend();
  void cancel();

  // Sends `message`; with `reply`, the entry waits for its reply. With
  // `onlyAtInterruption`, only while the interruption count still has that
  // value: a message meant for the instance of the service it was prepared
  // for never reaches the next one (a reply entry learns
  // DWQ_ERROR_CONNECTION_INTERRUPTED instead).
  void send(dwq_object_t message, std::optional<PendingReply> reply,
            std::optional<uint64_t> onlyAtInterruption = std::nullopt);
  // A synchronous sender after send(): reads the channel on its own thread
  // until `reply` has arrived (Channel::readUntil); NotReading when it cannot
  // (no channel, another waiter reads, reading paused or closing), and the
  // loop thread delivers the reply instead.
  Channel::WaitResult readReply(const SyncReply& reply, std::optional<std::chrono::steady_clock::time_point> deadline);

  // A new descriptor of this anonymous listener's rendezvous socket, or -1.
  int endpointDescriptor();

  PeerIdentity identity();
  // Binds the peer's signature to its identity (the program's file is bound
  // when the peer is met; its signature, which takes reading files, here).
  // A listener does it for each new peer before handing it on; a client at
  // its first question about the peer.
  void bindPeerSignature();
  std::string invalidationReason();
  // A named service's client: how often its service went away so far.
  uint64_t interruptions() const noexcept { return interruptions_.load(std::memory_order_acquire); }
  // What the peer's signature was verified to grant, kept for the program it
  // was verified for (DWQEntitlements.cpp decides when it still holds).
  std::shared_ptr<const VerifiedPeerGrade> verifiedGrade() const;
  void keepVerifiedGrade(std::shared_ptr<const VerifiedPeerGrade> grade);
  // A value derived from the peer's program, kept with the verified grade it
  // was derived under (DWQEntitlements.cpp answers it only while that grade
  // is the kept one and still holds).
  struct BoundValue {
    std::shared_ptr<const VerifiedPeerGrade> grade;
    std::shared_ptr<const void> value;  // a retained core object
  };
  BoundValue boundValue() const;
  void keepBoundValue(BoundValue value);

  // Delivers DWQ_ERROR_TERMINATION_IMMINENT on this connection; the second
  // form on every live connection, and on every one activated from then on.
  void terminationImminent();
  static void terminationImminentForAll();

  // ChannelDelegate.
  void channelFrame(Channel& channel, wire::FrameAssembler::Frame& frame, FrameTicket ticket) override;
  void channelIdentified(Channel& channel) override;
  void channelClosed(Channel& channel, const std::string& reason, bool malformed) override;
  void retainDelegate() noexcept override { retain(); }
  void releaseDelegate() noexcept override { release(); }

  // From a listener source (loop thread): a connected socket of a new peer.
  // A peer that came through an endpoint is handed on once its hello says
  // who it is. A peer that arrives, or says hello, after its listener became
  // invalid is closed at once, so that its client learns that nobody will
  // answer; so is every peer a cancel drops before it was handled.
  void peerArrived(int fd, bool fromEndpoint);
  void listenerFailed(const std::string& reason);

  void describe(std::string& out, unsigned depth) const override;

 protected:
  ~Connection() override;

 private:
  struct Event {
    ValueRef value;
    bool final = false;
    FrameTicket ticket;  // a received message: what it holds, until handled
  };
  struct Deferred;  // what must be released or closed after unlocking

  void drain();
  void scheduleDrainLocked();
  void becomeInvalidLocked(const std::string& reason, Deferred& later);
  // cancel(), with `reason` as the invalidation reason; also ends a peer
  // that its listener never handed on, whose unhandled messages (which hold
  // the peer) go with it.
  void cancelFor(const std::string& reason);
  bool startLocked(std::string& why);
  bool connectNamedLocked(std::string& why);
  bool connectEndpointLocked(std::string& why);
  bool startNamedListenerLocked(std::string& why);
  // Serves the socket the service manager handed over for this listener's path.
  bool adoptHandedListenerLocked(int folder, int lock, const std::string& file);
  bool startAnonymousListenerLocked(std::string& why);
  // Hands a new peer to this listener's event handler, or closes it when
  // the listener is invalid.
  void deliverPeer(ValueRef peer);
  // Why a peer that its listener never handed on was closed.
  static constexpr const char* kListenerGone = "the listener is gone";
  void sendLocked(wire::EncodedFrame&& frame, uint64_t id, std::optional<PendingReply>& reply,
                  std::vector<std::pair<PendingReply, Value*>>& failed,
                  std::optional<uint64_t> onlyAtInterruption = std::nullopt);
  static void completeAll(std::vector<std::pair<PendingReply, Value*>>& entries);

  const Role role_;
  const std::string name_;
  const uint64_t flags_;
  std::atomic<uint64_t> nextID_{1};
  // Counted under mutex_ as the channel is dropped, so before the next
  // message can connect again.
  std::atomic<uint64_t> interruptions_{0};

  mutable std::mutex mutex_;  // guards the state below; what nests inside: the lock order at the top
  dispatch::Queue target_;
  dispatch::Queue queue_;
  std::shared_ptr<dwq_handler_t> handler_;
  void* context_ = nullptr;
  dwq_finalizer_t finalizer_ = nullptr;
  std::optional<uid_t> targetUID_;
  bool activated_ = false;
  bool cancelled_ = false;
  bool invalid_ = false;
  unsigned suspendCount_ = 1;  // the initial suspension ends with activation
  bool drainScheduled_ = false;
  std::deque<Event> inbound_;
  std::unordered_map<uint64_t, PendingReply> pending_;
  struct Unsent {
    wire::EncodedFrame frame;
    uint64_t id;
    std::optional<PendingReply> reply;
  };
  std::vector<Unsent> unsent_;  // sent before activation
  std::shared_ptr<Channel> channel_;
  bool channelStarted_ = false;  // ListenerPeer: the channel reads already (it awaits a hello)
  PeerIdentity identity_;
  std::shared_ptr<const VerifiedPeerGrade> verifiedGrade_;
  BoundValue boundValue_;
  ValueRef pendingListener_;  // ListenerPeer from an endpoint: its listener, until the hello
  std::string invalidationReason_;

  // Listeners.
  std::shared_ptr<ListenerSource> listener_;
  int endpointFD_ = -1;    // EndpointClient: the rendezvous; AnonymousListener: its connecting end
  int rendezvousFD_ = -1;  // AnonymousListener: the end it reads, until activation
  int folderFD_ = -1;    // NamedListener: the folder, the lock, the socket file
  int lockFD_ = -1;
  std::string socketFile_;
};

}  // namespace dwq
