// Group.h — waiting for a set of blocks to finish.
//
// A group counts unfinished work: enter() adds one, leave() takes one away,
// and Queue::async(group, block) enters for the block and leaves when it has
// finished. wait() returns once the count is zero; notify() submits a block
// when it next reaches zero (at once when it already is). Everything the
// work wrote before leaving is seen by the waiter after wait() returns and by
// the notify blocks. All functions may be called from any thread. Leaving
// more often than entering is a programming error: it is reported and the
// process aborts.
#pragma once

#include "Dispatch/Block.h"
#include "Dispatch/Time.h"

#include <utility>

namespace dispatch {

class Queue;
namespace detail {
class GroupImpl;
}

class DQ_EXPORT Group {
 public:
  Group() noexcept = default;  // a null handle
  Group(const Group& o) noexcept;
  Group(Group&& o) noexcept : impl_(o.impl_) { o.impl_ = nullptr; }
  Group& operator=(Group o) noexcept {
    std::swap(impl_, o.impl_);
    return *this;
  }
  ~Group();

  static Group create();

  explicit operator bool() const noexcept { return impl_ != nullptr; }

  void enter() const noexcept;
  void leave() const noexcept;
  // Waits until the count is zero or `timeout` (a deadline) has passed.
  // Returns 0 when the work has finished, non-zero on time-out.
  long wait(Time timeout = kTimeForever) const;
  // Submits `block` to `queue` when the count reaches zero.
  void notify(const Queue& queue, Block block) const;

  detail::GroupImpl* impl() const noexcept { return impl_; }

 private:
  detail::GroupImpl* impl_ = nullptr;
};

}  // namespace dispatch
