/*
 * Exercises event sources (timers, pipe ends, child exit) by letting their handlers run on a
 * dispatch queue and report back through semaphores. The usual path is to create the source, set
 * its handlers, schedule it if it is a timer, then resume it; after that the test thread waits
 * with a deadline for each signal. Handlers capture the test's locals by reference, so tests with
 * a running source end by cancelling it and waiting for its cancel handler before those locals or
 * descriptors go away. Results shared with handlers are guarded by a mutex, an atomic, the queue
 * itself or the order a semaphore gives.
 */
#include "DispatchTesting.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace dispatch;

namespace {

constexpr uint64_t kMS = kNSecPerMSec;

// A timer's events, recorded by its handler.
struct Recorder {
  // Guards both vectors, which grow together, so at[i] and data[i] describe the same handler call.
  std::mutex lock;
  std::vector<Time> at;
  std::vector<uint64_t> data;
  Semaphore fired = Semaphore::create(0);

  void record(uint64_t d) {
    {
      std::lock_guard<std::mutex> g(lock);
      at.push_back(now());
      data.push_back(d);
    }
    // Signalled after the lock is released, so a woken test thread does not run straight into a
    // held mutex. The semaphore counts calls, so waiting n times means at least n entries are
    // recorded.
    fired.signal();
  }
  size_t count() {
    std::lock_guard<std::mutex> g(lock);
    return at.size();
  }
  // Sums expirations rather than calls: data of 1, 3, 2 gives 6, while count() gives 3.
  uint64_t total() {
    std::lock_guard<std::mutex> g(lock);
    uint64_t t = 0;
    for (uint64_t d : data) t += d;
    return t;
  }
};

// Waits until the queue has run everything submitted so far, and for `ms`
// milliseconds more, without sleeping the test thread blindly: the check runs
// as a block of the queue itself.
template <class F>
auto afterOnQueue(const Queue& q, uint64_t ms, F&& check) {
  // The block captures these locals by reference, which works because the function stays in the
  // wait below until the block has signalled.
  Semaphore done = Semaphore::create(0);
  decltype(check()) result{};
  q.after(time(kTimeNow, static_cast<int64_t>(ms * kMS)), [&] {
    result = check();
    done.signal();
  });
  EXPECT_EQ(done.wait(dqtest::deadline()), 0);
  return result;
}

// Cancels `s` and waits until no handler of it can run any more: the cancel
// handler runs after a handler that is running, and none follows it.
void cancelAndWait(const Source& s) {
  Semaphore done = Semaphore::create(0);
  // The semaphore is captured by copy, so the handler owns its own handle. The handler has to be
  // in place before cancel(), or nothing would signal.
  s.setCancelHandler([done] { done.signal(); });
  s.cancel();
  EXPECT_EQ(done.wait(dqtest::deadline()), 0);
}

// Interval and leeway are in nanoseconds; events is the number of handler calls the test waits
// for, not the number of expirations.
struct TimerCase {
  const char* name;
  uint64_t interval;
  uint64_t leeway;
  int events;
};

const TimerCase kTimerCases[] = {
    {"Fast", 5 * kMS, 0, 10},
    {"WithLeeway", 20 * kMS, 10 * kMS, 5},
    {"Slow", 60 * kMS, 30 * kMS, 3},
};

class TimerSemantics : public testing::TestWithParam<TimerCase> {};

// The k-th event comes no sooner than start + k intervals, and all of them
// within their intervals plus the leeway plus a generous slack.
TEST_P(TimerSemantics, FiresOnScheduleWithinLeeway) {
  const TimerCase& c = GetParam();
  Queue q = Queue::serial("dq.timer");
  Source timer = Source::timer(q);
  Recorder rec;
  timer.setEventHandler([&] { rec.record(timer.data()); });
  // The first expiration lies one interval ahead and is kept as an absolute time, so the checks
  // below measure against the same origin the timer was given.
  Time start = time(kTimeNow, static_cast<int64_t>(c.interval));
  timer.setTimer(start, c.interval, c.leeway);
  timer.resume();
  for (int i = 0; i < c.events; ++i) ASSERT_EQ(rec.fired.wait(dqtest::deadline()), 0) << i;
  cancelAndWait(timer);
  // More calls than c.events may have been recorded before the cancel took effect; the loop checks
  // those too.
  std::lock_guard<std::mutex> g(rec.lock);
  for (size_t k = 0; k < rec.at.size(); ++k) {
    // Each call reports how many expirations it covers.
    uint64_t expirations = 0;
    for (size_t j = 0; j <= k; ++j) expirations += rec.data[j];
    // Expiration number n is due at start + (n - 1) intervals. With a 20 ms interval and data of
    // 1, 1, 2, the third call covers four expirations and may not come before start + 60 ms. The
    // added millisecond tolerates small clock differences.
    EXPECT_GE(rec.at[k] + kMS, start + (expirations - 1) * c.interval) << k;
  }
  const uint64_t slack = 2 * kNSecPerSec;
  // For "Slow" the third call must come by start + 2 * 60 + 30 + 2000 ms, that is 2150 ms after
  // start. The large slack keeps a loaded machine from failing the test.
  EXPECT_LE(rec.at[c.events - 1], start + (c.events - 1) * c.interval + c.leeway + slack);
}

// The lambda turns the case name into the test name's suffix, so names in the table must be unique
// and free of spaces.
INSTANTIATE_TEST_SUITE_P(Sources, TimerSemantics, testing::ValuesIn(kTimerCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Timer, OneShotFiresOnce) {
  Queue q = Queue::serial("dq.timer.once");
  Recorder rec;
  Source timer = Source::timer(q);
  timer.setEventHandler([&] { rec.record(timer.data()); });
  // An interval of kTimeForever leaves no second expiration to wait for.
  timer.setTimer(time(kTimeNow, static_cast<int64_t>(10 * kMS)), kTimeForever, 0);
  timer.resume();
  ASSERT_EQ(rec.fired.wait(dqtest::deadline()), 0);
  // The count is read 50 ms later, five times the initial delay, so a wrongly repeating timer
  // would have time to show itself.
  EXPECT_EQ(afterOnQueue(q, 50, [&] { return rec.count(); }), 1u);
  EXPECT_EQ(rec.total(), 1u);
  cancelAndWait(timer);
}

// Suspended, a timer hands no events to its handler; they are merged and
// delivered as one call when it is resumed.
TEST(Timer, SuspendStopsDeliveryAndResumeMergesEvents) {
  Queue q = Queue::serial("dq.timer.suspend");
  Source timer = Source::timer(q);
  Recorder rec;
  std::atomic<int> calls{0};
  timer.setEventHandler([&] {
    // fetch_add returns the old value, so this is true in the third call. Suspending before
    // record() signals means the suspension is already in force when the test thread wakes from
    // its third wait.
    if (calls.fetch_add(1) + 1 == 3) timer.suspend();  // no handler call is pending now
    rec.record(timer.data());
  });
  timer.setTimer(kTimeNow, 5 * kMS, 0);
  timer.resume();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(rec.fired.wait(dqtest::deadline()), 0);
  EXPECT_EQ(afterOnQueue(q, 60, [&] { return rec.count(); }), 3u) << "suspended for 12 intervals";
  // Balances the suspend() made inside the handler.
  timer.resume();
  ASSERT_EQ(rec.fired.wait(dqtest::deadline()), 0);
  cancelAndWait(timer);
  std::lock_guard<std::mutex> g(rec.lock);
  // Sixty milliseconds at 5 ms would be about 12 expirations; asking for 5 leaves room for timing.
  // Index 3 is the first call after the resume.
  EXPECT_GE(rec.data[3], 5u) << "the events of the suspension come as one call";
}

// On a concurrent queue, a slow handler is never entered twice at once;
// the events that pile up meanwhile are merged.
TEST(Timer, HandlerNeverRunsConcurrentlyWithItself) {
  Queue q = Queue::concurrent("dq.timer.concurrent");
  Source timer = Source::timer(q);
  dqtest::Occupancy occupancy;
  Recorder rec;
  timer.setEventHandler([&] {
    occupancy.enter();
    std::this_thread::sleep_for(std::chrono::milliseconds(3));  // slower than the timer
    occupancy.leave();
    rec.record(timer.data());
  });
  timer.setTimer(kTimeNow, 1 * kMS, 0);
  timer.resume();
  // Handler calls take at least 3 ms against a 1 ms interval, so expirations must pile up over 15
  // of them.
  for (int i = 0; i < 15; ++i) ASSERT_EQ(rec.fired.wait(dqtest::deadline()), 0);
  cancelAndWait(timer);
  EXPECT_EQ(occupancy.most(), 1);
  // The two calls lock separately, which is consistent here because the timer is already cancelled
  // and no record() can slip in between.
  EXPECT_GT(rec.total(), rec.count()) << "some calls covered several expirations";
}

// cancel() while the handler runs: the cancel handler runs once, after the
// handler has returned, and no handler follows it.
TEST(Timer, CancelHandlerRunsOnceAfterTheRunningHandler) {
  Queue q = Queue::concurrent("dq.timer.cancel");
  Source timer = Source::timer(q);
  Semaphore inside = Semaphore::create(0);
  Semaphore proceed = Semaphore::create(0);
  Semaphore cancelled = Semaphore::create(0);
  std::mutex m;
  std::vector<std::string> log;
  auto note = [&](const char* what) {
    std::lock_guard<std::mutex> g(m);
    log.push_back(what);
  };
  std::atomic<bool> first{true};
  timer.setEventHandler([&] {
    // True for the first call alone. That call is held inside the handler until the test has
    // cancelled; any other call would leave "late handler" in the log and fail the final
    // comparison.
    if (first.exchange(false)) {
      inside.signal();
      proceed.wait(dqtest::deadline());
      note("handler");
    } else {
      note("late handler");
    }
  });
  timer.setCancelHandler([&] {
    note("cancel");
    cancelled.signal();
  });
  timer.setTimer(kTimeNow, 1 * kMS, 0);
  timer.resume();
  ASSERT_EQ(inside.wait(dqtest::deadline()), 0);
  timer.cancel();
  // The second cancel() must not produce a second run of the cancel handler.
  timer.cancel();
  EXPECT_TRUE(timer.isCancelled());
  // Only now may the first handler return, so "cancel" logged before "handler" would prove that
  // the cancel handler had not waited.
  proceed.signal();
  ASSERT_EQ(cancelled.wait(dqtest::deadline()), 0);
  // A non-zero result is the timeout: no second signal came within 30 ms.
  EXPECT_NE(cancelled.wait(time(kTimeNow, static_cast<int64_t>(30 * kMS))), 0) << "only once";
  std::lock_guard<std::mutex> g(m);
  EXPECT_EQ(log, (std::vector<std::string>{"handler", "cancel"}));
}

TEST(Timer, CancelBeforeActivationStillRunsTheCancelHandler) {
  Source timer = Source::timer(Queue::serial("dq.timer.inactive"));
  Semaphore cancelled = Semaphore::create(0);
  timer.setEventHandler([] { ADD_FAILURE() << "never activated"; });
  timer.setCancelHandler([&] { cancelled.signal(); });
  timer.setTimer(kTimeNow, kTimeForever, 0);
  // The source was never resumed, so the cancel handler has to run without any activation.
  timer.cancel();
  EXPECT_EQ(cancelled.wait(dqtest::deadline()), 0);
}

TEST(Timer, SettingAgainReplacesTheSchedule) {
  Queue q = Queue::serial("dq.timer.reset");
  Source timer = Source::timer(q);
  Recorder rec;
  timer.setEventHandler([&] { rec.record(timer.data()); });
  // An hour away, so a prompt event can come only from the second setTimer() call.
  timer.setTimer(time(kTimeNow, 3600 * static_cast<int64_t>(kNSecPerSec)), kTimeForever, 0);
  timer.resume();
  timer.setTimer(time(kTimeNow, static_cast<int64_t>(5 * kMS)), kTimeForever, 0);
  EXPECT_EQ(rec.fired.wait(dqtest::deadline()), 0);
  cancelAndWait(timer);
}

TEST(SourceDeathTest, ResumingMoreThanSuspendedAborts) {
  // The threadsafe style runs the death test in a freshly started process instead of a bare fork,
  // which matters when the queues have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Source s = Source::timer(Queue::serial("dq.timer.resume"));
        s.resume();
        s.resume();
      },
      "a source was resumed more often than it was suspended");
}

