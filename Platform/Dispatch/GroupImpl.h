// GroupImpl.h — the shared state behind a Group handle.
#pragma once

#include "Dispatch/Block.h"
#include "Dispatch/Time.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace dispatch::detail {

class QueueImpl;

class GroupImpl {
 public:
  void retain() noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
  void release() noexcept {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  void enter() noexcept { count_.fetch_add(1, std::memory_order_relaxed); }
  // The caller must hold a reference (see Group::leave).
  void leave() noexcept;
  long wait(Time timeout);
  void notify(QueueImpl* q, Block&& block);

 private:
  struct Waiting {
    QueueImpl* queue;  // retained
    Block block;
  };
  void finished();

  std::atomic<uint32_t> refs_{1};
  std::atomic<long> count_{0};
  std::mutex lock_;  // guards the fields below; nothing nests inside
  std::condition_variable zero_;
  uint64_t generation_ = 0;  // counts the times the count reached zero
  std::vector<Waiting> notify_;
};

}  // namespace dispatch::detail
