// The usage-event stand-in: a sink or nothing.
#include "System/Analytics.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace sys::analytics {

namespace {

// Passes usage events to one replaceable sink and drops them while none is set; the atomic flag
// mirrors whether gSink is set, so availability is read without the lock.
std::mutex gLock;  // guards gSink; nothing nests inside
std::shared_ptr<const Sink> gSink;
std::atomic<bool> gAvailable{false};

}  // namespace

Sink setSink(Sink sink) {
  std::shared_ptr<const Sink> next = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
  std::lock_guard<std::mutex> guard(gLock);
  std::shared_ptr<const Sink> previous = std::exchange(gSink, std::move(next));
  gAvailable.store(gSink != nullptr, std::memory_order_release);
  return previous ? *previous : Sink();
}

bool isAvailable() noexcept { return gAvailable.load(std::memory_order_acquire); }

void sendEvent(KRStringRef event, KRDictionaryRef payload) {
  std::shared_ptr<const Sink> sink;
  {
    std::lock_guard<std::mutex> guard(gLock);
    sink = gSink;
  }
  // Called after unlocking, so the sink may itself call setSink; a sink just replaced can still
  // receive this event.
  if (sink) (*sink)(event, payload);
}

}  // namespace sys::analytics
