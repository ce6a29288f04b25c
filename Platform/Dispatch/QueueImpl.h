// QueueImpl.h — the queue machinery shared by queues, groups, sources and the
// pool.
//
// Work moves as Nodes. A queue holds its pending nodes; when it has work it
// hands one node onwards to its target: a serial queue hands its drain node
// (the worker that runs it drains the queue), a concurrent queue hands each
// block node that may start, and a global (root) queue hands nodes to the
// pool. So a serial queue targeting another serial queue drains inside that
// queue's drain, which is what makes their blocks exclude each other.
//
// Ownership of a serial queue is a count: pending nodes plus one while a sync
// caller runs. Whoever moves the count from 0 owns the queue (drains it, or
// runs its sync block) and holds a reference on it; the owner either gives
// the queue up when the count returns to 0, or hands it to a waiting sync
// caller together with that reference.
//
// Each thread keeps a stack of Frames naming the queues it is running work
// of; sync looks at it to detect deadlocks, and the current queue's label and
// specific values are read from it.
#pragma once

#include "Dispatch/Block.h"
#include "Dispatch/Locks.h"
#include "Dispatch/QoS.h"
#include "Dispatch/Time.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace dispatch::detail {

class QueueImpl;
class SerialQueue;
class GroupImpl;

enum NodeKind : uint8_t {
  kNodeBlock,    // a BlockNode: run its block
  kNodeSync,     // a SyncNode: hand the queue over to the waiting sync caller
  kNodeSyncRun,  // a SyncNode: run the caller's function here, then wake it
  kNodeDrain,    // a DrainNode: drain the serial queue it belongs to
};

struct Node {
  std::atomic<Node*> next{nullptr};
  NodeKind kind;
  bool barrier = false;
  // The queue the work was submitted to: the serial queue of a drain node,
  // the concurrent or global queue of a block node (a serial queue's own
  // block nodes name it too).
  QueueImpl* queue = nullptr;

  explicit Node(NodeKind k) noexcept : kind(k) {}
};

struct BlockNode : Node {
  BlockNode(QueueImpl* q, Block&& b, bool isBarrier, GroupImpl* g) noexcept;
  GroupImpl* group;  // retained; left after the block
  Block block;
};

// Lives on the stack of the thread waiting in sync.
struct SyncNode : Node {
  SyncNode(NodeKind k, QueueImpl* q, bool isBarrier, const FunctionRef<void()>* f) noexcept : Node(k), fn(f) {
    queue = q;
    barrier = isBarrier;
  }
  void signal() noexcept;  // the waiter may return (and destroy the node) right after
  void await() noexcept;   // blocks the caller until signal()
  std::atomic<uint32_t> ready{0};
  const FunctionRef<void()>* fn;
};

struct DrainNode : Node {
  DrainNode() noexcept : Node(kNodeDrain) {}
};

// Runs a node handed out by a queue: on a pool worker, or inside the drain of
// a serial target queue.
void invoke(Node* n);

struct Frame {
  QueueImpl* queue;
  Frame* prev;
  bool exclusive;  // serial queue, barrier or sync barrier
};
Frame* currentFrame() noexcept;

class FrameScope {
 public:
  FrameScope(QueueImpl* q, bool exclusive) noexcept;
  ~FrameScope();
  FrameScope(const FrameScope&) = delete;
  FrameScope& operator=(const FrameScope&) = delete;

 private:
  Frame frame_;
};

// Sets the calling thread's recorded class for the scope.
class QoSScope {
 public:
  explicit QoSScope(QoS qos) noexcept;
  ~QoSScope();

 private:
  QoS saved_;
};
QoS& threadQoS() noexcept;

// Marks a blocking wait on a pool worker, so the pool may start another
// thread for the work that is queued meanwhile.
class BlockingScope {
 public:
  BlockingScope() noexcept;
  ~BlockingScope();

 private:
  bool worker_;
};

class QueueImpl {
 public:
  enum Kind : uint8_t { kRoot, kSerial, kConcurrent, kMain };

  QueueImpl(Kind kind, const char* label, QoS qos, QueueImpl* target);
  QueueImpl(const QueueImpl&) = delete;
  QueueImpl& operator=(const QueueImpl&) = delete;

