// Costs of logging and of named notifications.
//
// The program runs itself again as the echo process of the cross-process
// benchmarks: with QB_NOTIFY_BENCH_ECHO set it posts "bench.pong" for every
// delivery of "bench.ping", and "bench.payload.pong" with the same user info
// for every payload post of "bench.payload.ping", until its standard input is
// closed.
#include "Kelvane/KRString.h"
#include "Log/Log.h"
#include "Log/Sink.h"
#include "Kelvane/KRArray.h"
#include "Kelvane/KRData.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRNumber.h"
#include "Notify/Notify.h"
#include "Notify/NotifyPayload.h"
#include "../tests/Support/SpawnSelf.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// ---- The echo process and the notify folder ------------------------------------

__attribute__((constructor)) void echoMain() {
  if (!std::getenv("QB_NOTIFY_BENCH_ECHO")) return;
  dispatch::Queue queue = dispatch::Queue::serial("bench.echo");
  int token = -1;
  if (notify_register_dispatch("bench.ping", &token, queue, [](int) { (void)notify_post("bench.pong"); }) != 0)
    _exit(1);
  int observer = -1;
  if (notify_add_payload_observer(
          "bench.payload.ping", queue,
          [](const notify_payload_t& p) { (void)notify_post_payload("bench.payload.pong", p.userInfo); },
          &observer) != 0)
    _exit(1);
  (void)!write(STDOUT_FILENO, "r", 1);
  char c;
  while (read(STDIN_FILENO, &c, 1) > 0) {
  }
  _exit(0);
}

// Every benchmark uses a folder of its own, set before the first notify call:
// on a memory file system where there is one, as the runtime folder that
// users' processes post into is (payload posts make and rename files, which
// on a disk's file system costs several times as much).
struct Folder {
  std::string path;
  Folder() {
    if (std::getenv("QB_NOTIFY_BENCH_ECHO")) return;
    std::string templ = std::filesystem::is_directory("/dev/shm") ? "/dev/shm/qb-notify-bench-XXXXXX"
                                                                   : "/tmp/qb-notify-bench-XXXXXX";
    if (!mkdtemp(templ.data())) std::abort();
    path = templ;
    setenv("QB_NOTIFY_DIR", (path + "/notify").c_str(), 1);
    unsetenv("QB_NOTIFY_SYSTEM_DIR");
  }
  ~Folder() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
} gFolder;

class NullSink final : public Log::Sink {
 public:
  void write(const Log::Record& r) noexcept override { benchmark::DoNotOptimize(r.text.data()); }
};

// As the system's getters do: the handle is looked up once.
const Log::Handle& benchLog() {
  static const Log::Handle& h = Log::Handle::get("com.orvane.quaybell", "bench");
  return h;
}

// ---- Log -----------------------------------------------------------------------

void BM_LogDisabled(benchmark::State& state) {
  Log::setThreshold(Log::Level::Error);
  int i = 0;
  for (auto _ : state) {
    QB_LOG_DEBUG(benchLog(), "Enumerator %{private}@ iteration %llu", KRSTR("e"), static_cast<unsigned long long>(i));
    ++i;
  }
  Log::reloadEnvironment();
}
BENCHMARK(BM_LogDisabled);

void BM_LogEnabledIntoNullSink(benchmark::State& state) {
  NullSink sink;
  Log::Sink* previous = Log::setSink(&sink);
  Log::setThreshold(Log::Level::Debug);
  int i = 0;
  for (auto _ : state) {
    QB_LOG_DEFAULT(benchLog(), "Bundle %{public}@ (%llx) used localized name %{public}s path, secure? %{BOOL}d",
                   KRSTR("com.orvane.Hello"), static_cast<unsigned long long>(i), "fast", i & 1);
    ++i;
  }
  Log::setSink(previous);
  Log::reloadEnvironment();
}
BENCHMARK(BM_LogEnabledIntoNullSink);

// ---- Notify --------------------------------------------------------------------

void BM_NotifyCheck(benchmark::State& state) {
  int token = -1;
  if (notify_register_check("bench.check", &token) != NOTIFY_STATUS_OK) return state.SkipWithError("register");
  int changed = 0;
  for (auto _ : state) {
    (void)notify_check(token, &changed);
    benchmark::DoNotOptimize(changed);
  }
  (void)notify_cancel(token);
}
BENCHMARK(BM_NotifyCheck);

// A post of a name that a check token of this process holds: the cost of
// posting itself, without a delivery to wait for.
void BM_NotifyPost(benchmark::State& state) {
  int token = -1;
  if (notify_register_check("bench.post", &token) != NOTIFY_STATUS_OK) return state.SkipWithError("register");
  for (auto _ : state)
    if (notify_post("bench.post") != NOTIFY_STATUS_OK) return state.SkipWithError("post");
  (void)notify_cancel(token);
}
BENCHMARK(BM_NotifyPost);

bool waitFor(const std::atomic<int>& counter, int value) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (counter.load(std::memory_order_acquire) < value)
    if (std::chrono::steady_clock::now() > deadline) return false;
  return true;
}

