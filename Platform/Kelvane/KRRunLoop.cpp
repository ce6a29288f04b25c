// Run loops over epoll: one epoll set per loop with an eventfd to wake it, a
// timerfd for the earliest deadline and the descriptors of the sources that
// belong to the mode it runs in.
#include "Kelvane/KRRunLoop.h"

#include "Kelvane/KRDate.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <mutex>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/timerfd.h>
#include <unistd.h>
#include <vector>

namespace kr {

namespace {

using Nanos = uint64_t;
constexpr Nanos kNever = ~0ull;

// epoll data of a loop's own descriptors; sources use their serial number,
// which is never one of these.
constexpr uint64_t kWakeTag = 0;
constexpr uint64_t kTimerTag = 1;
constexpr uint64_t kMainQueueTag = 2;

Nanos monotonicNow() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<Nanos>(ts.tv_sec) * 1000000000ull + static_cast<Nanos>(ts.tv_nsec);
}

// Seconds from now as a monotonic deadline; saturates at kNever.
Nanos deadlineAfter(double seconds) {
  Nanos now = monotonicNow();
  if (std::isnan(seconds) || seconds <= 0) return now;
  double ns = seconds * 1e9;
  if (ns >= static_cast<double>(kNever - now)) return kNever;
  return now + static_cast<Nanos>(ns);
}

Nanos monotonicForDate(KRAbsoluteTime date) {
  double delta = date - KRAbsoluteTimeGetCurrent();
  if (std::isnan(delta)) return kNever;
  if (delta <= 0) {
    Nanos now = monotonicNow();
    double back = -delta * 1e9;
    return back >= static_cast<double>(now) ? 1 : now - static_cast<Nanos>(back);
  }
  return deadlineAfter(delta);
}

KRAbsoluteTime dateForMonotonic(Nanos t) {
  if (t == kNever) return INFINITY;
  return KRAbsoluteTimeGetCurrent() + (static_cast<double>(t) - static_cast<double>(monotonicNow())) * 1e-9;
}

bool currentThreadIsMain() {
  thread_local pid_t tid = 0;
  thread_local pid_t pid = 0;
  pid_t p = getpid();
  if (pid != p) {  // first call, or in a forked child
    pid = p;
    tid = gettid();
  }
  return tid == p;
}

// The main queue's hook, installed by the Dispatch library at load time
// (before static constructors of this library may have run: constant
// initialisation only).
std::atomic<int> gMainQueueFD{-1};
std::atomic<void (*)(void)> gMainQueueDrain{nullptr};
std::atomic<uint32_t> gOptions{0};

// Guards the membership of every source and timer (which loop, which modes)
// and every loop's lists. Callouts run without it; nothing nests inside.
std::mutex gLock;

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

}  // namespace

// What timers and sources share: they belong to at most one loop, in some
// of its modes, until they are invalidated.
class LoopItem : public Object {
 public:
  using Object::Object;
  std::atomic<bool> valid_{true};
  // Guarded by gLock.
  RunLoop* loop_ = nullptr;
  Modes modes_;
};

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
  // Guarded by gLock.
  KROptionFlags events_;
  const uint64_t serial_;
  uint32_t registered_ = 0;  // the events in the loop's epoll set (0: not in it)

 private:
  static uint64_t nextSerial() {
    static std::atomic<uint64_t> serial{16};
    return serial.fetch_add(1, std::memory_order_relaxed);
  }
};

class RunLoop final : public Object {
 public:
  static KRTypeID staticTypeID() {
    static KRTypeID id = registerBuiltinClass("KRRunLoop");
    return id;
  }

  explicit RunLoop(bool isMain) : Object(staticTypeID()), isMain_(isMain) {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    wakeFD_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    timerFD_ = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (epoll_ < 0 || wakeFD_ < 0 || timerFD_ < 0) {
      fprintf(stderr, "KRRunLoop: cannot make the run loop's descriptors (errno %d)\n", errno);
      abort();
    }
    addTag(wakeFD_, kWakeTag);
    addTag(timerFD_, kTimerTag);
  }

