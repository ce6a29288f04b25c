// The daemon as its clients meet it:
// - the status request's round trip to a running qbd (_QBGetStatus);
// - what a queued request adds to one that runs inline (the transaction, the
//   floor block and the hop to the service's queue);
// - how long a freshly started qbd takes until it answers a client, over a
//   store it saved before, and on its first start, when it makes the
//   database anew and registers the built-in types (the root holds them, as
//   every platform root does).
#include "Dispatch/Semaphore.h"
#include "Quaybell/daemon/QBServerMain.h"
#include "Quaybell/database/QBDReadServiceClient.h"
#include "Quaybell/database/QBDatabaseSave.h"
#include "base/NotifyToken.h"
#include "daemon/QBDService.h"
#include "database/QBDReadServiceClient.h"
#include "database/QBMapDBDomain.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A place of the program's own for qbd: root, services, notifications,
// runtime folder; set before anything reads the environment.
struct Places {
  fs::path dir;
  Places() {
    std::string pattern = (fs::temp_directory_path() / "qbbench.XXXXXX").string();
    dir = mkdtemp(pattern.data());
    for (const char* folder : {"root", "notify", "runtime"}) fs::create_directories(dir / folder);
    const fs::path types = "System/Library/Stratabase/Pellmark.bundle";
    fs::create_directories((dir / "root" / types).parent_path());
    fs::copy(fs::path(QB_PLATFORM_ROOT) / types, dir / "root" / types, fs::copy_options::recursive);
    ::chmod((dir / "runtime").c_str(), 0700);
    setenv("QB_ROOT", (dir / "root").c_str(), 1);
    setenv("QBD_SERVICE_BASE", (dir / "services").c_str(), 1);
    setenv("QB_NOTIFY_DIR", (dir / "notify").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (dir / "runtime").c_str(), 1);
  }
  ~Places() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};
Places gPlaces;

pid_t startQbd() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDERR_FILENO);
    char* argv[] = {const_cast<char*>(QB_QBD_PROGRAM), nullptr};
    ::execve(QB_QBD_PROGRAM, argv, environ);
    ::_exit(127);
  }
  return pid;
}

Quaybell::MapDB::ReadClient& client() {
  return Quaybell::MapDB::ReadClient::forDomain(_QBDServiceDomain::defaultServiceDomain());
}

// Asks until qbd answers; false after `limit`.
bool waitUntilServing(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    uint32_t status = 0;
    kr::Ref<const RZError> error;
    if (client().copyServerStatus(&status, &error)) return true;
    client().dropConnection(nullptr);
    std::this_thread::sleep_for(100us);
  }
  return false;
}

void stop(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  client().dropConnection(nullptr);
}

void BM_GetStatusRoundTrip(benchmark::State& state) {
  const pid_t qbd = startQbd();
  if (!waitUntilServing(10s)) {
    stop(qbd);
    state.SkipWithError("qbd did not start");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(_QBGetStatus());
  stop(qbd);
}
BENCHMARK(BM_GetStatusRoundTrip)->UseRealTime();

void BM_RequestInline(benchmark::State& state) {
  int handled = 0;
  for (auto _ : state) {
    dispatch::Block request([&] { ++handled; });
    request();
  }
  benchmark::DoNotOptimize(handled);
}
BENCHMARK(BM_RequestInline);

void BM_RequestQueued(benchmark::State& state) {
  const dispatch::Queue queue = dispatch::Queue::concurrent("com.orvane.quaybell.modify-service-queue");
  dispatch::Semaphore done = dispatch::Semaphore::create(0);
  for (auto _ : state) {
    _QBDServiceSubmitQueued(queue, [&] { done.signal(); });
    done.wait();
  }
}
BENCHMARK(BM_RequestQueued)->UseRealTime();

// Each iteration starts qbd, times it until it answers and stops it;
// `prepare` runs untimed before each start.
void timeStartsUntilServing(benchmark::State& state, const std::function<void()>& prepare) {
  for (auto _ : state) {
    prepare();
    const auto start = std::chrono::steady_clock::now();
    const pid_t qbd = startQbd();
    const bool serving = waitUntilServing(20s);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    stop(qbd);
    if (!serving) state.SkipWithError("qbd did not answer");
  }
}

void BM_QbdServesAnExistingStoreAfterStart(benchmark::State& state) {
  // A first daemon makes the store and saves it on its way out.
  const pid_t first = startQbd();
  if (!waitUntilServing(10s)) {
    stop(first);
    state.SkipWithError("qbd did not start");
    return;
  }
  Quaybell::notifyd::NotifyToken::Post(kr::constantString(Quaybell::Daemon::kLanguagePreferencesChangedNotification));
  ::waitpid(first, nullptr, 0);
  client().dropConnection(nullptr);
  timeStartsUntilServing(state, [] {});
}
BENCHMARK(BM_QbdServesAnExistingStoreAfterStart)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

// The user's store file, removed before each start so that qbd makes a new
// database.
void BM_QbdFirstStartOnANewDatabase(benchmark::State& state) {
  kr::Ref<KRURLRef> url = kr::adopt(_QBDatabaseCopyURLForUser(::geteuid()));
  kr::Ref<KRStringRef> path = url ? kr::adopt(KRURLCopyFileSystemPath(url.get(), kKRURLPOSIXPathStyle)) : nullptr;
  if (!path) return state.SkipWithError("no store file for the user");
  const std::string store(kr::utf8(path.get()));
  timeStartsUntilServing(state, [&] {
    std::error_code ignored;
    fs::remove(store, ignored);
  });
}
BENCHMARK(BM_QbdFirstStartOnANewDatabase)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace
