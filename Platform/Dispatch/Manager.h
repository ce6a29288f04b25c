// Manager.h — the thread that watches time and descriptors for the pool.
//
// One thread per process, started on first use, waits in epoll on a timerfd
// (armed for the earliest deadline), an eventfd (to be woken) and the
// descriptors of active sources. Deadlines are kept in a binary heap of
// TimerEntry; fire() of an entry runs on the manager thread, outside the
// manager's lock, and must be short (it submits work to a queue).
//
// Lock order: a source's lock, then the manager's lock; the manager never
// calls out while holding its own.
#pragma once

#include "Dispatch/Time.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace dispatch::detail {

class SourceImpl;

struct TimerEntry {
  static constexpr size_t kNotScheduled = ~size_t{0};
  virtual void fire() = 0;
  Time deadline = kTimeForever;
  size_t heapIndex = kNotScheduled;

 protected:
  ~TimerEntry() = default;
};

class Manager {
 public:
  static Manager& shared();

  // Puts `e` in the heap for `deadline`, or moves it there. Returns whether
  // it was not scheduled before.
  bool schedule(TimerEntry* e, Time deadline);
  // Takes `e` out of the heap. Returns whether it was scheduled (false once
  // the manager has taken it out to fire it).
  bool unschedule(TimerEntry* e);

  // Watches `fd` for `events` (EPOLLIN or EPOLLOUT) once; fdReady() of the
  // source is called when it is ready, then the watch sleeps until rearm().
  bool watch(int fd, uint32_t events, SourceImpl* s);
  void rearm(int fd, uint32_t events, SourceImpl* s);
  // Stops watching; after this returns no new event for `fd` is reported.
  void unwatch(int fd);
  // Releases `s` on the manager thread once no event that was already
  // received for it can still be reported.
  void releaseLater(SourceImpl* s);

  void wake();

 private:
  Manager();
  void run();
  void armLocked();
  void place(size_t i, TimerEntry* e);
  void siftUp(size_t i);
  void siftDown(size_t i);
  void removeAt(size_t i);

  int epoll_;
  int wakeFD_;
  int timerFD_;
  std::mutex lock_;  // guards everything below; nothing nests inside
  std::vector<TimerEntry*> heap_;
  Time armed_ = kTimeForever;
  std::vector<SourceImpl*> releases_;
};

}  // namespace dispatch::detail