  ~RunLoop() override {
    std::vector<Ref<RunLoopSource>> sources;
    std::vector<Ref<RunLoopTimer>> timers;
    {
      std::lock_guard<std::mutex> g(gLock);
      for (auto& s : sources_) {
        s->loop_ = nullptr;
        s->modes_ = Modes();
        s->registered_ = 0;
      }
      for (auto& t : timers_) {
        t->loop_ = nullptr;
        t->modes_ = Modes();
      }
      sources.swap(sources_);
      timers.swap(timers_);
    }
    close(epoll_);
    close(wakeFD_);
    close(timerFD_);
  }

  void wake() {
    uint64_t one = 1;
    while (write(wakeFD_, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }

  void stop() {
    stopped_.store(true, std::memory_order_release);
    wake();
  }

  KRRunLoopRunResult run(KRStringRef mode, double seconds, bool returnAfterSource);

  // ---- Membership (gLock held) ----

  void addLocked(RunLoopSource* s, KRStringRef mode) {
    addItemLocked(sources_, s, mode);
    applyLocked(s);
  }
  // A null mode removes the item from every mode.
  void removeLocked(RunLoopSource* s, KRStringRef mode) {
    removeItemLocked(sources_, s, mode);
    applyLocked(s);
  }
  void addLocked(RunLoopTimer* t, KRStringRef mode) { addItemLocked(timers_, t, mode); }
  void removeLocked(RunLoopTimer* t, KRStringRef mode) { removeItemLocked(timers_, t, mode); }
  bool containsLocked(const LoopItem* item, KRStringRef mode) const {
    return item->loop_ == this && item->modes_.contains(mode);
  }

  // Puts the source's descriptor into the epoll set, or takes it out, as the
  // mode the loop runs in requires.
  void applyLocked(RunLoopSource* s) {
    uint32_t want = 0;
    if (s->valid_.load() && s->loop_ == this && !modes_.empty() && s->modes_.serves(modes_.back()))
      want = s->epollEvents();
    if (want == s->registered_) return;
    epoll_event ev{};
    ev.events = want;
    ev.data.u64 = s->serial_;
    if (!want)
      epoll_ctl(epoll_, EPOLL_CTL_DEL, s->fd_, nullptr);
    else if (!s->registered_ && epoll_ctl(epoll_, EPOLL_CTL_ADD, s->fd_, &ev) != 0)
      want = 0;  // not a pollable descriptor: it never fires
    else if (s->registered_)
      epoll_ctl(epoll_, EPOLL_CTL_MOD, s->fd_, &ev);
    s->registered_ = want;
  }

  // Objects taken out of the lists are released outside gLock: their
  // destruction may call a context's release callback.
  std::vector<Object*> takeDeferredLocked() { return std::move(deferred_); }

  bool isMain() const { return isMain_; }
  bool isWaiting() const { return waiting_.load(std::memory_order_acquire); }
  KRStringRef currentModeLocked() const { return modes_.empty() ? nullptr : modes_.back().get(); }

  void performBlock(Ref<KRTypeRef> mode, std::function<void()> block) {
    std::lock_guard<std::mutex> g(gLock);
    blocks_.push_back(PendingBlock{std::move(mode), std::move(block)});
  }

 private:
  template <class T>
  void addItemLocked(std::vector<Ref<T>>& list, T* item, KRStringRef mode) {
    if (!item->valid_.load() || (item->loop_ && item->loop_ != this)) return;
    if (!item->loop_) {
      item->loop_ = this;
      list.emplace_back(item);
    }
    item->modes_.add(mode);
  }

  template <class T>
  void removeItemLocked(std::vector<Ref<T>>& list, T* item, KRStringRef mode) {
    if (item->loop_ != this) return;
    if (mode)
      item->modes_.remove(mode);
    else
      item->modes_ = Modes();
    if (!item->modes_.empty()) return;
    item->loop_ = nullptr;
    auto it = std::find_if(list.begin(), list.end(), [&](const Ref<T>& r) { return r.get() == item; });
    if (it != list.end()) {
      deferred_.emplace_back(it->leak());  // released after the lock
      list.erase(it);
    }
  }

  struct PendingBlock {
    Ref<KRTypeRef> mode;
    std::function<void()> block;
    bool serves(KRStringRef running) const {
      if (KRGetTypeID(mode) != KRStringGetTypeID()) return false;
      KRStringRef m = static_cast<KRStringRef>(mode.get());
      return Modes::isCommon(m) ? KREqual(running, kKRRunLoopDefaultMode) : KREqual(m, running);
    }
  };

  void addTag(int fd, uint64_t tag) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = tag;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
  }

  bool mainQueueServedLocked(KRStringRef mode) const {
    return isMain_ && gMainQueueFD.load() >= 0 && KREqual(mode, kKRRunLoopDefaultMode);
  }

  void enterModeLocked(KRStringRef mode) {
    modes_.emplace_back(mode);
    applyAllLocked();
  }
  void leaveModeLocked() {
    modes_.pop_back();
    applyAllLocked();
  }
  void applyAllLocked() {
    for (auto& s : sources_) applyLocked(s.get());
    int want = !modes_.empty() && mainQueueServedLocked(modes_.back()) ? gMainQueueFD.load() : -1;
    if (want != mainQueueFD_) {
      if (mainQueueFD_ >= 0) epoll_ctl(epoll_, EPOLL_CTL_DEL, mainQueueFD_, nullptr);
      if (want >= 0) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = kMainQueueTag;
        epoll_ctl(epoll_, EPOLL_CTL_ADD, want, &ev);
      }
      mainQueueFD_ = want;
    }
  }

