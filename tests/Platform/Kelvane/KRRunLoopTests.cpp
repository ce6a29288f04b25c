/*
 * Drives run loops through their public calls and checks what a run returns, when timers and
 * sources fire, and how stops, wake-ups, blocks and nested modes behave. Most tests do their work
 * on a fresh thread and join it, so the loop starts empty and the locals captured by reference
 * outlive the callbacks. The usual path is to create an object, add it to the current loop under a
 * mode, run that mode and compare the result with what the callbacks recorded. A mode with nothing
 * in it finishes at once, so many tests add a timer an hour away to keep the run waiting. The hook
 * test is different: it uses the main thread's own loop and must leave it as it found it.
 */
#include "Kelvane/KRRunLoop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using kr::Ref;

// A fresh string each time: modes are compared by value, not by address.
Ref<KRStringRef> mode(const char* name) {
  return kr::adopt(KRStringCreateWithCString(nullptr, name, kKRStringEncodingUTF8));
}

// Wall-clock time in seconds, with zero placed 978307200 s after the Unix epoch and the
// nanoseconds as the fraction. Timer fire dates are given on this scale.
KRAbsoluteTime absoluteNow() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) - 978307200.0 + ts.tv_nsec * 1e-9;
}

// Measured on the steady clock, so a change of the wall clock during a test cannot distort a
// duration.
double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// `in` is relative to now, and a negative value makes the timer due already. An interval of 0
// gives a one-shot timer. `order` ranks timers that are due together, lower first.
Ref<KRRunLoopTimerRef> makeTimer(double in, double interval, std::function<void(KRRunLoopTimerRef)> f, KRIndex order = 0) {
  return kr::adopt(KRRunLoopTimerCreateWithHandler(nullptr, absoluteNow() + in, interval, 0, order, std::move(f)));
}

// Runs the calling thread's loop in `m` until `done` (at most 10 seconds).
template <class Done>
void runUntil(KRStringRef m, Done done) {
  // Runs in slices of 0.05 s so that `done` is tested again even when nothing happens in the mode.
  // Reaching the time limit is not reported, so callers must check the outcome themselves.
  auto start = std::chrono::steady_clock::now();
  while (!done() && secondsSince(start) < 10) KRRunLoopRunInMode(m, 0.05, FALSE);
}

// A pair of connected sockets, closed at the end of the scope.
struct SocketPair {
  // -1 marks an end that is not open, which the destructor skips.
  int fd[2] = {-1, -1};
  // Non-blocking, so a callback that reads when nothing is waiting gets an error back instead of
  // hanging the loop.
  SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fd), 0); }
  ~SocketPair() {
    for (int f : fd)
      if (f >= 0) close(f);
  }
  void closeEnd(int i) {
    close(fd[i]);
    // Without this the destructor would close the same number again, and by then it could belong
    // to another descriptor.
    fd[i] = -1;
  }
};

// ---- What a run returns -----------------------------------------------------------

struct RunCase {
  const char* name;
  // Prepares the calling thread's loop; what it returns is kept alive for the run.
  std::function<std::vector<Ref<KRTypeRef>>()> setup;
  const char* mode;
  double seconds;
  bool returnAfterSource;
  KRRunLoopRunResult expected;
  double minSeconds;  // the run takes at least this long
};

std::vector<Ref<KRTypeRef>> nothing() { return {}; }

// Keeps mode `m` from being empty without ever firing during a test, so a run there ends only by
// time limit, stop or handled source. The returned reference retains the timer beyond this
// function; the caller has to invalidate it.
std::vector<Ref<KRTypeRef>> farTimerIn(const char* m) {
  Ref<KRRunLoopTimerRef> t = makeTimer(3600, 0, [](KRRunLoopTimerRef) {});
  KRRunLoopAddTimer(KRRunLoopGetCurrent(), t, mode(m));
  return {Ref<KRTypeRef>(t.get())};
}

