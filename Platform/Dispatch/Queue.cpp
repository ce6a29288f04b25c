// Serial, concurrent, global and main queues; sync, async, barriers, apply.
#include "Dispatch/Queue.h"

#include "Dispatch/Group.h"
#include "Fatal.h"
#include "Futex.h"
#include "GroupImpl.h"
#include "Manager.h"
#include "Pool.h"
#include "QueueImpl.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

namespace dispatch::detail {

namespace {

// Top of this thread's stack of frames. The frames live on the thread's call stack and are linked
// through prev, so they must be popped in the reverse order of pushing.
thread_local Frame* tFrame = nullptr;
thread_local QoS tQoS = QoS::Unspecified;

// How many nodes a drain runs before it lets other work of its target go
// first (it queues itself again).
constexpr size_t kDrainBatch = 1024;
constexpr size_t kMainBatch = 256;
// syncRef() keeps the queues it must acquire in fixed arrays of this size, and a longer chain of
// targets is fatal.
constexpr size_t kMaxChain = 16;

// Yields after 64 spins, since the thread waited for may need this processor to get any further.
void backoff(unsigned spins) noexcept {
  if (spins < 64)
    cpuRelax();
  else
    sched_yield();
}

// The first queue on the way to the root that has a class decides: a serial queue without one that
// targets the utility global queue gives Utility.
QoS effectiveQoS(const QueueImpl* q) noexcept {
  for (; q; q = q->target())
    if (QoS c = q->qos(); c != QoS::Unspecified) return c;
  return QoS::Default;
}

[[noreturn]] void deadlock(const QueueImpl* q, const QueueImpl* held) {
  if (q == held)
    fatal("deadlock: sync onto queue \"%s\" from a thread that is already running it", q->label());
  fatal("deadlock: sync onto queue \"%s\" needs queue \"%s\", which the calling thread is already running",
        q->label(), held->label());
}

}  // namespace

Frame* currentFrame() noexcept { return tFrame; }
QoS& threadQoS() noexcept { return tQoS; }

FrameScope::FrameScope(QueueImpl* q, bool exclusive) noexcept : frame_{q, tFrame, exclusive} { tFrame = &frame_; }
FrameScope::~FrameScope() { tFrame = frame_.prev; }

QoSScope::QoSScope(QoS qos) noexcept : saved_(tQoS) { tQoS = qos; }
QoSScope::~QoSScope() { tQoS = saved_; }

// Only pool workers count in the pool's numbers. The answer is kept so that the destructor undoes
// exactly what was done here.
BlockingScope::BlockingScope() noexcept : worker_(isWorkerThread()) {
  if (worker_) Pool::shared().willBlock();
}
BlockingScope::~BlockingScope() {
  if (worker_) Pool::shared().didUnblock();
}

BlockNode::BlockNode(QueueImpl* q, Block&& b, bool isBarrier, GroupImpl* g) noexcept
    : Node(kNodeBlock), group(g), block(std::move(b)) {
  queue = q;
  barrier = isBarrier;
}

// The store comes before the wake, so a waiter about to sleep either sees 1 in ready or is woken.
// Its release order makes what this thread wrote before visible to the waiter.
void SyncNode::signal() noexcept {
  ready.store(1, std::memory_order_release);
  futexWake(&ready, 1);
}

// Short waits end in the spin and never reach the pool. Only a wait that may really sleep is
// reported as blocked. futexWait() sleeps only while ready is still 0, so a signal that falls
// between the check and the sleep is not lost.
void SyncNode::await() noexcept {
  if (spinUntil([this] { return ready.load(std::memory_order_acquire) != 0; }, kSpinNanoseconds)) return;
  BlockingScope blocking;
  while (!ready.load(std::memory_order_acquire)) futexWait(&ready, 0);
}

namespace {

// Runs f as work of q. A serial queue's drain has pushed its frame already;
// other queues get theirs here.
template <class F>
void runAs(QueueImpl* q, bool barrier, F&& f) {
  Frame frame{q, tFrame, barrier};
  bool ownFrame = !q->isSerial();
  if (ownFrame) tFrame = &frame;
  f();
  if (ownFrame) tFrame = frame.prev;
}

}  // namespace

void invoke(Node* n) {
  switch (n->kind) {
    case kNodeDrain: {
      // The target and its kind are read before the drain, because the drain may drop the last
      // reference to s. A concurrent target stays alive through the reference its push() took for
      // this drain node, and completed(false) gives that back.
      auto* s = static_cast<SerialQueue*>(n->queue);
      QueueImpl* t = s->target();
      bool slot = t->kind() == QueueImpl::kConcurrent;  // the drain holds a slot of its concurrent target
      s->drain(kDrainBatch);
      if (slot) t->completed(false);
      return;
    }
    case kNodeBlock: {
      auto* b = static_cast<BlockNode*>(n);
      QueueImpl* q = b->queue;
      bool barrier = b->barrier;
      {
        // A class set on the block itself wins over the classes of the queue and its targets.
        QoSScope qos(b->block.qos() != QoS::Unspecified ? b->block.qos() : effectiveQoS(q));
        runAs(q, barrier, b->block);
      }
      GroupImpl* g = b->group;
      delete b;  // the block's captures go before the group is left
      // The reference taken when the block was submitted keeps the group alive through leave(), so
      // it is dropped second.
      if (g) {
        g->leave();
        g->release();
      }
      // Comes last because it gives back the node's reference on q, which may be the final one.
      if (q->kind() == QueueImpl::kConcurrent) q->completed(barrier);
      return;
    }
    case kNodeSyncRun: {
      // The node lies on the waiting caller's stack and may vanish once signalled, so the queue's
      // slot is given back first and the signal is the last use of s.
      auto* s = static_cast<SyncNode*>(n);
      QueueImpl* q = s->queue;
      bool barrier = s->barrier;
      runAs(q, barrier, *s->fn);
      if (q->kind() == QueueImpl::kConcurrent) q->completed(barrier);
      s->signal();
      return;
    }
    case kNodeSync:
      static_cast<SyncNode*>(n)->signal();
      return;
  }
}

// ---- QueueImpl ------------------------------------------------------------

QueueImpl::QueueImpl(Kind kind, const char* label, QoS qos, QueueImpl* target)
    : kind_(kind), qos_(qos), target_(target), label_(label ? label : "") {
  // The target exists before the queue that uses it and is never changed afterwards, so a chain of
  // targets always ends and cannot form a loop.
  if (target_) target_->retain();
}

QueueImpl::~QueueImpl() {
  for (const Specific& s : specifics_)
    if (s.destructor && s.value) s.destructor(s.value);
  if (target_) target_->release();
}

// The larger number wins: a floor of 0x19 over a class of 0x11 gives 0x19, while the initial floor
// of 0 leaves the class as it is.
QoS QueueImpl::qos() const noexcept {
  uint8_t floor = floor_.load(std::memory_order_relaxed);
  return static_cast<QoS>(std::max(floor, static_cast<uint8_t>(qos_)));
}

// A null value removes the key. The replaced value is destroyed only after the lock is released,
// because the destructor is the caller's code and may use this queue's specifics itself. Setting
// the same value again does not destroy it.
void QueueImpl::setSpecific(const void* key, void* value, void (*destructor)(void*)) {
  Specific old{nullptr, nullptr, nullptr};
  {
    UnfairLock::Guard g(specificsLock_);
    auto it = std::find_if(specifics_.begin(), specifics_.end(), [&](const Specific& s) { return s.key == key; });
    if (it != specifics_.end()) {
      old = *it;
      if (value)
        *it = Specific{key, value, destructor};
      else
        specifics_.erase(it);
    } else if (value) {
      specifics_.push_back(Specific{key, value, destructor});
    }
  }
  if (old.destructor && old.value && old.value != value) old.destructor(old.value);
}

void* QueueImpl::getSpecific(const void* key) const {
  UnfairLock::Guard g(specificsLock_);
  for (const Specific& s : specifics_)
    if (s.key == key) return s.value;
  return nullptr;
}

// The global queue's own class picks the pool's list; the class of the queue the node came from
// plays no part here.
void RootQueue::push(Node* n) { Pool::shared().push(n, qos()); }

// ---- Serial queues ----------------------------------------------------------

SerialQueue::SerialQueue(Kind kind, const char* label, QoS qos, QueueImpl* target)
    : QueueImpl(kind, label, qos, target), tail_(&stub_), head_(&stub_) {
  drainNode_.queue = this;
}

void SerialQueue::push(Node* n) {
  n->next.store(nullptr, std::memory_order_relaxed);
  // Counting before linking keeps the count at least the number of linked
  // nodes; the owner waits for a counted node's link in pop().
  bool first = count_.fetch_add(1, std::memory_order_acq_rel) == 0;
  // This is the owner's reference. It travels with the ownership and is dropped by drain() or
  // releaseSync() when the count returns to 0.
  if (first) retain();
  // The exchange fixes the node's place among concurrent producers. Until the next line links it,
  // the list has a gap at prev, which pop() waits out.
  Node* prev = tail_.exchange(n, std::memory_order_acq_rel);
  prev->next.store(n, std::memory_order_release);
  if (first) scheduleDrain();
}

// Only the thread that has just gained or is giving up ownership calls this, so the single drain
// node is never in two places at once.
void SerialQueue::scheduleDrain() { target()->push(&drainNode_); }

// Many producers append at tail_, but only the owner moves head_, so taking a node needs no lock.
// The stub keeps the list from ever being empty. A call on a queue whose count is 0 would spin
// until somebody pushes.
Node* SerialQueue::pop() noexcept {
  for (unsigned spins = 0;; ++spins) {
    Node* head = head_;
    Node* next = head->next.load(std::memory_order_acquire);
    // The stub is no work, so it is stepped over. With nothing behind it, the counted node is
    // still being linked.
    if (head == &stub_) {
      if (!next) {
        backoff(spins);
        continue;
      }
      head_ = head = next;
      next = next->next.load(std::memory_order_acquire);
    }
    // A node with a successor can be taken without touching tail_.
    if (next) {
      head_ = next;
      return head;
    }
    if (tail_.load(std::memory_order_acquire) != head) {
      backoff(spins);  // a producer is between its exchange and its link
      continue;
    }
    // head is the last node: put the stub behind it so it can be taken.
    stub_.next.store(nullptr, std::memory_order_relaxed);
    // With A alone, the exchange returns A, A's next becomes the stub, head_ moves to the stub and
    // A is returned. If a producer appended B just before the exchange, the stub goes behind B
    // instead, and A is taken once that producer has linked B to it.
    Node* prev = tail_.exchange(&stub_, std::memory_order_acq_rel);
    prev->next.store(&stub_, std::memory_order_release);
    next = head->next.load(std::memory_order_acquire);
    if (next) {
      head_ = next;
      return head;
    }
    backoff(spins);
  }
}

// Leaves the queue in one of three ways: handed to a sync caller, given up at count 0, or
// scheduled again after limit nodes.
void SerialQueue::drain(size_t limit) {
  bool last = false;
  {
    FrameScope frame(this, true);
    for (size_t done = 0;;) {
      Node* n = pop();
      if (n->kind == kNodeSync) {
        // The waiting sync caller takes over the queue and this node's count.
        static_cast<SyncNode*>(n)->signal();
        return;
      }
      invoke(n);
      // A node is uncounted only after it has run, so pushes made meanwhile see a nonzero count
      // and do not schedule a second drain. Once the count reaches 0, another thread may become
      // the owner at once, so neither head_ nor the list may be touched after that.
      if (count_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        last = true;
        break;
      }
      if (++done >= limit) break;
    }
  }
  // The frame is already popped here. After scheduleDrain() another thread may be running this
  // queue, so nothing of it is used afterwards; the owner's reference passes to that next drain.
  if (last)
    release();  // may destroy the queue
  else
    scheduleDrain();
}

void SerialQueue::acquireSync(bool) {
  uint64_t idle = 0;
  // An idle queue is taken by moving the count from 0 to 1, without a node or a drain. The count
  // of 1 makes later pushes queue up behind the sync block.
  if (count_.compare_exchange_strong(idle, 1, std::memory_order_acquire, std::memory_order_relaxed)) {
    retain();
    return;
  }
  // If the queue went idle since the failed exchange, push() itself moves the count from 0 and
  // schedules a drain, which pops this node and signals it. Either way the caller owns the queue
  // when await() returns, and the node's count stays until releaseSync().
  SyncNode n(kNodeSync, this, false, nullptr);
  push(&n);
  n.await();
}

// Pushes made during the sync block saw a nonzero count and scheduled nothing, so the drain has to
// be started here. With two blocks added meanwhile the count goes from 3 to 2 and a drain follows.
void SerialQueue::releaseSync(bool) {
  if (count_.fetch_sub(1, std::memory_order_acq_rel) == 1)
    release();
  else
    scheduleDrain();
}

// ---- Concurrent queues ------------------------------------------------------

bool ConcurrentQueue::mayStart(const Node* n) const noexcept {
  // Judges only what is running, not what is waiting; callers look at the list themselves to keep
  // the order.
  if (barrierRunning_) return false;
  return n->barrier ? running_ == 0 : true;
}

Node* ConcurrentQueue::takeStartable() noexcept {
  Node* list = nullptr;
  Node* lastTaken = nullptr;
  // Stops at the first node that cannot start, so nothing overtakes a waiting barrier. With
  // nothing running and A, B, barrier C, D in the list, A and B are taken and running_ becomes 2.
  // C is taken when both have completed, and D after C.
  while (first_ && mayStart(first_)) {
    Node* n = first_;
    first_ = n->next.load(std::memory_order_relaxed);
    if (!first_) last_ = nullptr;
    if (n->barrier)
      barrierRunning_ = true;
    else
      ++running_;
    n->next.store(nullptr, std::memory_order_relaxed);
    if (lastTaken)
      lastTaken->next.store(n, std::memory_order_relaxed);
    else
      list = n;
    lastTaken = n;
  }
  return list;
}

// Called with lock_ released, because pushing to the target takes other locks. The nodes are
// already counted as running.
void ConcurrentQueue::start(Node* list) noexcept {
  while (list) {
    Node* n = list;
    list = n->next.load(std::memory_order_relaxed);  // read before the node is handed on
    if (n->kind == kNodeSync)
      static_cast<SyncNode*>(n)->signal();
    else
      target()->push(n);
  }
}

void ConcurrentQueue::push(Node* n) {
  retain();  // one reference per node, given back by completed()
  n->next.store(nullptr, std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> g(lock_);
    // A node that could start still waits when others are queued; otherwise a steady stream of
    // ordinary blocks could hold a barrier back forever. The drain node of a serial queue
    // targeting this one is treated as an ordinary block.
    if (first_ || !mayStart(n)) {
      if (last_)
        last_->next.store(n, std::memory_order_relaxed);
      else
        first_ = n;
      last_ = n;
      return;
    }
    if (n->barrier)
      barrierRunning_ = true;
    else
      ++running_;
  }
  start(n);
}

void ConcurrentQueue::acquireSync(bool barrier) {
  SyncNode n(kNodeSync, this, barrier, nullptr);
  retain();
  {
    std::lock_guard<std::mutex> g(lock_);
    if (!first_ && mayStart(&n)) {
      if (barrier)
        barrierRunning_ = true;
      else
        ++running_;
      return;
    }
    if (last_)
      last_->next.store(&n, std::memory_order_relaxed);
    else
      first_ = &n;
    last_ = &n;
  }
  // The thread that signals has already counted this node in takeStartable(), so the counters must
  // not be changed again here.
  n.await();
}

// The slot is freed and the next nodes are counted under one lock, so no push can slip in between.
// The release comes last, since start() still needs this queue.
void ConcurrentQueue::completed(bool barrier) noexcept {
  Node* list;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (barrier)
      barrierRunning_ = false;
    else
      --running_;
    list = takeStartable();
  }
  start(list);
  release();
}

