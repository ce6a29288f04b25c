// What DWQ holds for each peer user and for the process.
#include "PeerAccounts.h"

#include "Channel.h"
#include "DWQ/DWQLimits.h"

#include <unistd.h>

namespace dwq {

// Keeps each charge at three levels: the channel's ledger, the totals of its user, and the process
// total. admit, chargeDescriptors and chargeOutgoing add charges; releaseIncoming, releaseOutgoing
// and close take them off and return the waiters, which the caller passes to wake. A refusal by
// admit or mayReadOrWait puts the ledger on the waiter list.
PeerAccounts& PeerAccounts::shared() {
  static PeerAccounts* const accounts = new PeerAccounts();  // lives as long as the process
  return *accounts;
}

PeerAccounts::Ledger::Ledger() {
  PeerAccounts& accounts = shared();
  std::lock_guard<std::mutex> lock(accounts.mutex_);
  // The lock is needed because this may insert the entry for user 0, which a ledger belongs to
  // until setUser.
  totals_.store(&accounts.totalsOf(0));
}

// Creates a zeroed entry on first use. References into an unordered_map survive a rehash, so
// ledgers may keep the address.
PeerAccounts::Totals& PeerAccounts::totalsOf(uid_t user) { return users_[user]; }

void PeerAccounts::add(Ledger& ledger, const Usage& usage) {
  ledger.totals_.load()->bytes += usage.bytes;
  ledger.totals_.load()->descriptors.fetch_add(usage.descriptors, std::memory_order_relaxed);
  total_.bytes += usage.bytes;
  total_.descriptors.fetch_add(usage.descriptors, std::memory_order_relaxed);
}

void PeerAccounts::subtract(Ledger& ledger, const Usage& usage) {
  ledger.totals_.load()->bytes -= usage.bytes;
  ledger.totals_.load()->descriptors.fetch_sub(usage.descriptors, std::memory_order_relaxed);
  total_.bytes -= usage.bytes;
  total_.descriptors.fetch_sub(usage.descriptors, std::memory_order_relaxed);
}

void PeerAccounts::setUser(Ledger& ledger, uid_t user) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (ledger.user_ == user) return;
  Usage held = ledger.incoming_;
  held += ledger.outgoing_;
  // Must come before totals_ is switched, or the new user would be debited. With 100 bytes
  // incoming and 50 outgoing, 150 move from the old user to the new one, and the process total
  // ends unchanged.
  subtract(ledger, held);
  if (ledger.counted_) --ledger.totals_.load()->connections;
  ledger.user_ = user;
  ledger.totals_.store(&totalsOf(user));
  add(ledger, held);
  if (ledger.counted_) ++ledger.totals_.load()->connections;
}

bool PeerAccounts::addConnection(Ledger& ledger) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (ledger.counted_) return true;
  // Exempt users are still counted. A ledger without its user yet stands at 0, so setUser has to
  // come first for the limit to apply.
  const bool limited = ledger.user_ != 0 && ledger.user_ != ::geteuid();
  if (limited && ledger.totals_.load()->connections >= limits::kConnectionsPerUser) return false;
  ++ledger.totals_.load()->connections;
  ledger.counted_ = true;
  return true;
}

void PeerAccounts::addWaiter(Ledger& ledger, const std::weak_ptr<Channel>& waiter) {
  // One entry per ledger at most, however often it is refused. The caller holds mutex_.
  if (ledger.waiting_) return;
  ledger.waiting_ = true;
  waiters_.push_back(waiter);
  waiterLedgers_.push_back(&ledger);
}

PeerAccounts::Wakeups PeerAccounts::takeWaiters() {
  Wakeups wakeups;
  wakeups.swap(waiters_);
  // Clearing the flags lets a channel that is refused again after waking register anew.
  for (Ledger* ledger : waiterLedgers_) ledger->waiting_ = false;
  waiterLedgers_.clear();
  return wakeups;
}