  bool isEmptyLocked(KRStringRef mode) const {
    if (mainQueueServedLocked(mode)) return false;
    for (auto& s : sources_)
      if (s->valid_.load() && s->modes_.serves(mode)) return false;
    for (auto& t : timers_)
      if (t->valid_.load() && t->modes_.serves(mode)) return false;
    for (auto& b : blocks_)
      if (b.serves(mode)) return false;
    return true;
  }

  // Runs the blocks queued for `mode` so far. Returns whether any ran.
  bool runBlocks(KRStringRef mode);
  // Fires the timers of `mode` that are due.
  void fireTimers(KRStringRef mode);
  Nanos nextTimerLocked(KRStringRef mode) const {
    Nanos next = kNever;
    for (auto& t : timers_)
      if (t->valid_.load() && t->modes_.serves(mode)) next = std::min(next, t->fire_.load());
    return next;
  }
  void armTimerFD(Nanos when) {
    if (when == armed_) return;
    armed_ = when;
    itimerspec its{};
    if (when != kNever) {
      its.it_value.tv_sec = static_cast<time_t>(when / 1000000000ull);
      its.it_value.tv_nsec = static_cast<long>(when % 1000000000ull);
      if (!its.it_value.tv_sec && !its.it_value.tv_nsec) its.it_value.tv_nsec = 1;
    }
    timerfd_settime(timerFD_, TFD_TIMER_ABSTIME, &its, nullptr);
  }
  // Serves one ready descriptor. Returns whether a source was handled.
  bool serve(uint64_t tag, uint32_t events);

  const bool isMain_;
  int epoll_;
  int wakeFD_;
  int timerFD_;
  Nanos armed_ = kNever;  // only the loop's thread arms the timerfd
  std::atomic<bool> stopped_{false};
  std::atomic<bool> waiting_{false};
  // Guarded by gLock.
  std::vector<Ref<RunLoopSource>> sources_;
  std::vector<Ref<RunLoopTimer>> timers_;
  std::deque<PendingBlock> blocks_;
  std::vector<Ref<KRStringRef>> modes_;  // the runs in progress, innermost last
  int mainQueueFD_ = -1;  // the main queue's descriptor while it is in the epoll set
  std::vector<Object*> deferred_;
};

