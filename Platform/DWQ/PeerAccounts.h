// PeerAccounts.h — what DWQ holds for each peer user and for the process,
// measured against the limits of DWQLimits.h (internal).
//
// Every channel keeps a Ledger: the bytes of the frames it has admitted
// beyond its own allowance and the descriptors it has received, until their
// messages have been handled, and (for the peers of listeners) what waits in
// its outgoing queue. The accounts add the ledgers up per peer user and for
// the process, under one lock, which is taken after a channel's write lock
// and never before one; the descriptor totals can also be read without it,
// so that the check made before each read takes no lock. A channel that may
// not go on reading registers as a waiter; whoever releases charges receives
// the waiters and wakes them (wake()) after letting go of its own locks, so
// no lock is held across channels.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace dwq {

class Channel;

// Bytes and descriptors, as held or charged.
struct Usage {
  size_t bytes = 0;
  size_t descriptors = 0;

  Usage& operator+=(const Usage& other) noexcept {
    bytes += other.bytes;
    descriptors += other.descriptors;
    return *this;
  }
  Usage& operator-=(const Usage& other) noexcept {
    bytes -= other.bytes;
    descriptors -= other.descriptors;
    return *this;
  }
  bool empty() const noexcept { return bytes == 0 && descriptors == 0; }
};

class PeerAccounts {
  struct Totals {
    size_t bytes = 0;
    std::atomic<size_t> descriptors{0};  // changed under the lock only
    size_t connections = 0;
  };

 public:
  // One channel's charges; only the accounts read or change it.
  class Ledger {
   public:
    Ledger();

   private:
    friend class PeerAccounts;
    uid_t user_ = 0;
    std::atomic<Totals*> totals_;  // of user_; read without the lock before reads
    bool counted_ = false;  // one of its user's connections
    bool waiting_ = false;
    Usage incoming_;
    Usage outgoing_;
  };
  using Wakeups = std::vector<std::weak_ptr<Channel>>;

  static PeerAccounts& shared();

  // Charges the ledger to `user` from now on, with what it holds already.
  void setUser(Ledger& ledger, uid_t user);
  // Counts a peer of a listener among its user's connections; false when
  // that user has as many as allowed already. Root and this process's own
  // user are not limited.
  [[nodiscard]] bool addConnection(Ledger& ledger);

  // Admits an incoming frame of `bytes` (see DWQLimits.h); when it cannot be
  // admitted now, `waiter` is woken once charges are released.
  [[nodiscard]] bool admit(Ledger& ledger, size_t bytes, const std::weak_ptr<Channel>& waiter);
  // Descriptors that have arrived.
  void chargeDescriptors(Ledger& ledger, size_t count);
  // Whether the descriptors held leave room to read on (no lock taken);
  // when not, mayReadOrWait registers `waiter` unless room has been made
  // meanwhile.
  bool mayRead(const Ledger& ledger) const noexcept;
  [[nodiscard]] bool mayReadOrWait(Ledger& ledger, const std::weak_ptr<Channel>& waiter);
  // A frame put in the outgoing queue; false when it takes the peer user
  // past kUserHardDescriptors.
  [[nodiscard]] bool chargeOutgoing(Ledger& ledger, const Usage& usage);

  [[nodiscard]] Wakeups releaseIncoming(Ledger& ledger, const Usage& usage);
  [[nodiscard]] Wakeups releaseOutgoing(Ledger& ledger, const Usage& usage);
  // The channel closes: `incoming` (what it still holds outside frames
  // handed on) and its whole outgoing charge are released, and it no longer
  // counts among its user's connections.
  [[nodiscard]] Wakeups close(Ledger& ledger, const Usage& incoming);

  static void wake(const Wakeups& wakeups);

 private:
  PeerAccounts() = default;
  Totals& totalsOf(uid_t user);  // mutex_ held
  void add(Ledger& ledger, const Usage& usage);       // mutex_ held: to the ledger's user and the total
  void subtract(Ledger& ledger, const Usage& usage);  // mutex_ held
  Wakeups release(Ledger& ledger, Usage Ledger::*part, const Usage& usage);
  void addWaiter(Ledger& ledger, const std::weak_ptr<Channel>& waiter);
  Wakeups takeWaiters();

  std::mutex mutex_;  // guards the fields below and every ledger's counts; nothing nests inside
  std::unordered_map<uid_t, Totals> users_;  // never erased: a ledger points into it
  Totals total_;
  std::vector<std::weak_ptr<Channel>> waiters_;
  std::vector<Ledger*> waiterLedgers_;  // beside waiters_: whose waiting_ flag to clear
};

}  // namespace dwq
