// Reply handlers that run exactly once.
#include "DWQ/DWQReplyHandler.h"

#include <cstdio>
#include <cstdlib>

namespace dwq {

// Keeps a callable behind one owning pointer that a call uses up. Destroying or assigning over a
// handler that still holds one goes through discard, which aborts in debug builds and just deletes
// it when NDEBUG is defined.
void ReplyHandler::discard(Callable* callable) noexcept {
  if (!callable) return;
#ifndef NDEBUG
  std::fputs("dwq: a reply handler was destroyed without being called\n", stderr);
  std::abort();
#else
  delete callable;
#endif
}

ReplyHandler& ReplyHandler::operator=(ReplyHandler&& other) noexcept {
  if (this != &other) {
    discard(impl_);
    impl_ = std::exchange(other.impl_, nullptr);
  }
  return *this;
}

ReplyHandler::~ReplyHandler() { discard(impl_); }

void ReplyHandler::operator()(dwq_object_t reply) {
  // Emptied before the call, so a second call, even one made from inside the callable, finds null
  // and aborts.
  Callable* callable = std::exchange(impl_, nullptr);
  if (!callable) {
    std::fputs("dwq: a reply handler was called twice, or an empty one was called\n", stderr);
    std::abort();
  }
  callable->call(reply);
  delete callable;
}

}  // namespace dwq
