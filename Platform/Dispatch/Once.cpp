// Once-only guards.
#include "Dispatch/Once.h"

#include "Dispatch/Locks.h"
#include "Fatal.h"
#include "Futex.h"
#include "QueueImpl.h"

namespace dispatch {

// Runs f for the first caller while the others sleep, moving the state from 0 to the running
// thread's ID and then to kDone. Woken threads read the state again before they return, sleep or
// try to run.
void onceSlow(OnceFlag& flag, detail::FunctionRef<void()> f) {
  const uint32_t me = detail::currentThreadID();
  for (;;) {
    uint32_t state = flag.state_.load(std::memory_order_acquire);
    if (state == OnceFlag::kDone) return;
    if (state == 0) {
      if (!flag.state_.compare_exchange_strong(state, me, std::memory_order_acquire)) continue;
      try {
        f();
      } catch (...) {
        // Going back to 0 leaves the flag unused, so a woken waiter or a later caller runs its own
        // function.
        flag.state_.store(0, std::memory_order_release);
        detail::futexWake(&flag.state_);
        throw;
      }
      flag.state_.store(OnceFlag::kDone, std::memory_order_release);
      detail::futexWake(&flag.state_);
      return;
    }
    if (state == me) detail::fatal("once() was called again from inside its own function");
    detail::BlockingScope blocking;
    detail::futexWait(&flag.state_, state);
  }
}

}  // namespace dispatch