  void retain() noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
  void release() noexcept {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  Kind kind() const noexcept { return kind_; }
  bool isSerial() const noexcept { return kind_ == kSerial || kind_ == kMain; }
  const char* label() const noexcept { return label_.c_str(); }
  QueueImpl* target() const noexcept { return target_; }
  QoS qos() const noexcept;
  void setQoSFloor(QoS floor) noexcept { floor_.store(static_cast<uint8_t>(floor), std::memory_order_relaxed); }

  // Accepts a node: a submitted block, a sync waiter, or the drain node of a
  // queue that targets this one.
  virtual void push(Node* n) = 0;
  // Gives the calling thread the right to run a sync block as this queue
  // would (waiting for it), and gives it back. barrier matters for
  // concurrent queues.
  virtual void acquireSync(bool barrier) = 0;
  virtual void releaseSync(bool barrier) = 0;
  // A block node or sync of a concurrent queue has finished.
  virtual void completed(bool barrier) noexcept {}

  void setSpecific(const void* key, void* value, void (*destructor)(void*));
  void* getSpecific(const void* key) const;

 protected:
  virtual ~QueueImpl();

 private:
  struct Specific {
    const void* key;
    void* value;
    void (*destructor)(void*);
  };

  std::atomic<uint32_t> refs_{1};
  const Kind kind_;
  std::atomic<uint8_t> floor_{0};
  const QoS qos_;
  QueueImpl* const target_;  // retained; null for root and main queues
  const std::string label_;
  mutable UnfairLock specificsLock_;  // guards specifics_; nothing nests inside
  std::vector<Specific> specifics_ QB_GUARDED_BY(specificsLock_);
};

// A global concurrent queue: nodes go straight to the pool. Immortal.
class RootQueue final : public QueueImpl {
 public:
  RootQueue(const char* label, QoS qos) : QueueImpl(kRoot, label, qos, nullptr) {}
  void push(Node* n) override;
  void acquireSync(bool) override {}
  void releaseSync(bool) override {}
};

class SerialQueue : public QueueImpl {
 public:
  SerialQueue(Kind kind, const char* label, QoS qos, QueueImpl* target);

  void push(Node* n) override;
  void acquireSync(bool barrier) override;
  void releaseSync(bool barrier) override;

  // Runs the queue's nodes; the caller owns the queue.
  void drain(size_t limit);

 protected:
  // Makes sure a drain will run (the queue has just gained an owner).
  virtual void scheduleDrain();
  bool hasWork() const noexcept { return count_.load(std::memory_order_acquire) != 0; }

 private:
  Node* pop() noexcept;  // only the owner; count_ says a node is there

  std::atomic<uint64_t> count_{0};
  alignas(64) std::atomic<Node*> tail_;
  alignas(64) Node* head_;
  Node stub_{kNodeDrain};
  DrainNode drainNode_;
};

class ConcurrentQueue final : public QueueImpl {
 public:
  ConcurrentQueue(const char* label, QoS qos, QueueImpl* target) : QueueImpl(kConcurrent, label, qos, target) {}

  void push(Node* n) override;
  void acquireSync(bool barrier) override;
  void releaseSync(bool barrier) override { completed(barrier); }
  void completed(bool barrier) noexcept override;

 private:
  // Takes the nodes that may start now off the front of the list; the lock
  // must be held.
  Node* takeStartable() noexcept;
  void start(Node* list) noexcept;
  bool mayStart(const Node* n) const noexcept;

  std::mutex lock_;  // guards everything below; nothing nests inside
  Node* first_ = nullptr;
  Node* last_ = nullptr;
  uint32_t running_ = 0;
  bool barrierRunning_ = false;
};

// The main queue, drained on the main thread.
class MainQueue final : public SerialQueue {
 public:
  MainQueue();
  int wakeFD() const noexcept { return wakeFD_; }
  // Drains pending blocks on the main thread (at most a batch). Does
  // nothing when the main thread is inside a main-queue block already.
  void drainOnMainThread();

 protected:
  void scheduleDrain() override;

 private:
  int wakeFD_;  // an eventfd, readable while a drain is wanted
};

RootQueue* rootQueue(QoS qos) noexcept;
MainQueue* theMainQueue() noexcept;

// Submits `block` to `q`; `group` (already entered and retained) is left
// when the block has finished.
void submit(QueueImpl* q, Block&& block, bool barrier, GroupImpl* group);
// Submits `block` to `q` at `when` (a future time).
void scheduleAfter(Time when, QueueImpl* q, Block&& block);

}  // namespace dispatch::detail
