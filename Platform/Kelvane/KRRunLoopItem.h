// KRRunLoopItem.h — what the timers and sources of run loops share
// (internal): the lock over every loop's membership, monotonic time, the
// context a callout receives and the modes an item belongs to.
//
// gRunLoopLock guards the membership of every source and timer (which loop,
// which modes) and every loop's lists. Callouts run without it; nothing
// nests inside it.
#pragma once

#include "Kelvane/KRRunLoop.h"
#include "Kelvane/KRString.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <ctime>
#include <mutex>
#include <vector>

namespace kr {

extern std::mutex gRunLoopLock;

using Nanos = uint64_t;
inline constexpr Nanos kNever = ~0ull;

inline Nanos monotonicNow() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<Nanos>(ts.tv_sec) * 1000000000ull + static_cast<Nanos>(ts.tv_nsec);
}

// Seconds from now as a monotonic deadline; saturates at kNever.
inline Nanos deadlineAfter(double seconds) {
  Nanos now = monotonicNow();
  if (std::isnan(seconds) || seconds <= 0) return now;
  double ns = seconds * 1e9;
  if (ns >= static_cast<double>(kNever - now)) return kNever;
  return now + static_cast<Nanos>(ns);
}

// A callout's info, retained as the context asks, and the release that ends it.
struct Context {
  void* info = nullptr;
  void (*release)(const void*) = nullptr;

  void adopt(const KRRunLoopTimerContext* c) {
    if (!c) return;
    info = c->retain ? const_cast<void*>(c->retain(c->info)) : c->info;
    release = c->release;
  }
  ~Context() {
    if (release) release(info);
  }
};

// The modes an item belongs to.
struct Modes {
  std::vector<Ref<KRStringRef>> names;
  bool common = false;

  static bool isCommon(KRStringRef mode) { return KREqual(mode, kKRRunLoopCommonModes); }
  bool has(KRStringRef mode) const {
    return std::any_of(names.begin(), names.end(), [&](const Ref<KRStringRef>& m) { return KREqual(m, mode); });
  }
  // Whether an item in these modes is served by a run in `mode`.
  bool serves(KRStringRef mode) const { return has(mode) || (common && KREqual(mode, kKRRunLoopDefaultMode)); }
  bool contains(KRStringRef mode) const { return isCommon(mode) ? common : has(mode); }
  void add(KRStringRef mode) {
    if (isCommon(mode))
      common = true;
    else if (!has(mode))
      names.emplace_back(mode);
  }
  void remove(KRStringRef mode) {
    if (isCommon(mode)) {
      common = false;
      return;
    }
    names.erase(std::remove_if(names.begin(), names.end(), [&](const Ref<KRStringRef>& m) { return KREqual(m, mode); }),
                names.end());
  }
  bool empty() const { return !common && names.empty(); }
};

// What timers and sources share: they belong to at most one loop, in some
// of its modes, until they are invalidated.
class LoopItem : public Object {
 public:
  using Object::Object;
  std::atomic<bool> valid_{true};
  // Guarded by gRunLoopLock.
  RunLoop* loop_ = nullptr;
  Modes modes_;
};

}  // namespace kr