// ---- Descriptors ------------------------------------------------------------------------

TEST(ReadSource, ReportsBytesAndCancelHandlerMayClose) {
  int fds[2];
  // With O_NONBLOCK a handler call that finds the pipe empty gets an error from read() instead of
  // blocking the queue.
  ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  Queue q = Queue::serial("dq.read");
  Source src = Source::read(fds[0], q);
  ASSERT_TRUE(src);
  EXPECT_EQ(src.kind(), SourceKind::Read);
  EXPECT_EQ(src.handle(), static_cast<uintptr_t>(fds[0]));
  Semaphore got = Semaphore::create(0);
  Semaphore closed = Semaphore::create(0);
  std::string received;
  uint64_t firstData = 0;
  src.setEventHandler([&] {
    // Keeps the byte count of the first delivery alone; "hello" makes it 5.
    if (received.empty()) firstData = src.data();
    char buf[64];
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) received.append(buf, static_cast<size_t>(n));
    got.signal();
  });
  src.setCancelHandler([&] {
    // Closed here because no event handler can run any more; closing earlier could let a handler
    // read a descriptor number that had been reused.
    close(fds[0]);
    closed.signal();
  });
  src.resume();
  ASSERT_EQ(::write(fds[1], "hello", 5), 5);
  ASSERT_EQ(got.wait(dqtest::deadline()), 0);
  EXPECT_EQ(firstData, 5u);
  // The watch is armed again after each call.
  ASSERT_EQ(::write(fds[1], " world", 6), 6);
  while (q.sync([&] { return received.size(); }) < 11) ASSERT_EQ(got.wait(dqtest::deadline()), 0);
  // All 5 + 6 bytes have arrived and nothing more is written, so the string no longer changes and
  // can be read off the queue.
  EXPECT_EQ(received, "hello world");
  src.cancel();
  ASSERT_EQ(closed.wait(dqtest::deadline()), 0);
  close(fds[1]);
}