// ---- The main queue ---------------------------------------------------------

MainQueue::MainQueue() : SerialQueue(kMain, "com.orvane.main", QoS::UserInteractive, nullptr) {
  wakeFD_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFD_ < 0) fatal("cannot make the main queue's eventfd (errno %d)", errno);
}

// The main queue has no target to push its drain node to, so it makes the eventfd readable
// instead.
void MainQueue::scheduleDrain() {
  uint64_t one = 1;
  ssize_t r;
  do r = write(wakeFD_, &one, sizeof one);
  while (r < 0 && errno == EINTR);
}

void MainQueue::drainOnMainThread() {
  uint64_t value;
  // The read empties the eventfd before the drain starts. A wake written during the drain, such as
  // the one for work left after a full batch, then stays readable for the next round.
  while (read(wakeFD_, &value, sizeof value) < 0 && errno == EINTR) {
  }
  for (Frame* f = tFrame; f; f = f->prev)
    if (f->queue == this) return;  // inside a main-queue block: the outer drain goes on
  // drain() would spin in pop() on an empty queue, so a call without pending work must stop here.
  if (hasWork()) drain(kMainBatch);
}

RootQueue* rootQueue(QoS qos) noexcept {
  // These are never deleted, so a worker that is still running while the process exits can go on
  // using them.
  static RootQueue* const roots[] = {
      new RootQueue("com.orvane.global.background", QoS::Background),
      new RootQueue("com.orvane.global.utility", QoS::Utility),
      new RootQueue("com.orvane.global.default", QoS::Default),
      new RootQueue("com.orvane.global.user-initiated", QoS::UserInitiated),
      new RootQueue("com.orvane.global.user-interactive", QoS::UserInteractive),
  };
  switch (qos) {
    case QoS::Background:
      return roots[0];
    case QoS::Utility:
      return roots[1];
    case QoS::UserInitiated:
      return roots[3];
    case QoS::UserInteractive:
      return roots[4];
    default:
      return roots[2];
  }
}