namespace {

void releaseAll(std::vector<Object*> objects) {
  for (Object* o : objects) o->release();
}

}  // namespace

bool RunLoop::runBlocks(KRStringRef mode) {
  std::vector<std::function<void()>> ready;
  {
    std::lock_guard<std::mutex> g(gLock);
    for (auto it = blocks_.begin(); it != blocks_.end();) {
      if (it->serves(mode)) {
        ready.push_back(std::move(it->block));
        it = blocks_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& b : ready)
    if (b) b();
  return !ready.empty();
}

void RunLoop::fireTimers(KRStringRef mode) {
  std::vector<Ref<RunLoopTimer>> due;
  Nanos now = monotonicNow();
  {
    std::lock_guard<std::mutex> g(gLock);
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
      double periods = std::floor(static_cast<double>(now - std::min(now, fire)) / step) + 1;
      double next = static_cast<double>(fire) + periods * step;
      Nanos expected = fire;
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

bool RunLoop::serve(uint64_t tag, uint32_t events) {
  Ref<RunLoopSource> s;
  KROptionFlags watched = 0;
  {
    std::lock_guard<std::mutex> g(gLock);
    for (auto& r : sources_)
      if (r->serial_ == tag) {
        // Still watched in this mode? (a callout before may have changed it)
        if (r->registered_) s = r;
        watched = r->events_;
        break;
      }
  }
  if (!s || !s->valid_.load()) return false;
  if (s->kind_ == RunLoopSource::kFD) {
    KROptionFlags ready = 0;
    if (events & (EPOLLIN | EPOLLHUP | EPOLLERR | EPOLLRDHUP)) ready |= kKRRunLoopFDReadable;
    if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) ready |= kKRRunLoopFDWritable;
    ready &= watched;
    if (!ready) return false;
    s->fdCallout_(s.get(), s->fd_, ready, s->context_.info);
    return true;
  }
  // A port: messages first; the peer's departure once nothing is left.
  bool gone = events & (EPOLLHUP | EPOLLERR | EPOLLRDHUP);
  if (gone) {
    int available = 0;
    if (ioctl(s->fd_, FIONREAD, &available) == 0 && available == 0) {
      KRRunLoopPortInvalidationCallBack cb = s->invalidated_;
      KRRunLoopSourceInvalidate(s.get());
      if (cb) cb(s.get(), s->fd_, s->context_.info);
      return true;
    }
  }
  s->portCallout_(s.get(), s->fd_, s->context_.info);
  return true;
}

KRRunLoopRunResult RunLoop::run(KRStringRef mode, double seconds, bool returnAfterSource) {
  if (stopped_.exchange(false, std::memory_order_acq_rel)) return kKRRunLoopRunStopped;
  Ref<KRStringRef> keepMode(mode);
  {
    std::lock_guard<std::mutex> g(gLock);
    if (isEmptyLocked(mode)) return kKRRunLoopRunFinished;
    enterModeLocked(mode);
  }
  const Nanos deadline = deadlineAfter(seconds);
  KRRunLoopRunResult result;
  for (bool firstPass = true;; firstPass = false) {
    runBlocks(mode);
    fireTimers(mode);
    bool moreBlocks;
    Nanos wakeAt;
    bool empty;
    {
      std::lock_guard<std::mutex> g(gLock);
      moreBlocks = std::any_of(blocks_.begin(), blocks_.end(), [&](const PendingBlock& b) { return b.serves(mode); });
      wakeAt = std::min(deadline, nextTimerLocked(mode));
      empty = isEmptyLocked(mode);  // the blocks and timers just run may have been all it had
    }
    if (empty && !stopped_.load(std::memory_order_acquire)) {
      result = kKRRunLoopRunFinished;
      break;
    }
    bool poll = moreBlocks || stopped_.load(std::memory_order_acquire) || (firstPass && seconds <= 0);
    armTimerFD(poll ? kNever : wakeAt);
    epoll_event events[32];
    waiting_.store(!poll, std::memory_order_release);
    int n = epoll_wait(epoll_, events, 32, poll ? 0 : -1);
    waiting_.store(false, std::memory_order_release);
    if (n < 0) n = 0;  // interrupted by a signal

    // Sources in order; the loop's own descriptors first.
    std::sort(events, events + n, [](const epoll_event& a, const epoll_event& b) { return a.data.u64 < b.data.u64; });
    std::vector<std::pair<KRIndex, epoll_event>> ready;
    bool drainMain = false;
    for (int i = 0; i < n; ++i) {
      uint64_t value;
      switch (events[i].data.u64) {
        case kWakeTag:
          while (read(wakeFD_, &value, sizeof value) < 0 && errno == EINTR) {
          }
          break;
        case kTimerTag:
          while (read(timerFD_, &value, sizeof value) < 0 && errno == EINTR) {
          }
          armed_ = kNever;
          break;
        case kMainQueueTag:
          drainMain = true;
          break;
        default: {
          KRIndex order = 0;
          {
            std::lock_guard<std::mutex> g(gLock);
            for (auto& r : sources_)
              if (r->serial_ == events[i].data.u64) order = r->order_;
          }
          ready.emplace_back(order, events[i]);
        }
      }
    }
    std::stable_sort(ready.begin(), ready.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    bool handled = false;
    for (auto& [order, ev] : ready) {
      if (serve(ev.data.u64, ev.events)) handled = true;
      if (handled && returnAfterSource) break;
    }
    if (drainMain && !(handled && returnAfterSource)) {
      if (auto drain = gMainQueueDrain.load()) drain();
    }
    fireTimers(mode);
    runBlocks(mode);

    if (handled && returnAfterSource) {
      result = kKRRunLoopRunHandledSource;
      break;
    }
    if (monotonicNow() >= deadline) {
      result = kKRRunLoopRunTimedOut;
      break;
    }
    if (stopped_.exchange(false, std::memory_order_acq_rel)) {
      result = kKRRunLoopRunStopped;
      break;
    }
    std::lock_guard<std::mutex> g(gLock);
    if (isEmptyLocked(mode)) {
      result = kKRRunLoopRunFinished;
      break;
    }
  }
  std::vector<Object*> deferred;
  {
    std::lock_guard<std::mutex> g(gLock);
    leaveModeLocked();
    deferred = takeDeferredLocked();
  }
  armTimerFD(kNever);
  releaseAll(std::move(deferred));
  return result;
}

}  // namespace kr

using kr::Ref;
using kr::RunLoop;
using kr::RunLoopSource;
using kr::RunLoopTimer;

const KRRunLoopMode kKRRunLoopDefaultMode = KRSTR("kKRRunLoopDefaultMode");
const KRRunLoopMode kKRRunLoopCommonModes = KRSTR("kKRRunLoopCommonModes");

namespace {

RunLoop* mainLoop() {
  static RunLoop* loop = new RunLoop(true);  // lives for the whole process
  return loop;
}

// Releases the objects a membership change took out of a loop's lists.
template <class F>
void withLock(RunLoop* rl, F&& f) {
  std::vector<kr::Object*> deferred;
  {
    std::lock_guard<std::mutex> g(kr::gLock);
    f();
    deferred = rl->takeDeferredLocked();
  }
  kr::releaseAll(std::move(deferred));
}

}  // namespace

KRTypeID KRRunLoopGetTypeID(void) { return RunLoop::staticTypeID(); }
KRTypeID KRRunLoopTimerGetTypeID(void) { return RunLoopTimer::staticTypeID(); }
KRTypeID KRRunLoopSourceGetTypeID(void) { return RunLoopSource::staticTypeID(); }

KRRunLoopRef KRRunLoopGetMain(void) { return mainLoop(); }

KRRunLoopRef KRRunLoopGetCurrent(void) {
  if (kr::currentThreadIsMain()) return mainLoop();
  thread_local Ref<RunLoop> loop = Ref<RunLoop>::adopt(new RunLoop(false));
  return loop.get();
}

KRRunLoopMode KRRunLoopCopyCurrentMode(KRRunLoopRef rl) {
  std::lock_guard<std::mutex> g(kr::gLock);
  KRStringRef m = rl->currentModeLocked();
  if (m) KRRetain(m);
  return m;
}

void KRRunLoopRun(void) {
  for (;;) {
    KRRunLoopRunResult r = KRRunLoopRunInMode(kKRRunLoopDefaultMode, 1.0e10, FALSE);
    if (r == kKRRunLoopRunStopped || r == kKRRunLoopRunFinished) return;
  }
}

KRRunLoopRunResult KRRunLoopRunInMode(KRRunLoopMode mode, KRTimeInterval seconds, Boolean returnAfterSourceHandled) {
  if (!mode) return kKRRunLoopRunFinished;
  return KRRunLoopGetCurrent()->run(mode, seconds, returnAfterSourceHandled != 0);
}

void KRRunLoopStop(KRRunLoopRef rl) { rl->stop(); }
void KRRunLoopWakeUp(KRRunLoopRef rl) { rl->wake(); }
Boolean KRRunLoopIsWaiting(KRRunLoopRef rl) { return rl->isWaiting(); }

void KRRunLoopPerformBlock(KRRunLoopRef rl, KRTypeRef mode, std::function<void()> block) {
  if (!rl || !mode || !block) return;
  rl->performBlock(Ref<KRTypeRef>(mode), std::move(block));
}

namespace {

template <class T>
void addItem(KRRunLoopRef rl, T* item, KRRunLoopMode mode) {
  if (!rl || !item || !mode) return;
  withLock(rl, [&] { rl->addLocked(item, mode); });
  rl->wake();  // it may be waiting without this item's descriptor or deadline
}

template <class T>
void removeItem(KRRunLoopRef rl, T* item, KRRunLoopMode mode) {
  if (!rl || !item || !mode) return;
  withLock(rl, [&] { rl->removeLocked(item, mode); });
}

Boolean containsItem(KRRunLoopRef rl, const kr::LoopItem* item, KRRunLoopMode mode) {
  if (!rl || !item || !mode) return FALSE;
  std::lock_guard<std::mutex> g(kr::gLock);
  return rl->containsLocked(item, mode);
}

// Marks the item invalid and takes it out of its loop.
template <class T>
void invalidate(T* item) {
  if (!item->valid_.exchange(false)) return;
  Ref<T> keep(item);  // the loop's reference may be the last
  Ref<RunLoop> loop;
  {
    std::lock_guard<std::mutex> g(kr::gLock);
    loop.reset(item->loop_);
  }
  if (loop) withLock(loop.get(), [&] { loop->removeLocked(item, nullptr); });
}

}  // namespace

void KRRunLoopAddSource(KRRunLoopRef rl, KRRunLoopSourceRef source, KRRunLoopMode mode) { addItem(rl, source, mode); }
void KRRunLoopRemoveSource(KRRunLoopRef rl, KRRunLoopSourceRef source, KRRunLoopMode mode) {
  removeItem(rl, source, mode);
}
Boolean KRRunLoopContainsSource(KRRunLoopRef rl, KRRunLoopSourceRef source, KRRunLoopMode mode) {
  return containsItem(rl, source, mode);
}
void KRRunLoopAddTimer(KRRunLoopRef rl, KRRunLoopTimerRef timer, KRRunLoopMode mode) { addItem(rl, timer, mode); }
void KRRunLoopRemoveTimer(KRRunLoopRef rl, KRRunLoopTimerRef timer, KRRunLoopMode mode) {
  removeItem(rl, timer, mode);
}
Boolean KRRunLoopContainsTimer(KRRunLoopRef rl, KRRunLoopTimerRef timer, KRRunLoopMode mode) {
  return containsItem(rl, timer, mode);
}

// ---- Timers -----------------------------------------------------------------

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
    std::lock_guard<std::mutex> g(kr::gLock);
    loop.reset(timer->loop_);
  }
  if (loop) loop->wake();  // the loop arms its timerfd again
}

KRTimeInterval KRRunLoopTimerGetInterval(KRRunLoopTimerRef timer) { return timer->interval_; }
Boolean KRRunLoopTimerDoesRepeat(KRRunLoopTimerRef timer) { return timer->interval_ > 0; }
KRIndex KRRunLoopTimerGetOrder(KRRunLoopTimerRef timer) { return timer->order_; }
Boolean KRRunLoopTimerIsValid(KRRunLoopTimerRef timer) { return timer->valid_.load(); }

void KRRunLoopTimerInvalidate(KRRunLoopTimerRef timer) { invalidate(timer); }

// ---- Sources ------------------------------------------------------------------

KRRunLoopSourceRef KRRunLoopSourceCreateWithFileDescriptor(KRAllocatorRef, int fd, KROptionFlags events,
                                                           KRIndex order, KRRunLoopFDCallBack callout,
                                                           const KRRunLoopSourceContext* context) {
  if (fd < 0 || !callout) return nullptr;
  auto* s = new RunLoopSource(RunLoopSource::kFD, fd, events & (kKRRunLoopFDReadable | kKRRunLoopFDWritable), order);
  s->fdCallout_ = callout;
  s->context_.adopt(context);
  return s;
}

void KRRunLoopSourceSetFileDescriptorEvents(KRRunLoopSourceRef source, KROptionFlags events) {
  if (source->kind_ != RunLoopSource::kFD) return;
  std::lock_guard<std::mutex> g(kr::gLock);
  source->events_ = events & (kKRRunLoopFDReadable | kKRRunLoopFDWritable);
  if (source->loop_) source->loop_->applyLocked(source);
}

KROptionFlags KRRunLoopSourceGetFileDescriptorEvents(KRRunLoopSourceRef source) {
  std::lock_guard<std::mutex> g(kr::gLock);
  return source->events_;
}

KRRunLoopSourceRef KRRunLoopSourceCreateWithPort(KRAllocatorRef, int port, KRIndex order,
                                                 KRRunLoopPortCallBack callout,
                                                 KRRunLoopPortInvalidationCallBack invalidated,
                                                 const KRRunLoopSourceContext* context) {
  if (port < 0 || !callout) return nullptr;
  auto* s = new RunLoopSource(RunLoopSource::kPort, port, kKRRunLoopFDReadable, order);
  s->portCallout_ = callout;
  s->invalidated_ = invalidated;
  s->context_.adopt(context);
  return s;
}

int KRRunLoopSourceGetFileDescriptor(KRRunLoopSourceRef source) { return source->fd_; }
KRIndex KRRunLoopSourceGetOrder(KRRunLoopSourceRef source) { return source->order_; }
Boolean KRRunLoopSourceIsValid(KRRunLoopSourceRef source) { return source->valid_.load(); }

void KRRunLoopSourceInvalidate(KRRunLoopSourceRef source) { invalidate(source); }

// ---- Private interface ----------------------------------------------------------

void _KRRunLoopSetMainQueueHook(int wakeFD, void (*drain)(void)) {
  kr::gMainQueueDrain.store(drain);
  kr::gMainQueueFD.store(drain ? wakeFD : -1);
}

void __KRRunLoopSetOptions(uint32_t options) { kr::gOptions.store(options); }
uint32_t __KRRunLoopGetOptions(void) { return kr::gOptions.load(); }
