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

int64_t now() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// The child: subscribes, writes 0 once subscribed, then the time of every
// callback, until its parent goes.
[[noreturn]] void runReceiver(int fd) {
  const void* receiver = _QBScheduleNotificationOnQueueWithBlock(
      kQBSessionCaller, nullptr, dispatch::Queue::serial("bench.receiver", dispatch::QoS::UserInteractive),
      [fd](QBNotificationCode, double, const void*, QBASNRef, QBSessionID, const void*) {
        const int64_t at = now();
        if (::write(fd, &at, sizeof at) != sizeof at) std::_Exit(0);
      });
  const QBNotificationCode codes[] = {kCode};
  const int64_t ready = 0;
  if (!receiver || _QBModifyNotification(receiver, 1, codes, 0, nullptr, nullptr, nullptr) != 0 ||
      ::write(fd, &ready, sizeof ready) != sizeof ready)
    std::_Exit(1);
  for (;;) ::pause();
}

const bool gChild = [] {
  if (const char* fd = std::getenv(kChildVariable)) runReceiver(std::atoi(fd));
  return true;
}();

// The receiving child, started once.
struct Receiver {
  int fd = -1;
  pid_t pid = -1;
  bool ready = false;
  Receiver() {
    sessionbench::daemon();
    int pipe[2];
    if (::pipe(pipe) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::close(pipe[0]);
      const std::string value = std::to_string(pipe[1]);
      ::setenv(kChildVariable, value.c_str(), 1);
      ::execl("/proc/self/exe", "bench_SessionNotifications", nullptr);
      _exit(127);
    }
    ::close(pipe[1]);
    fd = pipe[0];
    int64_t first = -1;
    ready = read(&first) && first == 0;
  }
  ~Receiver() {
    if (pid > 0) ::kill(pid, SIGKILL), ::waitpid(pid, nullptr, 0);
  }
  bool read(int64_t* at) const {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 5000) == 1 && ::read(fd, at, sizeof *at) == sizeof *at;
  }
};

void BM_PostedNotificationToAnotherProcess(benchmark::State& state) {
  static Receiver receiver;
  if (!receiver.ready) return state.SkipWithError("the receiving process did not subscribe");
  for (auto _ : state) {
    const int64_t posted = now();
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
