// Event sources: timers, descriptors and process exits.
#include "Dispatch/Source.h"

#include "Dispatch/Queue.h"
#include "Fatal.h"
#include "QueueImpl.h"
#include "SourceImpl.h"

#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace dispatch::detail {

// Turns timer deadlines and descriptor readiness into handler calls on a queue. The manager calls
// fire or fdReady, which record the event under lock_ and try deliverLocked; runHandler then takes
// the counts, calls the handler unlocked, and queues another call, arms the descriptor again or
// hands over to cancellation. A new source is inactive, so nothing is watched until activate or
// resume runs. References move by hand between handles, manager and queued blocks, so a changed
// path must keep them balanced.
SourceImpl::SourceImpl(SourceKind kind, uintptr_t handle, int fd, QueueImpl* queue)
    : kind_(kind), handle_(handle), fd_(fd), queue_(queue) {
  queue_->retain();
}

SourceImpl::~SourceImpl() {
  if (kind_ == SourceKind::ProcessExit) close(fd_);  // the pidfd is ours
  queue_->release();
}

uint32_t SourceImpl::epollEvents() const noexcept { return kind_ == SourceKind::Write ? EPOLLOUT : EPOLLIN; }

// kTimeNow is replaced by a real clock reading because fire does arithmetic on start_. An interval
// of zero makes a one-shot timer. On an inactive source the values are only stored; activate or
// resume arms them.
void SourceImpl::setTimer(Time start, uint64_t interval, uint64_t leeway) {
  if (kind_ != SourceKind::Timer) return;
  std::lock_guard<std::mutex> g(lock_);
  start_ = start == kTimeNow ? now() : start;
  interval_ = interval == 0 ? kTimeForever : interval;
  leeway_ = leeway;
  pending_ = pendingData_ = 0;  // events of the old timer are dropped
  if (!inactive_ && !cancelled_.load(std::memory_order_relaxed)) armLocked();
}

// The guard is destroyed before h, so the old handler, swapped into h, is let go after unlocking
// and its captures may call back into this source. With an empty block, events are consumed
// without a call.
void SourceImpl::setEventHandler(Block&& handler) {
  auto h = handler ? std::make_shared<Block>(std::move(handler)) : nullptr;
  std::lock_guard<std::mutex> g(lock_);
  handler_.swap(h);
}

void SourceImpl::setCancelHandler(Block&& handler) {
  auto h = handler ? std::make_shared<Block>(std::move(handler)) : nullptr;
  std::lock_guard<std::mutex> g(lock_);
  cancelHandler_.swap(h);
}

// Starts watching: the timer's deadline or the descriptor.
void SourceImpl::armLocked() {
  Manager& m = Manager::shared();
  if (kind_ == SourceKind::Timer) {
    if (start_ == kTimeForever) {
      if (m.unschedule(this)) release();
    } else if (m.schedule(this, start_)) {
      // Only a new heap entry needs a reference; moving one already there keeps its own.
      retain();
    }
    return;
  }
  if (!watching_) {
    if (!m.watch(fd_, epollEvents(), this)) fatal("cannot watch descriptor %d", fd_);
    watching_ = true;
    retain();
  }
}

void SourceImpl::activate() {
  std::lock_guard<std::mutex> g(lock_);
  if (!inactive_) return;
  inactive_ = false;
  // Gives back the one suspension a new source starts with; suspend calls made before activation
  // still hold delivery off.
  --suspended_;
  if (!cancelled_.load(std::memory_order_relaxed)) armLocked();
  deliverLocked();
}

void SourceImpl::resume() {
  std::lock_guard<std::mutex> g(lock_);
  if (inactive_) {
    inactive_ = false;
    if (!cancelled_.load(std::memory_order_relaxed)) armLocked();
  } else if (suspended_ == 0) {
    fatal("a source was resumed more often than it was suspended");
  }
  --suspended_;
  // A descriptor whose event was used up is armed here because runHandler skips that step while
  // suspended. With a call in progress or events pending, the end of the handler call does it
  // instead.
  if (suspended_ == 0 && sleeping_ && !delivering_ && !pending_ && kind_ != SourceKind::ProcessExit &&
      !cancelled_.load(std::memory_order_relaxed)) {
    sleeping_ = false;
    Manager::shared().rearm(fd_, epollEvents(), this);
  }
  deliverLocked();
}

void SourceImpl::suspend() {
  std::lock_guard<std::mutex> g(lock_);
  ++suspended_;
}

void SourceImpl::cancel() {
  bool dropTimer = false;
  std::shared_ptr<Block> dropped;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (cancelled_.exchange(true, std::memory_order_acq_rel)) return;
    Manager& m = Manager::shared();
    if (kind_ == SourceKind::Timer) {
      // False also covers a timer that is just being fired; fire then finds cancelled_ set and
      // drops that reference itself.
      dropTimer = m.unschedule(this);
    } else if (watching_) {
      m.unwatch(fd_);
      watching_ = false;
      m.releaseLater(this);  // an event taken before the unwatch may still name this source
    }
    // With a call queued or running, runHandler queues the cancel handler when it ends, so the two
    // never overlap.
    if (!delivering_) dropped = queueCancelLocked();
  }
  if (dropTimer) release();
}

std::shared_ptr<Block> SourceImpl::queueCancelLocked() {
  if (cancelQueued_) return nullptr;
  cancelQueued_ = true;
  if (std::shared_ptr<Block> h = std::move(cancelHandler_)) {
    retain();
    submit(queue_, Block([this, h] {
             (*h)();
             release();
           }),
           false, nullptr);
  }
  return std::move(handler_);  // no more events: the caller drops it after unlocking
}

