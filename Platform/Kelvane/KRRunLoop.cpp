// Run loops over epoll: one epoll set per loop with an eventfd to wake it, a
// timerfd for the earliest deadline and the descriptors of the sources that
// belong to the mode it runs in. Timers and sources are KRRunLoopTimer.cpp
// and KRRunLoopSource.cpp.
#include "KRRunLoopPrivate.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace kr {

// Guards every run loop's sources, blocks and timers; nothing nests inside (blocks and callouts run
// after it is let go).
std::mutex gRunLoopLock;
// -1 while no main queue is hooked in. A loop picks up a change the next time applyAllLocked runs.
std::atomic<int> gMainQueueFD{-1};

namespace {

// The rest of the main queue's hook, and the options; constant
// initialisation only, like gMainQueueFD.
std::atomic<void (*)(void)> gMainQueueDrain{nullptr};
std::atomic<uint32_t> gOptions{0};

// On Linux the main thread's ID equals the process ID. The thread ID is cached per thread, and the
// process ID shows when the cache is stale: after a fork the calling thread is the child's main
// thread.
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

}  // namespace

RunLoop::RunLoop(bool isMain) : Object(staticTypeID()), isMain_(isMain) {
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  wakeFD_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  timerFD_ = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  // A loop lacking any of these could neither wait nor be woken, so the process ends here.
  if (epoll_ < 0 || wakeFD_ < 0 || timerFD_ < 0) {
    fprintf(stderr, "KRRunLoop: cannot make the run loop's descriptors (errno %d)\n", errno);
    abort();
  }
  // These two stay in the epoll set for the loop's whole life, whatever mode runs. Source
  // descriptors come and go in applyLocked.
  addTag(wakeFD_, kWakeTag);
  addTag(timerFD_, kTimerTag);
}

// Sources and timers can outlive the loop, so each is detached under the lock before the
// descriptors close.
RunLoop::~RunLoop() {
  std::vector<Ref<RunLoopSource>> sources;
  std::vector<Ref<RunLoopTimer>> timers;
  {
    std::lock_guard<std::mutex> g(gRunLoopLock);
    for (auto& s : sources_) {
      s->loop_ = nullptr;
      s->modes_ = Modes();
      s->registered_ = 0;
    }
    for (auto& t : timers_) {
      t->loop_ = nullptr;
      t->modes_ = Modes();
    }
    // Moved into locals so that the references are dropped at the end of the function, after the
    // lock is let go. Dropping the last one runs a destructor.
    sources.swap(sources_);
    timers.swap(timers_);
  }
  close(epoll_);
  close(wakeFD_);
  close(timerFD_);
}