bool PeerAccounts::admit(Ledger& ledger, size_t bytes, const std::weak_ptr<Channel>& waiter) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Landing exactly on a limit is admitted; a refusal charges nothing.
  if (ledger.incoming_.bytes + bytes > limits::kConnectionBytes ||
      ledger.totals_.load()->bytes + bytes > limits::kUserBytes || total_.bytes + bytes > limits::kTotalBytes) {
    addWaiter(ledger, waiter);
    return false;
  }
  ledger.incoming_.bytes += bytes;
  add(ledger, Usage{bytes, 0});
  return true;
}

void PeerAccounts::chargeDescriptors(Ledger& ledger, size_t count) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Charged without a check, as the descriptors are already here; mayRead then holds back further
  // reads.
  ledger.incoming_.descriptors += count;
  add(ledger, Usage{0, count});
}

bool PeerAccounts::mayRead(const Ledger& ledger) const noexcept {
  return ledger.totals_.load()->descriptors.load(std::memory_order_relaxed) < limits::kUserDescriptors &&
         total_.descriptors.load(std::memory_order_relaxed) < limits::kTotalDescriptors;
}

bool PeerAccounts::mayReadOrWait(Ledger& ledger, const std::weak_ptr<Channel>& waiter) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Checked again under the lock: a release between the unlocked check and the registration would
  // have taken the waiters without this one.
  if (mayRead(ledger)) return true;
  addWaiter(ledger, waiter);
  return false;
}

bool PeerAccounts::chargeOutgoing(Ledger& ledger, const Usage& usage) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The charge stays even when the result is false. Only a frame that carries descriptors can
  // fail.
  ledger.outgoing_ += usage;
  add(ledger, usage);
  return usage.descriptors == 0 ||
         ledger.totals_.load()->descriptors.load(std::memory_order_relaxed) <= limits::kUserHardDescriptors;
}

PeerAccounts::Wakeups PeerAccounts::release(Ledger& ledger, Usage Ledger::*part, const Usage& usage) {
  // Nothing was freed, so no waiter is taken.
  if (usage.empty()) return {};
  std::lock_guard<std::mutex> lock(mutex_);
  ledger.*part -= usage;
  subtract(ledger, usage);
  return takeWaiters();
}

PeerAccounts::Wakeups PeerAccounts::releaseIncoming(Ledger& ledger, const Usage& usage) {
  return release(ledger, &Ledger::incoming_, usage);
}

PeerAccounts::Wakeups PeerAccounts::releaseOutgoing(Ledger& ledger, const Usage& usage) {
  return release(ledger, &Ledger::outgoing_, usage);
}

PeerAccounts::Wakeups PeerAccounts::close(Ledger& ledger, const Usage& incoming) {
  std::lock_guard<std::mutex> lock(mutex_);
  Usage released = incoming;
  released += ledger.outgoing_;
  // Whatever the caller left out of `incoming` stays charged until releaseIncoming.
  ledger.incoming_ -= incoming;
  ledger.outgoing_ = Usage{};
  subtract(ledger, released);
  if (ledger.counted_) {
    --ledger.totals_.load()->connections;
    ledger.counted_ = false;
  }
  if (ledger.waiting_) {
    for (size_t i = 0; i < waiterLedgers_.size(); ++i)
      if (waiterLedgers_[i] == &ledger) {
        // Both lists are erased at the same index to stay parallel. The closing channel is thus
        // not woken, and no pointer to its ledger stays behind.
        waiterLedgers_.erase(waiterLedgers_.begin() + ptrdiff_t(i));
        waiters_.erase(waiters_.begin() + ptrdiff_t(i));
        break;
      }
    ledger.waiting_ = false;
  }
  return takeWaiters();
}

void PeerAccounts::wake(const Wakeups& wakeups) {
  // A channel that is already gone is skipped; the strong reference keeps a live one through the
  // call.
  for (const std::weak_ptr<Channel>& waiter : wakeups)
    if (std::shared_ptr<Channel> channel = waiter.lock()) channel->resumeReading();
}

}  // namespace dwq