void SourceImpl::deliverLocked() {
  if (delivering_ || suspended_ > 0 || pending_ == 0 || cancelled_.load(std::memory_order_relaxed)) return;
  delivering_ = true;
  retain();
  submit(queue_, Block([this] { runHandler(); }), false, nullptr);
}

void SourceImpl::runHandler() {
  std::shared_ptr<Block> h;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (!cancelled_.load(std::memory_order_relaxed)) {
      // data_ keeps this value until the next call, so the handler reads a stable number while new
      // events gather in pendingData_.
      data_.store(pendingData_, std::memory_order_relaxed);
      pending_ = pendingData_ = 0;
      h = handler_;
    }
  }
  // Called without lock_, which is not recursive, so the handler may itself cancel or suspend the
  // source. The copy in h keeps the block alive if it is replaced meanwhile.
  if (h) (*h)();
  h.reset();
  std::shared_ptr<Block> dropped;
  {
    std::lock_guard<std::mutex> g(lock_);
    delivering_ = false;
    if (cancelled_.load(std::memory_order_relaxed)) {
      dropped = queueCancelLocked();
    } else if (pending_) {
      deliverLocked();
    } else if (sleeping_ && suspended_ == 0 && kind_ != SourceKind::ProcessExit) {
      sleeping_ = false;  // a process exits once: its watch is not armed again
      Manager::shared().rearm(fd_, epollEvents(), this);
    }
  }
  dropped.reset();
  // May destroy the source, so it must come after the guard's scope has ended.
  release();
}

void SourceImpl::fire() {
  bool drop = false;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (heapIndex != kNotScheduled) {
      drop = true;  // set again while this deadline was being fired: the new one counts
    } else if (cancelled_.load(std::memory_order_relaxed) || start_ == kTimeForever) {
      drop = true;
    } else {
      Time t = now();
      uint64_t count = 1;
      if (interval_ == kTimeForever) {
        start_ = kTimeForever;
        drop = true;
      } else {
        // Missed periods are folded into one call: with start_ 100, interval_ 10 and t 135, count
        // is 1 + 35 / 10 = 4 and the next deadline is 140, still in step with the first.
        if (t > start_) count += (t - start_) / interval_;
        start_ = time(start_, static_cast<int64_t>(count * interval_));
        // The manager's reference passes on to the new heap entry, so drop stays false.
        Manager::shared().schedule(this, start_);
      }
      pending_ += count;
      pendingData_ += count;
      deliverLocked();
    }
  }
  if (drop) release();
}

void SourceImpl::fdReady(uint32_t events) {
  std::lock_guard<std::mutex> g(lock_);
  if (cancelled_.load(std::memory_order_relaxed) || !watching_) return;
  sleeping_ = true;  // the one-shot watch is used up
  uint64_t data = 1;
  if (kind_ == SourceKind::Read) {
    int available = 0;
    // At end of file no bytes are available, so data stays 1 and the handler still runs.
    if (ioctl(fd_, FIONREAD, &available) == 0 && available > 0) data = static_cast<uint64_t>(available);
  } else if (kind_ == SourceKind::ProcessExit) {
    data = kProcessExit;
  }
  ++pending_;
  pendingData_ = kind_ == SourceKind::Timer ? pendingData_ + data : data;
  deliverLocked();
}

}  // namespace dispatch::detail

namespace dispatch {

using detail::SourceImpl;

Source::Source(const Source& o) noexcept : impl_(o.impl_) {
  if (impl_) impl_->retain();
}

Source::~Source() {
  if (impl_) impl_->release();
}

// A source without a queue delivers on the default global queue.
static detail::QueueImpl* queueFor(const Queue& queue) {
  return queue ? queue.impl() : detail::rootQueue(QoS::Default);
}

Source Source::timer(const Queue& queue) { return Source(new SourceImpl(SourceKind::Timer, 0, -1, queueFor(queue))); }

Source Source::read(int fd, const Queue& queue) {
  if (fd < 0) return Source();
  return Source(new SourceImpl(SourceKind::Read, static_cast<uintptr_t>(fd), fd, queueFor(queue)));
}

Source Source::write(int fd, const Queue& queue) {
  if (fd < 0) return Source();
  return Source(new SourceImpl(SourceKind::Write, static_cast<uintptr_t>(fd), fd, queueFor(queue)));
}

// The pidfd polls readable when the process ends, so exits share the epoll path with reads. If it
// cannot be opened, for example because no such process exists, the result is a null source.
Source Source::processExit(pid_t pid, const Queue& queue) {
  if (pid <= 0) return Source();
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return Source();
  return Source(new SourceImpl(SourceKind::ProcessExit, static_cast<uintptr_t>(pid), pidfd, queueFor(queue)));
}

SourceKind Source::kind() const noexcept { return impl_->kind(); }
uintptr_t Source::handle() const noexcept { return impl_->handle(); }
void Source::setTimer(Time start, uint64_t interval, uint64_t leeway) const {
  impl_->setTimer(start, interval, leeway);
}
void Source::setEventHandler(Block handler) const { impl_->setEventHandler(std::move(handler)); }
void Source::setCancelHandler(Block handler) const { impl_->setCancelHandler(std::move(handler)); }
void Source::activate() const { impl_->activate(); }
void Source::resume() const { impl_->resume(); }
void Source::suspend() const { impl_->suspend(); }
void Source::cancel() const { impl_->cancel(); }
bool Source::isCancelled() const noexcept { return impl_->isCancelled(); }
uint64_t Source::data() const noexcept { return impl_->data(); }

}  // namespace dispatch