MainQueue* theMainQueue() noexcept {
  static MainQueue* const q = new MainQueue;
  return q;
}

void submit(QueueImpl* q, Block&& block, bool barrier, GroupImpl* group) {
  // A barrier has meaning only on a concurrent queue made by the program. On a global queue the
  // block runs as an ordinary one, and a serial queue excludes other blocks anyway.
  if (q->kind() != QueueImpl::kConcurrent) barrier = false;
  q->push(new BlockNode(q, std::move(block), barrier, group));
}

}  // namespace dispatch::detail

// ---- Public interface -------------------------------------------------------

namespace dispatch {

using namespace detail;

QoS currentQoS() noexcept {
  if (tQoS != QoS::Unspecified) return tQoS;
  if (!tFrame && isMainThread()) return QoS::UserInteractive;
  return QoS::Unspecified;
}

Block makeBlock(unsigned flags, QoS qos, int, Block body) {
  // A class given by the caller wins; the current one is recorded only when none was given, at the
  // time the block is made.
  if (qos == QoS::Unspecified && (flags & kBlockAssignCurrent)) qos = currentQoS();
  body.setQoS(qos);
  return body;
}

Queue::Queue(const Queue& o) noexcept : impl_(o.impl_) {
  if (impl_) impl_->retain();
}

Queue::~Queue() {
  if (impl_) impl_->release();
}

// An empty Queue stands for no target and selects the global queue of the given class. A serial
// queue may target a concurrent one, where its drain takes one slot.
static QueueImpl* targetFor(const Queue& target, QoS qos, bool concurrent, const char* label) {
  QueueImpl* t = target.impl();
  if (!t) return rootQueue(qos);
  if (concurrent && t->kind() == QueueImpl::kConcurrent)
    fatal("queue \"%s\": a concurrent queue cannot target the concurrent queue \"%s\"", label ? label : "",
          t->label());
  return t;
}

// A new queue starts with one reference, which the returned Queue takes over.
Queue Queue::serial(const char* label, QoS qos, const Queue& target) {
  return Queue(new SerialQueue(QueueImpl::kSerial, label, qos, targetFor(target, qos, false, label)));
}

Queue Queue::serial(const char* label, QoS qos) { return serial(label, qos, Queue()); }

Queue Queue::concurrent(const char* label, QoS qos, const Queue& target) {
  return Queue(new ConcurrentQueue(label, qos, targetFor(target, qos, true, label)));
}

Queue Queue::concurrent(const char* label, QoS qos) { return concurrent(label, qos, Queue()); }

const char* Queue::label() const noexcept { return impl_->label(); }

QueueKind Queue::kind() const noexcept {
  return impl_->isSerial() ? QueueKind::Serial : QueueKind::Concurrent;
}

QoS Queue::qos() const noexcept { return impl_->qos(); }

void Queue::setQoSFloor(QoS floor, int) const noexcept { impl_->setQoSFloor(floor); }

void Queue::async(Block block) const { submit(impl_, std::move(block), false, nullptr); }

void Queue::async(const Group& group, Block block) const {
  GroupImpl* g = group.impl();
  // Entering before the submission means that a wait on the group right after this call already
  // counts the block. invoke() undoes both steps when the block has run.
  g->enter();
  g->retain();
  submit(impl_, std::move(block), false, g);
}

void Queue::barrierAsync(Block block) const { submit(impl_, std::move(block), true, nullptr); }

void Queue::after(Time when, Block block) const {
  // A block for this time is dropped without ever running.
  if (when == kTimeForever) return;
  if (when == kTimeNow || when <= now()) {
    async(std::move(block));
    return;
  }
  scheduleAfter(when, impl_, std::move(block));
}

// Runs f on the calling thread after acquiring the queue and its targets, unless the chain ends at
// the main queue.
void Queue::syncRef(FunctionRef<void()> f, bool barrier) const {
  QueueImpl* q = impl_;
  // Everything the block needs, from this queue outwards to the global
  // queue: each is checked against what this thread already runs.
  QueueImpl* chain[kMaxChain];
  bool held[kMaxChain];
  size_t depth = 0;
  bool threadBound = false;
  for (QueueImpl* e = q; e->kind() != QueueImpl::kRoot; e = e->target()) {
    if (depth == kMaxChain) fatal("queue \"%s\": too many target queues", q->label());
    // The barrier applies only to the queue the caller named; a concurrent target further out is
    // entered as an ordinary reader.
    bool exclusive = e->isSerial() || (e == q && barrier);
    bool reader = false;
    for (Frame* fr = tFrame; fr; fr = fr->prev) {
      if (fr->queue != e) continue;
      // One side being exclusive is enough: a barrier sync from inside a block of the same
      // concurrent queue would wait for that very block.
      if (exclusive || fr->exclusive) deadlock(q, e);
      reader = true;  // already running a block of this concurrent queue
    }
    if (e->kind() == QueueImpl::kMain) {
      // Holds even with no frame for the main queue, because the waiting thread is the one that
      // would have to drain it.
      if (isMainThread()) deadlock(q, e);
      threadBound = true;
      break;
    }
    chain[depth] = e;
    // A queue already held as a reader is not acquired twice. The second request could wait behind
    // a queued barrier, which itself waits for this thread's first slot.
    held[depth] = reader;
    ++depth;
  }

  if (threadBound) {
    // The main queue's work runs on the main thread: hand the call over and
    // wait for it.
    SyncNode node(kNodeSyncRun, q, barrier && q->kind() == QueueImpl::kConcurrent, &f);
    q->push(&node);
    node.await();
    return;
  }

  // Restores the frames and gives back what was acquired, also when f throws. Only the first count
  // entries are released.
  struct Held {
    QueueImpl** chain;
    bool* held;
    size_t count = 0;
    bool barrier;
    Frame* savedFrame = tFrame;
    ~Held() {
      tFrame = savedFrame;
      for (size_t i = 0; i < count; ++i)
        if (!held[i]) chain[i]->releaseSync(i == 0 && barrier);
    }
  } guard{chain, held, 0, barrier};

  // Goes from the queue outwards. Holding a serial target first would block: a busy inner queue
  // drains inside that target, so its drain could not reach this caller's node.
  for (size_t i = 0; i < depth; ++i) {
    if (!held[i]) chain[i]->acquireSync(i == 0 && barrier);
    guard.count = i + 1;
  }
  Frame frames[kMaxChain + 1];
  // A global queue excludes nothing, so it needs only a frame that names it as the current queue.
  if (depth == 0) {
    frames[0] = Frame{q, tFrame, false};  // a global queue
    tFrame = &frames[0];
  }
  // Pushes the outermost queue first, so q ends on top and is what currentQueueLabel() reports
  // inside f.
  for (size_t i = depth; i-- > 0;) {
    frames[i] = Frame{chain[i], tFrame, chain[i]->isSerial() || (i == 0 && barrier)};
    tFrame = &frames[i];
  }
  f();
}

void Queue::setSpecific(const void* key, void* value, void (*destructor)(void*)) const {
  impl_->setSpecific(key, value, destructor);
}

void* Queue::getSpecific(const void* key) const { return impl_->getSpecific(key); }

Queue mainQueue() noexcept {
  MainQueue* q = theMainQueue();
  // The Queue's destructor releases one reference, so one is added for it here and the shared
  // queue's own reference remains.
  q->retain();
  return Queue(q);
}

Queue globalQueue(QoS qos) noexcept {
  RootQueue* q = rootQueue(qos);
  q->retain();
  return Queue(q);
}

Queue globalQueue(long identifier) noexcept {
  // Accepts the older priority numbers as well as the class values; 0 and unknown numbers give the
  // default queue.
  switch (identifier) {
    case 2:
      return globalQueue(QoS::UserInitiated);
    case -2:
      return globalQueue(QoS::Utility);
    case SHRT_MIN:
      return globalQueue(QoS::Background);
    case 0x09:
    case 0x11:
    case 0x15:
    case 0x19:
    case 0x21:
      return globalQueue(static_cast<QoS>(identifier));
    default:
      return globalQueue(QoS::Default);
  }
}

// The main thread counts as being on the main queue even outside any block. The pointer is
// borrowed, not retained.
static const QueueImpl* currentQueue() noexcept {
  if (tFrame) return tFrame->queue;
  if (isMainThread()) return theMainQueue();
  return nullptr;
}

void* getSpecific(const void* key) noexcept {
  // A value on the queue itself hides one with the same key on its targets.
  for (const QueueImpl* q = currentQueue(); q; q = q->target())
    if (void* v = q->getSpecific(key)) return v;
  return nullptr;
}

const char* currentQueueLabel() noexcept {
  const QueueImpl* q = currentQueue();
  return q ? q->label() : "";
}

void apply(size_t iterations, const Queue& queue, FunctionRef<void(size_t)> body) {
  if (iterations == 0) return;
  if (queue.kind() == QueueKind::Serial) {
    queue.sync([&] {
      for (size_t i = 0; i < iterations; ++i) body(i);
    });
    return;
  }
  // Helpers that start after the last iteration find nothing to do; the
  // state outlives the call for them.
  struct State {
    // next hands out indices and runs past count, finished adds up completed iterations, and done
    // is what the caller sleeps on.
    std::atomic<size_t> next{0};
    std::atomic<size_t> finished{0};
    std::atomic<uint32_t> done{0};
    size_t count;
    FunctionRef<void(size_t)> body;
    State(size_t n, FunctionRef<void(size_t)> b) : count(n), body(b) {}
    void work() {
      size_t ran = 0;
      // The atomic add gives each index to one thread, so relaxed order is enough; finished and
      // done carry the ordering.
      for (size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < count; ++ran) body(i);
      // Only the thread whose sum reaches count reports the end. Of 10 iterations, one thread adds
      // 6 and sees 6, the other adds 4 and sees 10, so it wakes the caller.
      if (ran && finished.fetch_add(ran, std::memory_order_acq_rel) + ran == count) {
        done.store(1, std::memory_order_release);
        futexWake(&done);
      }
    }
  };
  auto state = std::make_shared<State>(iterations, body);
  // The caller does a share itself, hence the minus one: 100 iterations on 8 processors give 7
  // helpers, 3 iterations give 2. An unknown processor count is reported as 0 and treated as 1.
  size_t helpers = std::min<size_t>(iterations, std::max(1u, std::thread::hardware_concurrency())) - 1;
  for (size_t h = 0; h < helpers; ++h) queue.async([state] { state->work(); });
  // The caller works through the indices too, so the loop gets done even if no helper finds a
  // thread.
  queue.sync([&] { state->work(); });
  if (!state->done.load(std::memory_order_acquire)) {
    BlockingScope blocking;
    while (!state->done.load(std::memory_order_acquire)) futexWait(&state->done, 0);
  }
}

void main() {
  if (!isMainThread()) fatal("main() must be called on the main thread");
  MainQueue* q = theMainQueue();
  for (;;) {
    pollfd p{q->wakeFD(), POLLIN, 0};
    // The result is not needed: after an interrupted poll the drain call simply finds out whether
    // there is work.
    poll(&p, 1, -1);
    q->drainOnMainThread();
  }
}

}  // namespace dispatch

// ---- The main run loop's hook -----------------------------------------------
//
// Kelvane's run loops lie below this library and must not link it. Kelvane
// exports _KRRunLoopSetMainQueueHook; when Kelvane is in the process, this
// library hands it the main queue's eventfd and drain function at load time,
// and the main thread's run loop then drains the main queue whenever it runs
// in a common mode.

extern "C" __attribute__((weak, visibility("default"))) void _KRRunLoopSetMainQueueHook(int wakeFD,
                                                                                       void (*drain)(void));

static void drainMainQueueFromRunLoop() { dispatch::detail::theMainQueue()->drainOnMainThread(); }

// The weak symbol is null when nothing in the process defines it, and then no hook is installed.
// The main queue is created on first use, so it can already be asked for at load time.
__attribute__((constructor)) static void installMainQueueHook() {
  if (_KRRunLoopSetMainQueueHook)
    _KRRunLoopSetMainQueueHook(dispatch::detail::theMainQueue()->wakeFD(), &drainMainQueueFromRunLoop);
}
