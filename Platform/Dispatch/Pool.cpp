// The shared thread pool.
#include "Pool.h"

#include "Dispatch/MachineLoad.h"
#include "Futex.h"
#include "Manager.h"

#include <chrono>
#include <pthread.h>
#include <thread>

namespace dispatch::detail {

namespace {

thread_local bool tIsWorker = false;

int levelOf(QoS qos) noexcept {
  switch (qos) {
    case QoS::Background:
      return 0;
    case QoS::Utility:
      return 1;
    case QoS::UserInitiated:
      return 3;
    case QoS::UserInteractive:
      return 4;
    default:
      return 2;
  }
}

}  // namespace

bool isWorkerThread() noexcept { return tIsWorker; }

Pool& Pool::shared() {
  static Pool* pool = new Pool;  // never destroyed: workers may outlive static destructors
  return *pool;
}

Pool::Pool() : processors_(std::max(2u, std::thread::hardware_concurrency())) {}

bool Pool::wantThreadLocked() noexcept {
  if (idle_ > wakeups_ || threads_ >= kMaxThreads) return false;
  if (active_ + wakeups_ >= processors_) return false;
  ++threads_;
  return true;
}

void Pool::startThread() {
  try {
    std::thread([this] { workerMain(); }).detach();
  } catch (...) {
    std::lock_guard<std::mutex> g(lock_);
    --threads_;  // the monitor tries again
  }
}

void Pool::push(Node* n, QoS qos) {
  int level = levelOf(qos);
  n->next.store(nullptr, std::memory_order_relaxed);
  bool start = false;
  bool monitor = false;
  bool notify = false;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (last_[level])
      last_[level]->next.store(n, std::memory_order_relaxed);
    else
      first_[level] = n;
    last_[level] = n;
    ++pending_;
    if (pending_ <= spinning_) {
      // a spinning thread takes it
    } else if (idle_ > wakeups_) {
      ++wakeups_;
      notify = true;
    } else {
      start = wantThreadLocked();
      if (!start && !monitored_) monitor = monitored_ = true;
    }
  }
  if (notify) idleCV_.notify_one();  // outside the lock, which the woken thread wants at once
  if (start) startThread();
  if (monitor) Manager::shared().wake();
}

Node* Pool::popLocked() noexcept {
  for (int level = kLevels - 1; level >= 0; --level) {
    if (Node* n = first_[level]) {
      first_[level] = n->next.load(std::memory_order_relaxed);
      if (!first_[level]) last_[level] = nullptr;
      --pending_;
      return n;
    }
  }
  return nullptr;
}

void Pool::workerMain() {
  tIsWorker = true;
  pthread_setname_np(pthread_self(), "dispatch-worker");
  std::unique_lock<std::mutex> lk(lock_);
  for (;;) {
    Node* n = popLocked();
    // On a machine with more runnable threads than processors a spin only
    // delays the thread that would bring the work: sleep at once there.
    if (!n && !machineOversubscribed()) {
      // Spin without the lock; take it only when there is work and it is
      // free, so that spinning threads do not queue up on it.
      ++spinning_;
      lk.unlock();
      spinUntil([&] { return pending_.load(std::memory_order_relaxed) > 0 && lk.try_lock(); }, kSpinNanoseconds);
      if (!lk.owns_lock()) lk.lock();
      --spinning_;
      n = popLocked();
    }
    if (!n) {
      // Every wake-up takes one of the announced ones, spurious or not: at
      // worst a later push wakes a second thread, never none.
      ++idle_;
      std::cv_status status = idleCV_.wait_for(lk, std::chrono::seconds(5));
      --idle_;
      if (wakeups_ > 0) --wakeups_;
      if (status == std::cv_status::timeout && pending_ == 0) {
        --threads_;
        return;
      }
      continue;
    }
    ++active_;
    lk.unlock();
    invoke(n);
    lk.lock();
    --active_;
    ++completed_;
  }
}

void Pool::willBlock() noexcept {
  bool start = false;
  {
    std::lock_guard<std::mutex> g(lock_);
    --active_;
    if (pending_ > 0) start = wantThreadLocked();
  }
  if (start) startThread();
}

void Pool::didUnblock() noexcept {
  std::lock_guard<std::mutex> g(lock_);
  ++active_;
}

bool Pool::monitor() {
  bool start = false;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (pending_ == 0 || idle_ > wakeups_) {
      monitored_ = false;
      return false;
    }
    if (completed_ == completedAtCheck_ && threads_ < kMaxThreads) {
      ++threads_;
      start = true;
    }
    completedAtCheck_ = completed_;
  }
  if (start) startThread();
  return true;
}

unsigned Pool::threadCount() {
  std::lock_guard<std::mutex> g(lock_);
  return threads_;
}

}  // namespace dispatch::detail