TEST(WriteSource, FiresWhenWritable) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  Source src = Source::write(fds[1], Queue::serial("dq.write"));
  Semaphore writable = Semaphore::create(0);
  std::atomic<bool> once{false};
  src.setEventHandler([&] {
    // An empty pipe stays writable, so the handler may run many times; the flag lets one signal
    // through.
    if (!once.exchange(true)) writable.signal();
  });
  src.resume();
  EXPECT_EQ(writable.wait(dqtest::deadline()), 0);
  cancelAndWait(src);
  close(fds[0]);
  close(fds[1]);
  // An invalid descriptor yields an empty source, which tests false.
  EXPECT_FALSE(Source::read(-1, Queue::serial("dq.bad")));
}

// Suspending a descriptor source holds its events until it is resumed.
TEST(ReadSource, SuspendedSourceWaitsForResume) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  Queue q = Queue::serial("dq.read.suspend");
  Source src = Source::read(fds[0], q);
  std::atomic<int> calls{0};
  Semaphore got = Semaphore::create(0);
  src.setEventHandler([&] {
    char buf[16];
    // Drains the pipe until read() fails for lack of data, which relies on O_NONBLOCK.
    while (::read(fds[0], buf, sizeof buf) > 0) {
    }
    calls.fetch_add(1);
    got.signal();
  });
  src.resume();
  // Suspended before the write, so the byte arrives while delivery is held and stays in the pipe
  // until the resume.
  src.suspend();
  ASSERT_EQ(::write(fds[1], "x", 1), 1);
  EXPECT_EQ(afterOnQueue(q, 40, [&] { return calls.load(); }), 0);
  src.resume();
  EXPECT_EQ(got.wait(dqtest::deadline()), 0);
  cancelAndWait(src);
  close(fds[0]);
  close(fds[1]);
}