// Sets up a source that fires once: its callback drains the descriptor, invalidates the source and
// closes the descriptor. The far timer stays behind, so a run that does not return after the
// source goes on waiting instead of finishing.
std::vector<Ref<KRTypeRef>> readySource(const char* m, bool stopInCallout) {
  int fd = eventfd(1, EFD_CLOEXEC | EFD_NONBLOCK);  // readable at once
  // The flag itself travels as the info pointer: true becomes a non-null pointer, false becomes
  // null. Nothing is allocated, so no retain or release callback is needed.
  KRRunLoopSourceContext ctx = {0, reinterpret_cast<void*>(static_cast<intptr_t>(stopInCallout)), nullptr, nullptr,
                                nullptr};
  Ref<KRRunLoopSourceRef> s = kr::adopt(KRRunLoopSourceCreateWithFileDescriptor(
      nullptr, fd, kKRRunLoopFDReadable, 0,
      [](KRRunLoopSourceRef src, int f, KROptionFlags, void* info) {
        // An eventfd read needs an 8-byte buffer; it also resets the counter to zero, so the
        // descriptor stops being readable.
        uint64_t v;
        (void)!read(f, &v, sizeof v);
        // Comes before close, so the source is no longer valid when its descriptor number becomes
        // free for reuse.
        KRRunLoopSourceInvalidate(src);
        close(f);
        if (info) KRRunLoopStop(KRRunLoopGetCurrent());
      },
      &ctx));
  KRRunLoopAddSource(KRRunLoopGetCurrent(), s, mode(m));
  return {Ref<KRTypeRef>(s.get()), farTimerIn(m)[0]};
}

// The minimum of 0.049 s leaves 1 ms of slack under the 0.05 s limit for clock differences. The
// last two readySource cases both stop inside the callback: with returnAfterSource the result is
// HandledSource, without it Stopped.
const RunCase kRunCases[] = {
    {"EmptyModeFinishes", nothing, "dq.empty", 5, false, kKRRunLoopRunFinished, 0},
    {"TimesOut", [] { return farTimerIn("dq.wait"); }, "dq.wait", 0.05, false, kKRRunLoopRunTimedOut, 0.049},
    {"ZeroSecondsIsOnePass", [] { return farTimerIn("dq.poll"); }, "dq.poll", 0, false, kKRRunLoopRunTimedOut, 0},
    {"HandledSource", [] { return readySource("dq.src", false); }, "dq.src", 5, true, kKRRunLoopRunHandledSource, 0},
    {"SourceWithoutReturnWaitsOut", [] { return readySource("dq.src2", false); }, "dq.src2", 0.05, false,
     kKRRunLoopRunTimedOut, 0.049},
    {"HandledWinsOverStop", [] { return readySource("dq.src3", true); }, "dq.src3", 5, true,
     kKRRunLoopRunHandledSource, 0},
    {"StoppedInCallout", [] { return readySource("dq.src4", true); }, "dq.src4", 5, false, kKRRunLoopRunStopped, 0},
    {"StoppedBeforeRunning",
     [] {
       // Called while no run is active. The stop is expected to be remembered and to end the next
       // run, although the far timer would keep that run waiting.
       KRRunLoopStop(KRRunLoopGetCurrent());
       return farTimerIn("dq.prestop");
     },
     "dq.prestop", 5, false, kKRRunLoopRunStopped, 0},
    {"OtherModeDoesNotCount", [] { return farTimerIn("dq.elsewhere"); }, "dq.empty2", 5, false,
     kKRRunLoopRunFinished, 0},
};

class RunInMode : public testing::TestWithParam<RunCase> {};

TEST_P(RunInMode, ReturnsTheRightResult) {
  const RunCase& c = GetParam();
  // A fresh thread: its loop holds nothing from other tests.
  KRRunLoopRunResult result{};
  double took = 0;
  std::thread([&] {
    // Holds references to the timers and sources until the run is over and the cleanup below is
    // done.
    auto keep = c.setup();
    auto start = std::chrono::steady_clock::now();
    result = KRRunLoopRunInMode(mode(c.mode), c.seconds, c.returnAfterSource);
    took = secondsSince(start);
    // The sources have invalidated themselves in their callback, so only the timers are left to
    // invalidate; the type ID tells the two apart.
    for (auto& k : keep)
      if (KRGetTypeID(k) == KRRunLoopTimerGetTypeID())
        KRRunLoopTimerInvalidate(static_cast<KRRunLoopTimerRef>(const_cast<void*>(k.get())));
  }).join();
  EXPECT_EQ(result, c.expected);
  EXPECT_GE(took, c.minSeconds);
  // Below the 5 s limit that several cases pass, so a run that should end early but waits for its
  // limit fails here.
  EXPECT_LT(took, 4.0);
}

