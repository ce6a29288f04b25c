// DWQReplyHandler.h — the handler of one reply, called exactly once.
//
// A ReplyHandler holds a callable taking the reply (a borrowed dwq_object_t:
// the reply dictionary or an error object). It can be moved, never copied,
// and calling it consumes it, so it cannot run twice; calling an empty one
// is a programming error that aborts. In builds with assertions (no NDEBUG)
// destroying a handler that still holds its callable aborts as well, so a
// reply that is never delivered shows up at once. The connection layer calls
// every handler it accepts: with the reply, or with the error that ended the
// wait (DWQErrors.h).
#pragma once

#include "DWQ/DWQBase.h"

#include <type_traits>
#include <utility>

namespace dwq {

class KR_EXPORT ReplyHandler {
 public:
  ReplyHandler() noexcept = default;
  template <class F, class D = std::decay_t<F>,
            class = std::enable_if_t<!std::is_same_v<D, ReplyHandler> && std::is_invocable_v<D&, dwq_object_t>>>
  ReplyHandler(F&& f) : impl_(new Holder<D>(std::forward<F>(f))) {}
  ReplyHandler(ReplyHandler&& other) noexcept : impl_(std::exchange(other.impl_, nullptr)) {}
  ReplyHandler& operator=(ReplyHandler&& other) noexcept;
  ReplyHandler(const ReplyHandler&) = delete;
  ReplyHandler& operator=(const ReplyHandler&) = delete;
  ~ReplyHandler();

  explicit operator bool() const noexcept { return impl_ != nullptr; }

  // Calls the handler with `reply` and leaves this handler empty.
  void operator()(dwq_object_t reply);

 private:
  struct Callable {
    virtual void call(dwq_object_t reply) = 0;
    virtual ~Callable() = default;
  };
  template <class D>
  struct Holder final : Callable {
    template <class F>
    explicit Holder(F&& f) : fn(std::forward<F>(f)) {}
    void call(dwq_object_t reply) override { fn(reply); }
    D fn;
  };
  // Drops an uncalled callable (the debug check lives here).
  static void discard(Callable* callable) noexcept;

  Callable* impl_ = nullptr;
};

}  // namespace dwq

// The reply handler type of the C interface.
typedef dwq::ReplyHandler dwq_reply_handler_t;
