// KRRunLoopTimer.h — the object behind KRRunLoopTimerRef (internal).
//
// Its fire date is a monotonic deadline (an atomic, read by the loop that
// serves it and set from any thread); interval, order and callout are fixed
// when it is made. Membership fields are guarded by gRunLoopLock.
#pragma once

#include "KRRunLoopItem.h"

#include <functional>

namespace kr {

class RunLoopTimer final : public LoopItem {
 public:
  static KRTypeID staticTypeID() {
    static KRTypeID id = registerBuiltinClass("KRRunLoopTimer");
    return id;
  }
  RunLoopTimer(Nanos fire, double interval, KRIndex order) noexcept
      : LoopItem(staticTypeID()), interval_(interval > 0 ? interval : 0), order_(order), fire_(fire) {}

  void call() {
    if (handler_)
      handler_(this);
    else if (callout_)
      callout_(this, context_.info);
  }

  const double interval_;
  const KRIndex order_;
  KRRunLoopTimerCallBack callout_ = nullptr;
  std::function<void(KRRunLoopTimerRef)> handler_;
  Context context_;
  std::atomic<Nanos> fire_;
};

// The monotonic deadline of an absolute time, and back.
Nanos monotonicForDate(KRAbsoluteTime date);
KRAbsoluteTime dateForMonotonic(Nanos t);

}  // namespace kr
