// Pool.h — the one thread pool under every queue.
//
// Nodes wait in one list per quality-of-service class; a worker takes the
// oldest node of the highest class. The pool starts a thread when work
// arrives and no thread is idle, as long as fewer threads than processors are
// busy. When every thread is busy the manager thread checks the pool every
// 20 ms and adds a thread when no work has finished since its last check
// (the busy threads are blocked), up to kMaxThreads. A thread that has
// waited five seconds without work ends; before it sleeps, a thread that
// runs out of work spins for a few microseconds, since waking it costs more. Waits in this library (sync,
// semaphores, groups) tell the pool that their thread is blocked, so a
// replacement starts at once.
#pragma once

#include "QueueImpl.h"

#include <condition_variable>
#include <mutex>

namespace dispatch::detail {

class Pool {
 public:
  static constexpr unsigned kMaxThreads = 64;
  static Pool& shared();

  void push(Node* n, QoS qos);

  void willBlock() noexcept;
  void didUnblock() noexcept;

  // Called by the manager thread: adds a thread when the pool is stuck.
  // Returns whether the pool wants to be checked again.
  bool monitor();

  unsigned threadCount();

 private:
  Pool();
  void workerMain();
  // Decides under the lock whether to start a thread; the caller starts it
  // after unlocking.
  bool wantThreadLocked() noexcept;
  void startThread();
  Node* popLocked() noexcept;

  static constexpr int kLevels = 5;
  std::mutex lock_;  // guards everything below; nothing nests inside
  std::condition_variable idleCV_;
  Node* first_[kLevels] = {};
  Node* last_[kLevels] = {};
  std::atomic<size_t> pending_{0};  // read without the lock by spinning threads
  unsigned spinning_ = 0;  // threads looking for work before they sleep
  unsigned threads_ = 0;
  unsigned idle_ = 0;
  unsigned wakeups_ = 0;  // idle threads already told to wake
  unsigned active_ = 0;   // running nodes and not blocked in a wait of ours
  uint64_t completed_ = 0;
  uint64_t completedAtCheck_ = 0;
  bool monitored_ = false;
  const unsigned processors_;
};

bool isWorkerThread() noexcept;

}  // namespace dispatch::detail