TEST(ProcessExitSource, FiresWhenTheProcessEnds) {
  int gate[2];
  // Blocking on purpose: the child has to sit in read() until the parent closes its end.
  ASSERT_EQ(pipe2(gate, O_CLOEXEC), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child's inherited copy of the write end must go, or it would keep the pipe open and the
    // child would never see end-of-file.
    close(gate[1]);
    char c;
    (void)!::read(gate[0], &c, 1);  // until the parent lets go
    // _exit() skips the exit handlers and stream flushing inherited from the test program.
    _exit(3);
  }
  close(gate[0]);
  Source src = Source::processExit(child, Queue::serial("dq.proc"));
  ASSERT_TRUE(src);
  Semaphore exited = Semaphore::create(0);
  uint64_t data = 0;
  src.setEventHandler([&] {
    data = src.data();
    exited.signal();
  });
  src.resume();
  close(gate[1]);  // the child reads end-of-file and exits
  ASSERT_EQ(exited.wait(dqtest::deadline()), 0);
  // The data is the event flag, not the child's exit status of 3.
  EXPECT_EQ(data, kProcessExit);
  cancelAndWait(src);
  int status = 0;
  // Succeeds only if the child is still unreaped, so collecting the status remains the caller's
  // job.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(WEXITSTATUS(status), 3);
  EXPECT_FALSE(Source::processExit(child, Queue())) << "reaped: no such process";
}

TEST(Source, WithoutQueueDeliversOnTheDefaultGlobalQueue) {
  Source timer = Source::timer(Queue());
  Semaphore fired = Semaphore::create(0);
  std::string label;
  timer.setEventHandler([&] {
    // Written before the signal, so the test thread reads the finished string after its wait.
    label = currentQueueLabel();
    fired.signal();
  });
  timer.setTimer(kTimeNow, kTimeForever, 0);
  timer.activate();
  timer.activate();  // a second activation does nothing
  ASSERT_EQ(fired.wait(dqtest::deadline()), 0);
  EXPECT_EQ(label, "com.orvane.global.default");
  cancelAndWait(timer);
}

}  // namespace
