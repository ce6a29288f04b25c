// Groups: counting unfinished work, waiting for it and notifying.
#include "Dispatch/Group.h"

#include "Dispatch/Queue.h"
#include "Fatal.h"
#include "GroupImpl.h"
#include "Futex.h"
#include "QueueImpl.h"

#include <chrono>

namespace dispatch::detail {

void GroupImpl::leave() noexcept {
  long left = count_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left < 0) fatal("a group was left more often than it was entered");
  if (left == 0) finished();
}

void GroupImpl::finished() {
  std::vector<Waiting> ready;
  {
    std::lock_guard<std::mutex> g(lock_);
    ++generation_;
    ready.swap(notify_);
  }
  zero_.notify_all();
  for (Waiting& w : ready) {
    submit(w.queue, std::move(w.block), false, nullptr);
    w.queue->release();
  }
}

long GroupImpl::wait(Time timeout) {
  if (count_.load(std::memory_order_acquire) == 0) return 0;
  if (timeout == kTimeNow || (timeout != kTimeForever && timeout <= now())) return 1;
  if (spinUntil([this] { return count_.load(std::memory_order_acquire) == 0; }, kSpinNanoseconds)) return 0;
  BlockingScope blocking;
  std::unique_lock<std::mutex> lk(lock_);
  uint64_t generation = generation_;
  auto deadline = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(timeout));
  // The count may already be up again after reaching zero: a new generation
  // means the wait is over.
  while (count_.load(std::memory_order_acquire) != 0 && generation_ == generation) {
    if (timeout == kTimeForever) {
      zero_.wait(lk);
    } else if (zero_.wait_until(lk, deadline) == std::cv_status::timeout) {
      return count_.load(std::memory_order_acquire) == 0 || generation_ != generation ? 0 : 1;
    }
  }
  return 0;
}

void GroupImpl::notify(QueueImpl* q, Block&& block) {
  {
    std::lock_guard<std::mutex> g(lock_);
    if (count_.load(std::memory_order_acquire) != 0) {
      q->retain();
      notify_.push_back(Waiting{q, std::move(block)});
      return;
    }
  }
  submit(q, std::move(block), false, nullptr);
}

}  // namespace dispatch::detail

namespace dispatch {

Group::Group(const Group& o) noexcept : impl_(o.impl_) {
  if (impl_) impl_->retain();
}

Group::~Group() {
  if (impl_) impl_->release();
}

Group Group::create() {
  Group g;
  g.impl_ = new detail::GroupImpl;
  return g;
}

void Group::enter() const noexcept { impl_->enter(); }
// A waiter may return (and drop the group) as soon as the count is zero,
// while this thread is still waking the others: it holds a reference
// throughout.
void Group::leave() const noexcept {
  detail::GroupImpl* g = impl_;  // this handle, too, may be gone once the count is zero
  g->retain();
  g->leave();
  g->release();
}
long Group::wait(Time timeout) const { return impl_->wait(timeout); }
void Group::notify(const Queue& queue, Block block) const { impl_->notify(queue.impl(), std::move(block)); }

}  // namespace dispatch
