// The manager thread: deadlines, descriptors and the pool's monitor.
#include "Manager.h"

#include "Fatal.h"
#include "Pool.h"
#include "QueueImpl.h"
#include "SourceImpl.h"

#include <cerrno>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <thread>
#include <unistd.h>

namespace dispatch::detail {

namespace {

// epoll data for the manager's own descriptors; sources use their address.
char gWakeTag;
char gTimerTag;

// A one-shot entry that owns itself: fire() deletes it, so nobody may touch it once it has been
// scheduled.
struct AfterEntry final : TimerEntry {
  QueueImpl* queue;  // retained
  Block block;
  AfterEntry(QueueImpl* q, Block&& b) : queue(q), block(std::move(b)) { queue->retain(); }
  void fire() override {
    submit(queue, std::move(block), false, nullptr);
    queue->release();
    delete this;
  }
};

}  // namespace

Manager& Manager::shared() {
  static Manager* m = new Manager;  // never destroyed, like its thread
  return *m;
}

Manager::Manager() {
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  wakeFD_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  timerFD_ = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  if (epoll_ < 0 || wakeFD_ < 0 || timerFD_ < 0) fatal("cannot make the manager's descriptors (errno %d)", errno);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = &gWakeTag;
  epoll_ctl(epoll_, EPOLL_CTL_ADD, wakeFD_, &ev);
  ev.data.ptr = &gTimerTag;
  epoll_ctl(epoll_, EPOLL_CTL_ADD, timerFD_, &ev);
  // The thread starts last because run() uses the descriptors and their registrations at once.
  std::thread([this] { run(); }).detach();
}

// Writes add up in the eventfd's counter, so several wakes before the manager reads it merge into
// one pass of run(). Only an interrupted write is retried.
void Manager::wake() {
  uint64_t one = 1;
  while (write(wakeFD_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void Manager::place(size_t i, TimerEntry* e) {
  heap_[i] = e;
  e->heapIndex = i;
}

void Manager::siftUp(size_t i) {
  TimerEntry* e = heap_[i];
  for (size_t parent; i > 0 && heap_[parent = (i - 1) / 2]->deadline > e->deadline; i = parent)
    place(i, heap_[parent]);
  place(i, e);
}

// Moves the entry down past the smaller child until neither child is earlier. Each move goes
// through place(), which keeps heapIndex equal to the real position; unschedule() relies on that.
void Manager::siftDown(size_t i) {
  TimerEntry* e = heap_[i];
  size_t n = heap_.size();
  for (size_t child; (child = 2 * i + 1) < n; i = child) {
    if (child + 1 < n && heap_[child + 1]->deadline < heap_[child]->deadline) ++child;
    if (e->deadline <= heap_[child]->deadline) break;
    place(i, heap_[child]);
  }
  place(i, e);
}

void Manager::removeAt(size_t i) {
  TimerEntry* e = heap_[i];
  TimerEntry* last = heap_.back();
  heap_.pop_back();
  e->heapIndex = TimerEntry::kNotScheduled;
  if (last == e) return;
  // The last leaf fills the hole and may belong higher or lower. In deadlines 1, 10, 2, 11, 12, 3,
  // 4, removing 11 at index 3 puts 4 there, below 10: siftDown() leaves it, siftUp() moves it to
  // index 1.
  place(i, last);
  siftDown(i);
  siftUp(last->heapIndex);
}

// Skips the system call when the earliest deadline is unchanged. An empty heap leaves the time at
// zero, which disarms the timerfd. The caller holds lock_.
void Manager::armLocked() {
  Time next = heap_.empty() ? kTimeForever : heap_.front()->deadline;
  if (next == armed_) return;
  armed_ = next;
  itimerspec its{};
  if (next != kTimeForever) {
    its.it_value.tv_sec = static_cast<time_t>(next / kNSecPerSec);
    its.it_value.tv_nsec = static_cast<long>(next % kNSecPerSec);
  }
  timerfd_settime(timerFD_, TFD_TIMER_ABSTIME, &its, nullptr);
}

bool Manager::schedule(TimerEntry* e, Time deadline) {
  std::lock_guard<std::mutex> g(lock_);
  bool added = e->heapIndex == TimerEntry::kNotScheduled;
  e->deadline = deadline;
  if (added) {
    heap_.push_back(e);
    siftUp(heap_.size() - 1);
  } else {
    // The new deadline may be earlier or later, so both directions are tried; at most one moves
    // the entry.
    siftDown(e->heapIndex);
    siftUp(e->heapIndex);
  }
  // Setting the timerfd also affects a manager already blocked in epoll_wait, so no wake() is
  // needed here.
  armLocked();
  return added;
}

// After false, fire() may still be about to run or be running, so that result alone does not allow
// the entry to be freed.
bool Manager::unschedule(TimerEntry* e) {
  std::lock_guard<std::mutex> g(lock_);
  if (e->heapIndex == TimerEntry::kNotScheduled) return false;
  removeAt(e->heapIndex);
  armLocked();
  return true;
}

static bool watchOnce(int epoll, int op, int fd, uint32_t events, SourceImpl* s) {
  epoll_event ev{};
  // After one report the descriptor stays registered but silent, which is why rearm() modifies the
  // registration instead of adding it.
  ev.events = events | EPOLLONESHOT;
  ev.data.ptr = s;
  return epoll_ctl(epoll, op, fd, &ev) == 0;
}

bool Manager::watch(int fd, uint32_t events, SourceImpl* s) { return watchOnce(epoll_, EPOLL_CTL_ADD, fd, events, s); }
void Manager::rearm(int fd, uint32_t events, SourceImpl* s) { watchOnce(epoll_, EPOLL_CTL_MOD, fd, events, s); }

void Manager::unwatch(int fd) { epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr); }

void Manager::releaseLater(SourceImpl* s) {
  {
    std::lock_guard<std::mutex> g(lock_);
    releases_.push_back(s);
  }
  wake();
}

void Manager::run() {
  pthread_setname_np(pthread_self(), "dispatch-manager");
  bool monitoring = false;
  std::vector<TimerEntry*> due;
  std::vector<SourceImpl*> releases;
  for (;;) {
    epoll_event events[64];
    // While the pool needs monitoring the wait ends after at most 20 ms, so monitor() can compare
    // progress between passes; otherwise it lasts until an event. A failed wait returns -1 and
    // skips the event loop, but deadlines are still checked.
    int n = epoll_wait(epoll_, events, 64, monitoring ? 20 : -1);
    for (int i = 0; i < n; ++i) {
      void* tag = events[i].data.ptr;
      uint64_t value;
      if (tag == &gWakeTag) {
        while (read(wakeFD_, &value, sizeof value) < 0 && errno == EINTR) {
        }
      } else if (tag == &gTimerTag) {
        // If the timer was set again after it expired, there may be nothing to read; the
        // non-blocking read then fails and the loop ends.
        while (read(timerFD_, &value, sizeof value) < 0 && errno == EINTR) {
        }
      } else {
        static_cast<SourceImpl*>(tag)->fdReady(events[i].events);
      }
    }
    {
      std::lock_guard<std::mutex> g(lock_);
      Time t = now();
      // Due entries leave the heap under the lock but fire after it is dropped, so fire() can call
      // schedule() without deadlock.
      while (!heap_.empty() && heap_.front()->deadline <= t) {
        due.push_back(heap_.front());
        removeAt(0);
      }
      armLocked();
      // Sources released now can no longer be among the events above.
      releases.swap(releases_);
    }
    for (TimerEntry* e : due) e->fire();
    due.clear();
    for (SourceImpl* s : releases) s->release();
    releases.clear();
    monitoring = Pool::shared().monitor();
  }
}

void scheduleAfter(Time when, QueueImpl* q, Block&& block) {
  Manager::shared().schedule(new AfterEntry(q, std::move(block)), when);
}

}  // namespace dispatch::detail