// Names each test after its case, so case names must be unique and valid in a gtest name.
INSTANTIATE_TEST_SUITE_P(RunLoop, RunInMode, testing::ValuesIn(kRunCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Timers -------------------------------------------------------------------------

TEST(RunLoopTimer, OneShotFiresOnceAndIsInvalidated) {
  std::thread([] {
    int fired = 0;
    auto start = std::chrono::steady_clock::now();
    Ref<KRRunLoopTimerRef> t = makeTimer(0.02, 0, [&](KRRunLoopTimerRef) { ++fired; });
    KRRunLoopAddTimer(KRRunLoopGetCurrent(), t, kKRRunLoopDefaultMode);
    EXPECT_TRUE(KRRunLoopContainsTimer(KRRunLoopGetCurrent(), t, kKRRunLoopDefaultMode));
    // Once the only timer has fired and is invalid, the mode is empty and the run finishes instead
    // of using up its 5 seconds.
    EXPECT_EQ(KRRunLoopRunInMode(kKRRunLoopDefaultMode, 5, FALSE), kKRRunLoopRunFinished);
    EXPECT_GE(secondsSince(start), 0.019);
    EXPECT_EQ(fired, 1);
    EXPECT_FALSE(KRRunLoopTimerIsValid(t));
    EXPECT_FALSE(KRRunLoopTimerDoesRepeat(t));
    EXPECT_FALSE(KRRunLoopContainsTimer(KRRunLoopGetCurrent(), t, kKRRunLoopDefaultMode));
  }).join();
}

TEST(RunLoopTimer, RepeatsOnScheduleAndInvalidatesItself) {
  std::thread([] {
    std::vector<double> at;
    auto start = std::chrono::steady_clock::now();
    // The fifth firing invalidates the timer from inside its own callback. That empties the mode,
    // which is what lets the run below return Finished.
    Ref<KRRunLoopTimerRef> t = makeTimer(0.01, 0.01, [&](KRRunLoopTimerRef self) {
      at.push_back(secondsSince(start));
      if (at.size() == 5) KRRunLoopTimerInvalidate(self);
    });
    EXPECT_TRUE(KRRunLoopTimerDoesRepeat(t));
    EXPECT_DOUBLE_EQ(KRRunLoopTimerGetInterval(t), 0.01);
    // Added under the common modes but run in the default mode, so this also relies on the default
    // mode being one of them.
    KRRunLoopAddTimer(KRRunLoopGetCurrent(), t, kKRRunLoopCommonModes);
    EXPECT_EQ(KRRunLoopRunInMode(kKRRunLoopDefaultMode, 10, FALSE), kKRRunLoopRunFinished);
    // Must stop the lambda on a wrong count, because at.back() below needs a non-empty vector.
    ASSERT_EQ(at.size(), 5u);
    // Firing i is due 0.01 * (i + 1) s after the start, less 1 ms of slack: the last, i = 4, is
    // due at 0.05 and accepted from 0.049. Only early firing is checked for each one, since a busy
    // machine may fire late.
    for (size_t i = 0; i < at.size(); ++i) EXPECT_GE(at[i], 0.01 * (i + 1) - 0.001) << i;
    EXPECT_LT(at.back(), 3.0);
  }).join();
}

// All three timers are one second overdue. Timer 3 is created first, so its date is no later than
// the others, yet it must fire last: among due timers the order value decides, not the date or the
// order of adding. A single pass of zero seconds has to fire them all.
TEST(RunLoopTimer, DueTimersFireInOrder) {
  std::thread([] {
    std::vector<int> order;
    std::vector<Ref<KRRunLoopTimerRef>> timers;
    for (int o : {3, 1, 2})
      timers.push_back(makeTimer(-1, 0, [&order, o](KRRunLoopTimerRef) { order.push_back(o); }, o));
    for (auto& t : timers) KRRunLoopAddTimer(KRRunLoopGetCurrent(), t, kKRRunLoopDefaultMode);
    EXPECT_EQ(KRRunLoopTimerGetOrder(timers[0]), 3);
    KRRunLoopRunInMode(kKRRunLoopDefaultMode, 0, FALSE);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  }).join();
}

TEST(RunLoopTimer, NewFireDateFromAnotherThreadWakesTheLoop) {
  std::thread([] {
    bool fired = false;
    Ref<KRRunLoopTimerRef> t = makeTimer(3600, 0, [&](KRRunLoopTimerRef) { fired = true; });
    KRRunLoopAddTimer(KRRunLoopGetCurrent(), t, kKRRunLoopDefaultMode);
    double date = KRRunLoopTimerGetNextFireDate(t);
    EXPECT_NEAR(date, absoluteNow() + 3600, 1.0);
    // The helper thread is joined before the run starts, so the loop begins its wait with the new
    // date already set. If the old date were still used, the run would reach its 10 s limit and
    // return TimedOut.
    std::thread([&] { KRRunLoopTimerSetNextFireDate(t, absoluteNow() + 0.02); }).join();
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(KRRunLoopRunInMode(kKRRunLoopDefaultMode, 10, FALSE), kKRRunLoopRunFinished);
    EXPECT_TRUE(fired);
    EXPECT_LT(secondsSince(start), 5.0);
  }).join();
}

TEST(RunLoopTimer, FiresOnlyInItsModes) {
  std::thread([] {
    int fired = 0;
    // One second overdue with an interval of 1 ms, so about 1000 firings have been missed. The
    // zero-second pass in its own mode below still expects exactly one call.
    Ref<KRRunLoopTimerRef> t = makeTimer(-1, 0.001, [&](KRRunLoopTimerRef) { ++fired; });
    KRRunLoopAddTimer(KRRunLoopGetCurrent(), t, mode("dq.mode.a"));
    // Runs in two other modes come first, to show that an overdue timer is left alone there.
    KRRunLoopRunInMode(mode("dq.mode.b"), 0, FALSE);
    KRRunLoopRunInMode(kKRRunLoopDefaultMode, 0, FALSE);
    EXPECT_EQ(fired, 0);
    KRRunLoopRunInMode(mode("dq.mode.a"), 0, FALSE);
    EXPECT_EQ(fired, 1);
    KRRunLoopRemoveTimer(KRRunLoopGetCurrent(), t, mode("dq.mode.a"));
    KRRunLoopRunInMode(mode("dq.mode.a"), 0.01, FALSE);
    EXPECT_EQ(fired, 1);
    EXPECT_TRUE(KRRunLoopTimerIsValid(t)) << "removed, not invalidated";
  }).join();
}

// Tallies kept by the context callbacks and the timer callback, which reach them through the info
// pointer.
struct Counts {
  int retained = 0;
  int released = 0;
  int fired = 0;
};

TEST(RunLoopTimer, ContextIsRetainedAndReleased) {
  // Lives outside the thread, so the counts can still be read after the join, and a release that
  // comes as late as the thread's end is still counted.
  Counts counts;
  KRRunLoopTimerContext ctx = {
      0, &counts,
      [](const void* info) -> const void* {
        // A retain callback has to return the pointer to be stored as info. Returning the same one
        // means the timer callback updates these same counts.
        ++static_cast<Counts*>(const_cast<void*>(info))->retained;
        return info;
      },
      [](const void* info) { ++static_cast<Counts*>(const_cast<void*>(info))->released; }, nullptr};
  std::thread([&] {
    KRRunLoopTimerRef t = KRRunLoopTimerCreate(
        nullptr, absoluteNow(), 0, 0, 0, [](KRRunLoopTimerRef, void* info) { ++static_cast<Counts*>(info)->fired; },
        &ctx);
    KRRunLoopAddTimer(KRRunLoopGetCurrent(), t, kKRRunLoopDefaultMode);
    // Gives up the creation reference. From here `t` belongs to the loop and must not be used
    // after the run, when the fired timer may be gone.
    KRRelease(t);  // the loop keeps it until it has fired
    KRRunLoopRunInMode(kKRRunLoopDefaultMode, 1, FALSE);
  }).join();
  EXPECT_EQ(counts.fired, 1);
  EXPECT_EQ(counts.retained, 1);
  EXPECT_EQ(counts.released, 1);
  // A timer without a callback is refused with null.
  EXPECT_EQ(KRRunLoopTimerCreate(nullptr, 0, 0, 0, 0, nullptr, nullptr), nullptr);
}

// ---- Descriptor sources --------------------------------------------------------------

struct FDRecord {
  // The event masks in the order they arrived, and below them the bytes read so far, joined
  // together.
  std::vector<KROptionFlags> events;
  std::string read;
};

TEST(RunLoopSource, DescriptorReadableAndWritable) {
  SocketPair sp;
  FDRecord rec;
  // No retain or release callback, so the source only borrows `rec`. That holds because `rec` is
  // declared before the source and so is destroyed after it.
  KRRunLoopSourceContext ctx = {0, &rec, nullptr, nullptr, nullptr};
  Ref<KRRunLoopSourceRef> s = kr::adopt(KRRunLoopSourceCreateWithFileDescriptor(
      nullptr, sp.fd[0], kKRRunLoopFDReadable, 0,
      [](KRRunLoopSourceRef, int fd, KROptionFlags events, void* info) {
        auto* r = static_cast<FDRecord*>(info);
        r->events.push_back(events);
        char buf[64];
        // On a writable event nothing is waiting to be read; the read then returns -1 and adds
        // nothing to the record.
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) r->read.append(buf, static_cast<size_t>(n));
      },
      &ctx));
  ASSERT_TRUE(s);
  EXPECT_EQ(KRRunLoopSourceGetFileDescriptor(s), sp.fd[0]);
  std::thread([&] {
    KRRunLoopAddSource(KRRunLoopGetCurrent(), s, kKRRunLoopDefaultMode);
    // The idle source still counts as content of the mode, so the result is TimedOut and not
    // Finished.
    EXPECT_EQ(KRRunLoopRunInMode(kKRRunLoopDefaultMode, 0, TRUE), kKRRunLoopRunTimedOut) << "nothing to read yet";
    ASSERT_EQ(write(sp.fd[1], "ping", 4), 4);
    EXPECT_EQ(KRRunLoopRunInMode(kKRRunLoopDefaultMode, 5, TRUE), kKRRunLoopRunHandledSource);
    EXPECT_EQ(rec.read, "ping");
    // Now watch for writability: an empty socket is writable at once.
    KRRunLoopSourceSetFileDescriptorEvents(s, kKRRunLoopFDWritable);
    EXPECT_EQ(KRRunLoopSourceGetFileDescriptorEvents(s), kKRRunLoopFDWritable);
    EXPECT_EQ(KRRunLoopRunInMode(kKRRunLoopDefaultMode, 5, TRUE), kKRRunLoopRunHandledSource);
    EXPECT_EQ(rec.events.back(), kKRRunLoopFDWritable);
    // An empty mask silences the source but leaves it in the mode, hence TimedOut next. Only after
    // the removal does the mode count as empty and return Finished.
    KRRunLoopSourceSetFileDescriptorEvents(s, 0);
    EXPECT_EQ(KRRunLoopRunInMode(kKRRunLoopDefaultMode, 0, TRUE), kKRRunLoopRunTimedOut) << "watching nothing";
    KRRunLoopRemoveSource(KRRunLoopGetCurrent(), s, kKRRunLoopDefaultMode);
    EXPECT_FALSE(KRRunLoopContainsSource(KRRunLoopGetCurrent(), s, kKRRunLoopDefaultMode));
    EXPECT_EQ(KRRunLoopRunInMode(kKRRunLoopDefaultMode, 0, TRUE), kKRRunLoopRunFinished);
  }).join();
  EXPECT_EQ(rec.events.front(), kKRRunLoopFDReadable);
  // Removing a source from a loop does not invalidate it.
  EXPECT_TRUE(KRRunLoopSourceIsValid(s));
}

// Sources of another mode are not served, even when ready; a nested run in
// a private mode serves only that mode.
TEST(RunLoopSource, ModesSeparateSources) {
  std::thread([] {
    std::vector<std::string> log;
    SocketPair a, b;
    // The source callback is a plain function pointer and cannot capture, so the log and the name
    // reach it through a heap-allocated Info.
    auto make = [&](int fd, const char* name) {
      struct Info {
        std::vector<std::string>* log;
        const char* name;
      };
      // Ownership passes to the source: there is no retain callback, and the release callback
      // deletes the Info.
      auto* info = new Info{&log, name};
      KRRunLoopSourceContext ctx = {0, info, nullptr, [](const void* p) { delete static_cast<const Info*>(p); },
                                    nullptr};
      return kr::adopt(KRRunLoopSourceCreateWithFileDescriptor(
          nullptr, fd, kKRRunLoopFDReadable, 0,
          [](KRRunLoopSourceRef, int f, KROptionFlags, void* p) {
            char c;
            (void)!read(f, &c, 1);
            static_cast<Info*>(p)->log->push_back(static_cast<Info*>(p)->name);
          },
          &ctx));
    };
    Ref<KRRunLoopSourceRef> inDefault = make(a.fd[0], "default");
    Ref<KRRunLoopSourceRef> inPrivate = make(b.fd[0], "private");
    Ref<KRStringRef> privateMode = mode("com.orvane.wendacor.synclaunch");
    KRRunLoopAddSource(KRRunLoopGetCurrent(), inDefault, kKRRunLoopCommonModes);
    KRRunLoopAddSource(KRRunLoopGetCurrent(), inPrivate, privateMode);
    EXPECT_TRUE(KRRunLoopContainsSource(KRRunLoopGetCurrent(), inDefault, kKRRunLoopCommonModes));
    EXPECT_FALSE(KRRunLoopContainsSource(KRRunLoopGetCurrent(), inDefault, privateMode));
    // Both sources are ready before either run, so each run could serve the wrong one. The private
    // run must leave the default source pending for the run after it.
    ASSERT_EQ(write(a.fd[1], "x", 1), 1);
    ASSERT_EQ(write(b.fd[1], "y", 1), 1);
    EXPECT_EQ(KRRunLoopRunInMode(privateMode, 5, TRUE), kKRRunLoopRunHandledSource);
    EXPECT_EQ(log, (std::vector<std::string>{"private"}));
    EXPECT_EQ(KRRunLoopRunInMode(kKRRunLoopDefaultMode, 5, TRUE), kKRRunLoopRunHandledSource);
    EXPECT_EQ(log, (std::vector<std::string>{"private", "default"}));
    // Done before the socket pairs go out of scope, so no valid source is left on a closed
    // descriptor.
    KRRunLoopSourceInvalidate(inDefault);
    KRRunLoopSourceInvalidate(inPrivate);
    EXPECT_FALSE(KRRunLoopSourceIsValid(inDefault));
  }).join();
}

// ---- Port sources -----------------------------------------------------------------------

struct PortRecord {
  // Each callback of the port source has its own counter, so a message and the loss of the peer
  // can be told apart.
  int messages = 0;
  int invalidations = 0;
};

TEST(RunLoopSource, PortDeliversMessagesThenReportsThePeerGone) {
  SocketPair sp;
  PortRecord rec;
  KRRunLoopSourceContext ctx = {0, &rec, nullptr, nullptr, nullptr};
  Ref<KRRunLoopSourceRef> port = kr::adopt(KRRunLoopSourceCreateWithPort(
      nullptr, sp.fd[0], 0,
      [](KRRunLoopSourceRef, int fd, void* info) {
        char buf[8];
        // A closed peer makes read return 0, which is not counted as a message.
        if (read(fd, buf, sizeof buf) > 0) ++static_cast<PortRecord*>(info)->messages;
        // Ends the run after each message. The later wait therefore needs repeated runs to get
        // from the last message to the invalidation.
        KRRunLoopStop(KRRunLoopGetCurrent());
      },
      [](KRRunLoopSourceRef src, int, void* info) {
        ++static_cast<PortRecord*>(info)->invalidations;
        // The source is already invalid when its invalidation callback runs.
        EXPECT_FALSE(KRRunLoopSourceIsValid(src));
      },
      &ctx));
  ASSERT_TRUE(port);
  std::thread([&] {
    Ref<KRStringRef> synclaunch = mode("com.orvane.wendacor.synclaunch");
    KRRunLoopAddSource(KRRunLoopGetCurrent(), port, synclaunch);
    ASSERT_EQ(write(sp.fd[1], "m", 1), 1);
    // A message stops the loop and counts as the handled source.
    EXPECT_EQ(KRRunLoopRunInMode(synclaunch, 5, TRUE), kKRRunLoopRunHandledSource);
    EXPECT_EQ(rec.messages, 1);
    // The last message before the peer left still comes first.
    ASSERT_EQ(write(sp.fd[1], "n", 1), 1);
    // The byte written just before is still queued in the socket when the peer closes. It must be
    // delivered first, which makes two messages and then one invalidation.
    sp.closeEnd(1);
    runUntil(synclaunch, [&] { return rec.invalidations > 0; });
    EXPECT_EQ(rec.messages, 2);
    EXPECT_EQ(rec.invalidations, 1);
    EXPECT_FALSE(KRRunLoopContainsSource(KRRunLoopGetCurrent(), port, synclaunch));
    // The invalidation took the source out of the mode, so the run finishes at once instead of
    // waiting a second.
    EXPECT_EQ(KRRunLoopRunInMode(synclaunch, 1, TRUE), kKRRunLoopRunFinished);
  }).join();
  // A descriptor of -1 without callbacks is refused with null.
  EXPECT_EQ(KRRunLoopSourceCreateWithPort(nullptr, -1, 0, nullptr, nullptr, nullptr), nullptr);
}

// ---- Stop, wake and blocks -----------------------------------------------------------------

TEST(RunLoop, StopFromAnotherThreadEndsTheRun) {
  KRRunLoopRef loop = nullptr;
  std::atomic<bool> running{false};
  KRRunLoopRunResult result{};
  std::thread runner([&] {
    loop = KRRunLoopGetCurrent();
    // Keeps the loop valid for the other thread, whatever happens to it when the runner thread
    // ends. The release at the end of the test balances this.
    KRRetain(loop);
    Ref<KRRunLoopTimerRef> far = makeTimer(3600, 0, [](KRRunLoopTimerRef) {});
    KRRunLoopAddTimer(loop, far, kKRRunLoopDefaultMode);
    // Set from a block, so it turns true only once the run has started. It also publishes `loop`:
    // the main thread reads that plain pointer only after seeing the flag.
    KRRunLoopPerformBlock(loop, kKRRunLoopDefaultMode, [&] { running = true; });
    // The limit of 30 s is far above the 5 s checked below, so a lost stop cannot pass as a quick
    // return.
    result = KRRunLoopRunInMode(kKRRunLoopDefaultMode, 30, FALSE);
    KRRunLoopTimerInvalidate(far);
  });
  while (!running) std::this_thread::yield();
  auto start = std::chrono::steady_clock::now();
  KRRunLoopStop(loop);
  runner.join();
  EXPECT_EQ(result, kKRRunLoopRunStopped);
  EXPECT_LT(secondsSince(start), 5.0);
  KRRelease(loop);
}

// A block performed from another thread waits for a wake-up; after one it
// runs at once, without ending the run.
TEST(RunLoop, PerformBlockAndWakeUp) {
  KRRunLoopRef loop = nullptr;
  std::atomic<int> phase{0};
  // Needs no lock: only the runner thread appends, and the main thread reads after the join.
  std::vector<int> ran;
  std::thread runner([&] {
    loop = KRRunLoopGetCurrent();
    KRRetain(loop);
    Ref<KRRunLoopTimerRef> far = makeTimer(3600, 0, [](KRRunLoopTimerRef) {});
    KRRunLoopAddTimer(loop, far, kKRRunLoopDefaultMode);
    // Set after `loop` is stored and retained. The waiting thread tests phase first, and the ||
    // keeps it from touching `loop` before that.
    phase = 1;
    KRRunLoopRunInMode(kKRRunLoopDefaultMode, 30, FALSE);
    KRRunLoopTimerInvalidate(far);
  });
  while (phase < 1 || !KRRunLoopIsWaiting(loop)) std::this_thread::yield();
  // Queued while the loop sleeps. Nothing here wakes it until KRRunLoopWakeUp, so all three blocks
  // are in place when it looks.
  KRRunLoopPerformBlock(loop, kKRRunLoopDefaultMode, [&] { ran.push_back(1); });
  // Its mode is never run, so 99 must not appear in the result.
  KRRunLoopPerformBlock(loop, mode("dq.other"), [&] { ran.push_back(99); });
  // A block for the common modes also runs in the default mode. It is queued last, so its stop
  // comes after the first block has run.
  KRRunLoopPerformBlock(loop, kKRRunLoopCommonModes, [&] {
    ran.push_back(2);
    KRRunLoopStop(KRRunLoopGetCurrent());
  });
  KRRunLoopWakeUp(loop);
  runner.join();
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  KRRelease(loop);
}

TEST(RunLoop, BlocksRunInTheirModeAndKeepItBusy) {
  std::thread([] {
    std::vector<std::string> ran;
    KRRunLoopRef loop = KRRunLoopGetCurrent();
    KRRunLoopPerformBlock(loop, mode("dq.blocks"), [&] { ran.push_back("a"); });
    KRRunLoopPerformBlock(loop, mode("dq.blocks"), [&] { ran.push_back("b"); });
    // Pending blocks make the mode non-empty; once they ran it is finished.
    EXPECT_EQ(KRRunLoopRunInMode(mode("dq.blocks"), 5, FALSE), kKRRunLoopRunFinished);
    EXPECT_EQ(ran, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(KRRunLoopRunInMode(mode("dq.blocks"), 5, FALSE), kKRRunLoopRunFinished);
    // KRRunLoopRun runs the default mode until it has nothing left.
    KRRunLoopPerformBlock(loop, kKRRunLoopDefaultMode, [&] { ran.push_back("c"); });
    KRRunLoopRun();
    EXPECT_EQ(ran.back(), "c");
  }).join();
}

TEST(RunLoop, EachThreadHasItsOwnLoop) {
  KRRunLoopRef mine = KRRunLoopGetCurrent();
  // After the join this is only compared as a pointer and not used, since its thread has ended.
  KRRunLoopRef other = nullptr;
  KRRunLoopRef otherMain = nullptr;
  std::thread([&] {
    other = KRRunLoopGetCurrent();
    otherMain = KRRunLoopGetMain();
    // A second call on the same thread must return the same loop.
    EXPECT_EQ(KRRunLoopGetCurrent(), other);
  }).join();
  EXPECT_EQ(mine, KRRunLoopGetMain()) << "the test runs on the main thread";
  EXPECT_NE(other, mine);
  EXPECT_EQ(otherMain, mine);
  EXPECT_EQ(KRGetTypeID(mine), KRRunLoopGetTypeID());
  struct Case {
    KRTypeID id;
    const char* name;
  } names[] = {{KRRunLoopGetTypeID(), "KRRunLoop"},
               {KRRunLoopTimerGetTypeID(), "KRRunLoopTimer"},
               {KRRunLoopSourceGetTypeID(), "KRRunLoopSource"}};
  for (const Case& c : names) {
    Ref<KRStringRef> n = kr::adopt(KRCopyTypeIDDescription(c.id));
    EXPECT_STREQ(KRStringGetCStringPtr(n, kKRStringEncodingUTF8), c.name);
  }
  EXPECT_STREQ(KRStringGetCStringPtr(kKRRunLoopDefaultMode, kKRStringEncodingUTF8), "kKRRunLoopDefaultMode");
  EXPECT_STREQ(KRStringGetCStringPtr(kKRRunLoopCommonModes, kKRStringEncodingUTF8), "kKRRunLoopCommonModes");
}

TEST(RunLoop, CurrentModeFollowsNestedRuns) {
  std::thread([] {
    KRRunLoopRef loop = KRRunLoopGetCurrent();
    // Outside a run there is no current mode, and the result is null.
    EXPECT_EQ(KRRunLoopCopyCurrentMode(loop), nullptr);
    std::vector<std::string> seen;
    // Must be called only from inside a run, because it turns the current mode into a string
    // without a null check.
    auto note = [&] {
      Ref<KRStringRef> m = kr::adopt(KRRunLoopCopyCurrentMode(loop));
      seen.push_back(KRStringGetCStringPtr(m, kKRStringEncodingUTF8));
    };
    KRRunLoopPerformBlock(loop, kKRRunLoopDefaultMode, [&] {
      note();
      // Queued for the inner mode, so it waits for the nested run on the next line. The three
      // notes then show the default mode, the inner mode, and the default mode restored.
      KRRunLoopPerformBlock(loop, mode("dq.inner"), note);
      KRRunLoopRunInMode(mode("dq.inner"), 1, FALSE);
      note();
    });
    KRRunLoopRunInMode(kKRRunLoopDefaultMode, 1, FALSE);
    EXPECT_EQ(seen, (std::vector<std::string>{"kKRRunLoopDefaultMode", "dq.inner", "kKRRunLoopDefaultMode"}));
  }).join();
}

// ---- The main queue's hook -------------------------------------------------------------------

int gHookFD = -1;
// The hook function takes no arguments, so this count and the descriptor have to be globals.
int gDrains = 0;

// The read resets the eventfd counter, so one write leads to one drain. A read that finds nothing
// fails and is not counted.
void fakeDrain() {
  uint64_t v;
  if (read(gHookFD, &v, sizeof v) > 0) ++gDrains;
}

// Without the Dispatch library, a stand-in hook shows the contract: the main
// loop drains when the descriptor is readable in a common mode, never in a
// private mode, and its common modes never finish.
TEST(RunLoop, MainLoopServesTheMainQueueHookInCommonModesOnly) {
  // Starts with a count of zero, so the descriptor is not readable until the write below.
  gHookFD = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  gDrains = 0;
  // Installed for the main loop, which is why this test runs on the test thread itself and not on
  // a fresh one.
  _KRRunLoopSetMainQueueHook(gHookFD, &fakeDrain);
  uint64_t one = 1;
  ASSERT_EQ(write(gHookFD, &one, sizeof one), 8);
  // The descriptor is ready, but a private mode neither drains it nor counts it as content, so the
  // run finishes.
  EXPECT_EQ(KRRunLoopRunInMode(mode("dq.private"), 0.01, FALSE), kKRRunLoopRunFinished);
  EXPECT_EQ(gDrains, 0);
  EXPECT_EQ(KRRunLoopRunInMode(kKRRunLoopDefaultMode, 0, FALSE), kKRRunLoopRunTimedOut);
  EXPECT_EQ(gDrains, 1);
  EXPECT_EQ(KRRunLoopRunInMode(kKRRunLoopDefaultMode, 0.01, FALSE), kKRRunLoopRunTimedOut) << "never finished";
  // Removed before the descriptor is closed. If it stayed, the main loop's common modes would go
  // on never finishing in later tests.
  _KRRunLoopSetMainQueueHook(-1, nullptr);
  // Holds only if no other test has left a timer or source in the main loop's default mode.
  EXPECT_EQ(KRRunLoopRunInMode(kKRRunLoopDefaultMode, 0.01, FALSE), kKRRunLoopRunFinished);
  close(gHookFD);
}

TEST(RunLoop, PrivateOptionsAreRecorded) {
  __KRRunLoopSetOptions(1);
  EXPECT_EQ(__KRRunLoopGetOptions(), 1u);
  // The options are not tied to a loop, so the value is put back to 0 for whatever runs next.
  __KRRunLoopSetOptions(0);
}

}  // namespace