// A post until its handler has run on a serial queue of this process.
void BM_NotifyPostDeliveredInProcess(benchmark::State& state) {
  dispatch::Queue queue = dispatch::Queue::serial("bench.local");
  std::atomic<int> delivered{0};
  int token = -1;
  if (notify_register_dispatch("bench.local", &token, queue, [&](int) { delivered.fetch_add(1); }) != 0)
    return state.SkipWithError("register");
  int expected = 0;
  for (auto _ : state) {
    (void)notify_post("bench.local");
    if (!waitFor(delivered, ++expected)) return state.SkipWithError("no delivery");
  }
  (void)notify_cancel(token);
}
BENCHMARK(BM_NotifyPostDeliveredInProcess)->UseRealTime();

// The echo process, started and ready.
class Echo {
 public:
  Echo() : process_(qbtest::spawnSelf({"QB_NOTIFY_BENCH_ECHO=1"})) {
    char ready;
    started_ = process_.pid > 0 && read(process_.output, &ready, 1) == 1;
    if (process_.output >= 0) close(process_.output);
  }
  ~Echo() {
    if (process_.input >= 0) close(process_.input);
    if (process_.pid > 0) waitpid(process_.pid, nullptr, 0);
  }
  bool started() const { return started_; }

 private:
  qbtest::SpawnedSelf process_;
  bool started_ = false;
};

// Posts with `post` until the echo's answer has raised `answers` each time:
// two deliveries across processes per iteration. Reports the median round
// trip and one-way latency (half the round trip).
template <class Post>
void measureRoundTrips(benchmark::State& state, Post post, const std::atomic<int>& answers) {
  std::vector<double> samples;
  int expected = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    post();
    if (!waitFor(answers, ++expected)) return state.SkipWithError("no echo");
    samples.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  if (samples.empty()) return;
  std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
  state.counters["median_round_trip_us"] = samples[samples.size() / 2];
  state.counters["median_one_way_us"] = samples[samples.size() / 2] / 2;
}

// A post of "bench.ping" until "bench.pong", posted by the echo process when
// it is told, is delivered here.
void BM_NotifyPostDeliveredAcrossProcesses(benchmark::State& state) {
  Echo echo;
  dispatch::Queue queue = dispatch::Queue::serial("bench.pong");
  std::atomic<int> pongs{0};
  int token = -1;
  if (!echo.started() || notify_register_dispatch("bench.pong", &token, queue, [&](int) { pongs.fetch_add(1); }) != 0)
    return state.SkipWithError("echo process");
  measureRoundTrips(state, [] { (void)notify_post("bench.ping"); }, pongs);
  (void)notify_cancel(token);
}
BENCHMARK(BM_NotifyPostDeliveredAcrossProcesses)->UseRealTime();

// ---- Payload posts ----------------------------------------------------------------

// A bundle's removal payload (identifiers, display name, placeholder flag),
// with a blob of `extra` bytes when that is not 0.
kr::Ref<KRDictionaryRef> removalPayload(size_t extra) {
  kr::Ref<KRMutableDictionaryRef> info = kr::adopt(
      KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  const void* ids[] = {KRSTR("com.orvane.Hello")};
  kr::Ref<KRArrayRef> bundleIDs = kr::adopt(KRArrayCreate(nullptr, ids, 1, &kKRTypeArrayCallBacks));
  KRDictionarySetValue(info, KRSTR("bundleIDs"), bundleIDs);
  KRDictionarySetValue(info, KRSTR("KRBundleDisplayName"), KRSTR("Hello"));
  KRDictionarySetValue(info, KRSTR("isPlaceholder"), kKRBooleanFalse);
  if (extra) {
    std::vector<uint8_t> bytes(extra, 0x42);
    kr::Ref<KRDataRef> blob = kr::adopt(KRDataCreate(nullptr, bytes.data(), static_cast<KRIndex>(extra)));
    KRDictionarySetValue(info, KRSTR("blob"), blob);
  }
  return kr::Ref<KRDictionaryRef>(info.get());
}

// A payload post that no process observes: encoding, numbering, the message
// file written and renamed in, the oldest one removed.
void BM_NotifyPostPayload(benchmark::State& state) {
  kr::Ref<KRDictionaryRef> payload = removalPayload(static_cast<size_t>(state.range(0)));
  for (auto _ : state)
    if (notify_post_payload("bench.payload", payload) != NOTIFY_STATUS_OK) return state.SkipWithError("post");
}
BENCHMARK(BM_NotifyPostPayload)->Arg(0)->Arg(16 * 1024)->UseRealTime();

// A payload post until the echo process's payload post with the same user
// info has been read and delivered here.
void BM_NotifyPayloadDeliveredAcrossProcesses(benchmark::State& state) {
  Echo echo;
  dispatch::Queue queue = dispatch::Queue::serial("bench.payload.pong");
  std::atomic<int> pongs{0};
  int observer = -1;
  if (!echo.started() ||
      notify_add_payload_observer(
          "bench.payload.pong", queue, [&](const notify_payload_t&) { pongs.fetch_add(1); }, &observer) != 0)
    return state.SkipWithError("echo process");
  kr::Ref<KRDictionaryRef> payload = removalPayload(0);
  measureRoundTrips(state, [&] { (void)notify_post_payload("bench.payload.ping", payload); }, pongs);
  (void)notify_remove_payload_observer(observer);
}
BENCHMARK(BM_NotifyPayloadDeliveredAcrossProcesses)->UseRealTime();

}  // namespace
