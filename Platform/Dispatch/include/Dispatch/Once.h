// Once.h — run a piece of code once per process.
//
// once(flag, f) calls f the first time it is called with `flag`; every other
// caller, on any thread, waits until that call has returned and then sees
// everything f wrote. After that, once() is one acquire load. A OnceFlag is
// zero-initialised and constant-initialised, so a static one is safe to use
// from static constructors. Calling once() with the same flag from inside f
// can never finish: it is reported and the process aborts. If f throws, the
// flag is left unset and one of the waiters runs its own f.
#pragma once

#include "Dispatch/Base.h"
#include "Dispatch/Block.h"

#include <atomic>
#include <cstdint>

namespace dispatch {

class OnceFlag {
 public:
  constexpr OnceFlag() noexcept = default;
  OnceFlag(const OnceFlag&) = delete;
  OnceFlag& operator=(const OnceFlag&) = delete;

  bool done() const noexcept { return state_.load(std::memory_order_acquire) == kDone; }

 private:
  friend void onceSlow(OnceFlag& flag, detail::FunctionRef<void()> f);
  static constexpr uint32_t kDone = ~0u;
  // 0: not run; kDone: finished; otherwise the thread ID of the running call.
  std::atomic<uint32_t> state_{0};
};

DQ_EXPORT void onceSlow(OnceFlag& flag, detail::FunctionRef<void()> f);

template <class F>
inline void once(OnceFlag& flag, F&& f) {
  if (flag.done()) return;
  onceSlow(flag, detail::FunctionRef<void()>(f));
}

}  // namespace dispatch
