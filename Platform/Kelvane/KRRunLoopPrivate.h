// KRRunLoopPrivate.h — the run loop object behind KRRunLoopRef (internal).
//
// One per thread (the main thread's lives for the process). Only its own
// thread runs it; other threads add and remove items, wake and stop it. Its
// lists and the modes being run are guarded by gRunLoopLock; objects taken
// out of its lists are released after the lock (takeDeferredLocked), since a
// release may call a context's release callback.
#pragma once

#include "KRRunLoopSource.h"
#include "KRRunLoopTimer.h"

#include <deque>
#include <functional>

namespace kr {

// epoll data of a loop's own descriptors; sources use their serial number,
// which is never one of these.
inline constexpr uint64_t kWakeTag = 0;
inline constexpr uint64_t kTimerTag = 1;
inline constexpr uint64_t kMainQueueTag = 2;

// The main queue's hook, installed by the Dispatch library at load time
// (before static constructors of this library may have run: constant
// initialisation only).
extern std::atomic<int> gMainQueueFD;

class RunLoop final : public Object {
 public:
  static KRTypeID staticTypeID() {
    static KRTypeID id = registerBuiltinClass("KRRunLoop");
    return id;
  }

  explicit RunLoop(bool isMain);

  ~RunLoop() override;

  void wake();

  void stop() {
    stopped_.store(true, std::memory_order_release);
    wake();
  }

  KRRunLoopRunResult run(KRStringRef mode, double seconds, bool returnAfterSource);

  // ---- Membership (gRunLoopLock held) ----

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
  void applyLocked(RunLoopSource* s);

  // Objects taken out of the lists are released outside gRunLoopLock: their
  // destruction may call a context's release callback.
  std::vector<Object*> takeDeferredLocked() { return std::move(deferred_); }

  bool isMain() const { return isMain_; }
  bool isWaiting() const { return waiting_.load(std::memory_order_acquire); }
  KRStringRef currentModeLocked() const { return modes_.empty() ? nullptr : modes_.back().get(); }

  void performBlock(Ref<KRTypeRef> mode, std::function<void()> block) {
    std::lock_guard<std::mutex> g(gRunLoopLock);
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

  void addTag(int fd, uint64_t tag);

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
  void applyAllLocked();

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
  void armTimerFD(Nanos when);
  // Serves one ready descriptor. Returns whether a source was handled.
  bool serve(uint64_t tag, uint32_t events);

  const bool isMain_;
  int epoll_;
  int wakeFD_;
  int timerFD_;
  Nanos armed_ = kNever;  // only the loop's thread arms the timerfd
  std::atomic<bool> stopped_{false};
  std::atomic<bool> waiting_{false};
  // Guarded by gRunLoopLock.
  std::vector<Ref<RunLoopSource>> sources_;
  std::vector<Ref<RunLoopTimer>> timers_;
  std::deque<PendingBlock> blocks_;
  std::vector<Ref<KRStringRef>> modes_;  // the runs in progress, innermost last
  int mainQueueFD_ = -1;  // the main queue's descriptor while it is in the epoll set
  std::vector<Object*> deferred_;
};

inline void releaseAll(std::vector<Object*> objects) {
  for (Object* o : objects) o->release();
}

// Runs f under gRunLoopLock, then releases the objects a membership change
// took out of the loop's lists.
template <class F>
void withLock(RunLoop* rl, F&& f) {
  std::vector<Object*> deferred;
  {
    std::lock_guard<std::mutex> g(gRunLoopLock);
    f();
    deferred = rl->takeDeferredLocked();
  }
  releaseAll(std::move(deferred));
}

// Marks the item invalid and takes it out of its loop.
template <class T>
void invalidate(T* item) {
  if (!item->valid_.exchange(false)) return;
  Ref<T> keep(item);  // the loop's reference may be the last
  Ref<RunLoop> loop;
  {
    std::lock_guard<std::mutex> g(gRunLoopLock);
    loop.reset(item->loop_);
  }
  if (loop) withLock(loop.get(), [&] { loop->removeLocked(item, nullptr); });
}

}  // namespace kr