// The eventfd counts, so several wakes before a read merge into one. A wake that arrives just
// before epoll_wait is not lost either, since the descriptor stays readable.
void RunLoop::wake() {
  uint64_t one = 1;
  while (write(wakeFD_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

// Brings the epoll set in line with what one source should have now. registered_ holds the events
// in the set, 0 meaning that the descriptor is not there, and an unchanged wish costs no system
// call.
void RunLoop::applyLocked(RunLoopSource* s) {
  uint32_t want = 0;
  // Only the mode entered last counts, so a nested run in another mode takes out sources that it
  // does not serve.
  if (s->valid_.load() && s->loop_ == this && !modes_.empty() && s->modes_.serves(modes_.back()))
    want = s->epollEvents();
  if (want == s->registered_) return;
  epoll_event ev{};
  ev.events = want;
  // The event carries a number instead of a pointer, so an event whose source has since gone
  // cannot lead to freed memory.
  ev.data.u64 = s->serial_;
  if (!want)
    epoll_ctl(epoll_, EPOLL_CTL_DEL, s->fd_, nullptr);
  else if (!s->registered_ && epoll_ctl(epoll_, EPOLL_CTL_ADD, s->fd_, &ev) != 0)
    want = 0;  // not a pollable descriptor: it never fires
  else if (s->registered_)
    epoll_ctl(epoll_, EPOLL_CTL_MOD, s->fd_, &ev);
  // After a failed add this is 0, so the next call tries again.
  s->registered_ = want;
}

void RunLoop::applyAllLocked() {
  for (auto& s : sources_) applyLocked(s.get());
  int want = !modes_.empty() && mainQueueServedLocked(modes_.back()) ? gMainQueueFD.load() : -1;
  // The main queue's descriptor may have changed as well as its mode, so the old one leaves the
  // set before the new one enters.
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

// when is an absolute time in nanoseconds on the monotonic clock: 2500000000 becomes 2 s and
// 500000000 ns. For kNever the zeroed structure disarms the timer.
void RunLoop::armTimerFD(Nanos when) {
  // Saves a system call on passes where the earliest deadline stays the same. It relies on armed_
  // being reset whenever the timer fires.
  if (when == armed_) return;
  armed_ = when;
  itimerspec its{};
  if (when != kNever) {
    its.it_value.tv_sec = static_cast<time_t>(when / 1000000000ull);
    its.it_value.tv_nsec = static_cast<long>(when % 1000000000ull);
    // A time of zero would disarm the timer, so one nanosecond stands in for it and fires at once.
    if (!its.it_value.tv_sec && !its.it_value.tv_nsec) its.it_value.tv_nsec = 1;
  }
  timerfd_settime(timerFD_, TFD_TIMER_ABSTIME, &its, nullptr);
}

void RunLoop::addTag(int fd, uint64_t tag) {
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = tag;
  epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
}

// Takes the matching blocks out under the lock and runs them, in order, without it, so a block may
// add another. That one waits for the next call. The result says whether any block was taken.
bool RunLoop::runBlocks(KRStringRef mode) {
  std::vector<std::function<void()>> ready;
  {
    std::lock_guard<std::mutex> g(gRunLoopLock);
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

KRRunLoopRunResult RunLoop::run(KRStringRef mode, double seconds, bool returnAfterSource) {
  // A stop requested before the run ends it at once. The exchange clears the flag, so one request
  // ends one run.
  if (stopped_.exchange(false, std::memory_order_acq_rel)) return kKRRunLoopRunStopped;
  // Holds the mode string for the whole run, since callouts may release the caller's reference.
  Ref<KRStringRef> keepMode(mode);
  {
    std::lock_guard<std::mutex> g(gRunLoopLock);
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
      std::lock_guard<std::mutex> g(gRunLoopLock);
      // Blocks added by the callouts just run signal no descriptor of their own here, so they turn
      // the wait below into a poll.
      moreBlocks = std::any_of(blocks_.begin(), blocks_.end(), [&](const PendingBlock& b) { return b.serves(mode); });
      wakeAt = std::min(deadline, nextTimerLocked(mode));
      empty = isEmptyLocked(mode);  // the blocks and timers just run may have been all it had
    }
    // A pending stop goes on to the checks at the bottom, to be reported as stopped rather than
    // finished.
    if (empty && !stopped_.load(std::memory_order_acquire)) {
      result = kKRRunLoopRunFinished;
      break;
    }
    // With seconds at 0 or less the first pass looks at what is ready without blocking, and the
    // deadline check then ends the run.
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
          // Reading sets the counter back to zero. Left unread, the descriptor would stay ready
          // and the loop would spin.
          while (read(wakeFD_, &value, sizeof value) < 0 && errno == EINTR) {
          }
          break;
        case kTimerTag:
          while (read(timerFD_, &value, sizeof value) < 0 && errno == EINTR) {
          }
          // The timer has gone off and is no longer armed. Without this, armTimerFD could take an
          // equal deadline for one already set and skip it.
          armed_ = kNever;
          break;
        case kMainQueueTag:
          drainMain = true;
          break;
        default: {
          KRIndex order = 0;
          {
            std::lock_guard<std::mutex> g(gRunLoopLock);
            for (auto& r : sources_)
              if (r->serial_ == events[i].data.u64) order = r->order_;
          }
          ready.emplace_back(order, events[i]);
        }
      }
    }
    // Stable, so sources of equal order keep the serial order of the first sort.
    std::stable_sort(ready.begin(), ready.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    bool handled = false;
    for (auto& [order, ev] : ready) {
      if (serve(ev.data.u64, ev.events)) handled = true;
      // One handled source is enough in this mode. One that serve did not handle does not end the
      // pass.
      if (handled && returnAfterSource) break;
    }
    if (drainMain && !(handled && returnAfterSource)) {
      if (auto drain = gMainQueueDrain.load()) drain();
    }
    // Fires the timers whose deadline ended the wait, before the run decides whether it is over.
    fireTimers(mode);
    runBlocks(mode);

    if (handled && returnAfterSource) {
      result = kKRRunLoopRunHandledSource;
      break;
    }
    // The order of the checks sets which result wins: a handled source, then the deadline, then a
    // stop, then an empty mode.
    if (monotonicNow() >= deadline) {
      result = kKRRunLoopRunTimedOut;
      break;
    }
    if (stopped_.exchange(false, std::memory_order_acq_rel)) {
      result = kKRRunLoopRunStopped;
      break;
    }
    // Held only to the end of this pass, as runBlocks takes the same lock at the start of the
    // next.
    std::lock_guard<std::mutex> g(gRunLoopLock);
    if (isEmptyLocked(mode)) {
      result = kKRRunLoopRunFinished;
      break;
    }
  }
  // Collected under the lock but released after it, because a release may run code that takes the
  // lock again.
  std::vector<Object*> deferred;
  {
    std::lock_guard<std::mutex> g(gRunLoopLock);
    leaveModeLocked();
    deferred = takeDeferredLocked();
  }
  // An enclosing run arms the timer again before its next wait.
  armTimerFD(kNever);
  releaseAll(std::move(deferred));
  return result;
}

}  // namespace kr

using kr::Ref;
using kr::RunLoop;

const KRRunLoopMode kKRRunLoopDefaultMode = KRSTR("kKRRunLoopDefaultMode");
const KRRunLoopMode kKRRunLoopCommonModes = KRSTR("kKRRunLoopCommonModes");

namespace {

RunLoop* mainLoop() {
  static RunLoop* loop = new RunLoop(true);  // lives for the whole process
  return loop;
}

}  // namespace

KRTypeID KRRunLoopGetTypeID(void) { return RunLoop::staticTypeID(); }

KRRunLoopRef KRRunLoopGetMain(void) { return mainLoop(); }

// The main thread shares the process-wide loop. Any other thread gets its own on the first call,
// and its reference goes when the thread ends. The caller is not given a reference.
KRRunLoopRef KRRunLoopGetCurrent(void) {
  if (kr::currentThreadIsMain()) return mainLoop();
  thread_local Ref<RunLoop> loop = Ref<RunLoop>::adopt(new RunLoop(false));
  return loop.get();
}

KRRunLoopMode KRRunLoopCopyCurrentMode(KRRunLoopRef rl) {
  std::lock_guard<std::mutex> g(kr::gRunLoopLock);
  KRStringRef m = rl->currentModeLocked();
  // Retained while the lock is held, so the mode cannot change in between. The caller must release
  // it. Null means that the loop is not running.
  if (m) KRRetain(m);
  return m;
}

void KRRunLoopRun(void) {
  for (;;) {
    // About 317 years, so in practice no limit. Should it pass, the loop simply starts another
    // run.
    KRRunLoopRunResult r = KRRunLoopRunInMode(kKRRunLoopDefaultMode, 1.0e10, FALSE);
    if (r == kKRRunLoopRunStopped || r == kKRRunLoopRunFinished) return;
  }
}

KRRunLoopRunResult KRRunLoopRunInMode(KRRunLoopMode mode, KRTimeInterval seconds, Boolean returnAfterSourceHandled) {
  if (!mode) return kKRRunLoopRunFinished;
  // Runs the calling thread's own loop, so no thread can run another's through this function.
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

// Shared by sources and timers. A null argument makes the call do nothing.
template <class T>
void addItem(KRRunLoopRef rl, T* item, KRRunLoopMode mode) {
  if (!rl || !item || !mode) return;
  kr::withLock(rl, [&] { rl->addLocked(item, mode); });
  rl->wake();  // it may be waiting without this item's descriptor or deadline
}

template <class T>
void removeItem(KRRunLoopRef rl, T* item, KRRunLoopMode mode) {
  if (!rl || !item || !mode) return;
  kr::withLock(rl, [&] { rl->removeLocked(item, mode); });
}

Boolean containsItem(KRRunLoopRef rl, const kr::LoopItem* item, KRRunLoopMode mode) {
  if (!rl || !item || !mode) return FALSE;
  std::lock_guard<std::mutex> g(kr::gRunLoopLock);
  return rl->containsLocked(item, mode);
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

// ---- Private interface ----------------------------------------------------------

void _KRRunLoopSetMainQueueHook(int wakeFD, void (*drain)(void)) {
  // Set before the descriptor, so a loop that sees the new descriptor also finds the function.
  // When the hook is removed, drain is null for a moment while the descriptor is still set, which
  // run covers by testing it.
  kr::gMainQueueDrain.store(drain);
  kr::gMainQueueFD.store(drain ? wakeFD : -1);
}

void __KRRunLoopSetOptions(uint32_t options) { kr::gOptions.store(options); }
uint32_t __KRRunLoopGetOptions(void) { return kr::gOptions.load(); }
