// A posted notification on its way to another process's callback (target
// ≤ 100 µs): this process posts through quaybelld (450) and a child process,
// subscribed to the code, writes the time its callback ran to a pipe. Both
// read CLOCK_MONOTONIC, so the time from the post to the callback is taken
// whole, the daemon's delivery and the child's wake-up included.
#include "Quaybell/session/QBNotifications.h"
#include "SessionBenchDaemon.h"

#include <benchmark/benchmark.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

namespace {

constexpr QBNotificationCode kCode = kQBNotifyApplicationVisualNotification;
constexpr const char* kChildVariable = "QB_BENCH_NOTIFICATION_RECEIVER_FD";

// The child: subscribes, writes 0 once subscribed, then the time of every
// callback, until its parent goes.
[[noreturn]] void runReceiver(int fd) {
  const void* receiver = _QBScheduleNotificationOnQueueWithBlock(
      kQBSessionCaller, nullptr, dispatch::Queue::serial("bench.receiver", dispatch::QoS::UserInteractive),
      [fd](QBNotificationCode, double, const void*, QBASNRef, QBSessionID, const void*) {
        const int64_t at = sessionbench::monotonicNow();
        if (::write(fd, &at, sizeof at) != sizeof at) std::_Exit(0);
      });
  const QBNotificationCode codes[] = {kCode};
  const int64_t ready = 0;
  if (!receiver || _QBModifyNotification(receiver, 1, codes, 0, nullptr, nullptr, nullptr) != 0 ||
      ::write(fd, &ready, sizeof ready) != sizeof ready)
    std::_Exit(1);
  for (;;) ::pause();
}

// The receiving child, started once.
const sessionbench::TimingChild& receiverChild() {
  sessionbench::daemon();
  static const sessionbench::TimingChild child(kChildVariable, "bench_SessionNotifications");
  return child;
}

void BM_PostedNotificationToAnotherProcess(benchmark::State& state) {
  const sessionbench::TimingChild& receiver = receiverChild();
  if (!receiver.ready()) return state.SkipWithError("the receiving process did not subscribe");
  for (auto _ : state) {
    const int64_t posted = sessionbench::monotonicNow();
    if (_QBSendNotification(kQBSessionCaller, kCode, nullptr, nullptr, 0) != 0) {
      state.SkipWithError("the post failed");
      break;
    }
    int64_t heard = 0;
    if (!receiver.read(&heard)) {
      state.SkipWithError("the receiver did not hear the post");
      break;
    }
    state.SetIterationTime(double(heard - posted) / 1e9);
  }
}
BENCHMARK(BM_PostedNotificationToAnotherProcess)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) { return sessionbench::benchmarkMainWithChild(argc, argv, kChildVariable, &runReceiver); }
