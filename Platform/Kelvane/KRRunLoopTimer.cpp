// Run-loop timers: their fire dates, how a loop fires the ones that are due,
// and the timer functions.
#include "KRRunLoopPrivate.h"

#include "Kelvane/KRDate.h"

namespace kr {

// Turns fire dates into monotonic deadlines and back, fires the timers of a run loop that are due,
// and implements the public timer functions. A date is converted when a timer is made or given a
// new date, and only the deadline in fire_ is kept. A loop's pass collects due timers under
// gRunLoopLock and calls them with the lock released, so a callout may use the timer functions
// here. Setting a date stores it first and then wakes the loop.
Nanos monotonicForDate(KRAbsoluteTime date) {
  double delta = date - KRAbsoluteTimeGetCurrent();
  if (std::isnan(delta)) return kNever;
  if (delta <= 0) {
    Nanos now = monotonicNow();
    double back = -delta * 1e9;
    // A past date keeps its distance behind now, so late timers still sort by date and a repeating
    // one keeps its phase. With now at 5e9, a date 2 s ago gives 3e9, while one 10 s ago would
    // fall below zero and gives 1.
    return back >= static_cast<double>(now) ? 1 : now - static_cast<Nanos>(back);
  }
  return deadlineAfter(delta);
}

KRAbsoluteTime dateForMonotonic(Nanos t) {
  if (t == kNever) return INFINITY;
  // Both values become doubles before the subtraction, so that a deadline already past gives a
  // negative offset.
  return KRAbsoluteTimeGetCurrent() + (static_cast<double>(t) - static_cast<double>(monotonicNow())) * 1e-9;
}

void RunLoop::fireTimers(KRStringRef mode) {
  std::vector<Ref<RunLoopTimer>> due;
  Nanos now = monotonicNow();
  {
    std::lock_guard<std::mutex> g(gRunLoopLock);
    for (auto& t : timers_)
      if (t->valid_.load() && t->modes_.serves(mode) && t->fire_.load() <= now) due.push_back(t);
  }
  std::stable_sort(due.begin(), due.end(), [](const Ref<RunLoopTimer>& a, const Ref<RunLoopTimer>& b) {
    if (a->order_ != b->order_) return a->order_ < b->order_;
    return a->fire_.load() < b->fire_.load();
  });
  for (auto& t : due) {
    if (!t->valid_.load()) continue;  // invalidated by an earlier callout
    Nanos fire = t->fire_.load();
    if (t->interval_ > 0) {
      // Move to the first fire date after now before calling out, so that
      // the callout may set another one.
      double step = t->interval_ * 1e9;
      // Missed periods are skipped, giving one callout instead of several: with fire at 10 s, a 3
      // s step and now at 17 s, periods is floor(7/3)+1 = 3 and the next date is 19 s. The min
      // keeps the distance at zero if the date was moved beyond now.
      double periods = std::floor(static_cast<double>(now - std::min(now, fire)) / step) + 1;
      double next = static_cast<double>(fire) + periods * step;
      Nanos expected = fire;
      // The exchange fails if another thread has set a date since fire was read, so that date
      // stays. A result too large for Nanos becomes kNever.
      t->fire_.compare_exchange_strong(expected, next >= 1.8e19 ? kNever : static_cast<Nanos>(next));
      t->call();
    } else {
      t->call();
      // A one-shot timer ends after firing, unless the callout gave it a new
      // fire date.
      if (t->fire_.load() == fire) KRRunLoopTimerInvalidate(t.get());
    }
  }
}

}  // namespace kr

using kr::Ref;
using kr::RunLoop;
using kr::RunLoopTimer;

KRTypeID KRRunLoopTimerGetTypeID(void) { return RunLoopTimer::staticTypeID(); }

static RunLoopTimer* makeTimer(KRAbsoluteTime fireDate, KRTimeInterval interval, KRIndex order) {
  return new RunLoopTimer(kr::monotonicForDate(fireDate), std::isnan(interval) ? 0 : interval, order);
}

KRRunLoopTimerRef KRRunLoopTimerCreate(KRAllocatorRef, KRAbsoluteTime fireDate, KRTimeInterval interval,
                                       KROptionFlags, KRIndex order, KRRunLoopTimerCallBack callout,
                                       const KRRunLoopTimerContext* context) {
  if (!callout) return nullptr;
  RunLoopTimer* t = makeTimer(fireDate, interval, order);
  t->callout_ = callout;
  t->context_.adopt(context);
  return t;
}

KRRunLoopTimerRef KRRunLoopTimerCreateWithHandler(KRAllocatorRef, KRAbsoluteTime fireDate, KRTimeInterval interval,
                                                  KROptionFlags, KRIndex order,
                                                  std::function<void(KRRunLoopTimerRef)> handler) {
  if (!handler) return nullptr;
  RunLoopTimer* t = makeTimer(fireDate, interval, order);
  t->handler_ = std::move(handler);
  return t;
}

KRAbsoluteTime KRRunLoopTimerGetNextFireDate(KRRunLoopTimerRef timer) {
  return kr::dateForMonotonic(timer->fire_.load());
}

void KRRunLoopTimerSetNextFireDate(KRRunLoopTimerRef timer, KRAbsoluteTime fireDate) {
  timer->fire_.store(kr::monotonicForDate(fireDate));
  Ref<RunLoop> loop;
  {
    // loop_ is guarded by this lock; a timer that is in no loop has nothing to wake.
    std::lock_guard<std::mutex> g(kr::gRunLoopLock);
    loop.reset(timer->loop_);
  }
  if (loop) loop->wake();  // the loop arms its timerfd again
}

KRTimeInterval KRRunLoopTimerGetInterval(KRRunLoopTimerRef timer) { return timer->interval_; }
Boolean KRRunLoopTimerDoesRepeat(KRRunLoopTimerRef timer) { return timer->interval_ > 0; }
KRIndex KRRunLoopTimerGetOrder(KRRunLoopTimerRef timer) { return timer->order_; }
Boolean KRRunLoopTimerIsValid(KRRunLoopTimerRef timer) { return timer->valid_.load(); }

void KRRunLoopTimerInvalidate(KRRunLoopTimerRef timer) { kr::invalidate(timer); }
