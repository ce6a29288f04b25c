// KRRunLoopSource.h — the object behind KRRunLoopSourceRef (internal): a
// descriptor watched for readiness, or a port (a socket whose messages and
// whose peer's departure are served).
//
// Kind, descriptor, order and callouts are fixed when it is made; the events
// watched and its place in a loop's epoll set are guarded by gRunLoopLock.
#pragma once

#include "KRRunLoopItem.h"

#include <sys/epoll.h>

namespace kr {

class RunLoopSource final : public LoopItem {
 public:
  enum Kind { kFD, kPort };
  static KRTypeID staticTypeID() {
    static KRTypeID id = registerBuiltinClass("KRRunLoopSource");
    return id;
  }
  RunLoopSource(Kind kind, int fd, KROptionFlags events, KRIndex order) noexcept
      : LoopItem(staticTypeID()), kind_(kind), fd_(fd), order_(order), events_(events), serial_(nextSerial()) {}

  uint32_t epollEvents() const {
    if (kind_ == kPort) return EPOLLIN | EPOLLRDHUP;
    uint32_t e = 0;
    if (events_ & kKRRunLoopFDReadable) e |= EPOLLIN;
    if (events_ & kKRRunLoopFDWritable) e |= EPOLLOUT;
    return e;
  }

  const Kind kind_;
  const int fd_;
  const KRIndex order_;
  KRRunLoopFDCallBack fdCallout_ = nullptr;
  KRRunLoopPortCallBack portCallout_ = nullptr;
  KRRunLoopPortInvalidationCallBack invalidated_ = nullptr;
  Context context_;
  // Guarded by gRunLoopLock.
  KROptionFlags events_;
  const uint64_t serial_;
  uint32_t registered_ = 0;  // the events in the loop's epoll set (0: not in it)

 private:
  static uint64_t nextSerial() {
    static std::atomic<uint64_t> serial{16};
    return serial.fetch_add(1, std::memory_order_relaxed);
  }
};

}  // namespace kr
