// The first query of a fresh client: a new process opens a database context,
// which maps the daemon's store over the read service, and reads one
// bundle's record, with N applications in the daemon's database (target:
// at most 0.2 ms at N = 200, 2,000 and 10,000). This process is the daemon;
// each iteration starts this program again as the client
// (QB_BENCH_FIRST_QUERY_CLIENT set to the bundle's unit), which times its own first query and
// writes the nanoseconds to descriptor 3.
#include "Quaybell/tables/QBBundleTable.h"
#include "database/QBDReadService.h"
#include "database/QBDatabaseContext.h"

#include "DaemonProcess.h"
#include "ServedDatabases.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

extern char** environ;

namespace {

using namespace Quaybell;

constexpr const char* kClientRole = "QB_BENCH_FIRST_QUERY_CLIENT";

// ---- The client process --------------------------------------------------------------

[[noreturn]] void runClient() {
  const QBBundleID unit = QBBundleID(std::strtoul(std::getenv(kClientRole), nullptr, 10));
  const auto start = std::chrono::steady_clock::now();
  Database::Context context;
  QBContext* opened = context;
  const QBBundleData* data = opened && opened->db ? _QBBundleGet(opened->db.get(), unit) : nullptr;
  const auto took = std::chrono::steady_clock::now() - start;
  const long long ns = data ? std::chrono::duration_cast<std::chrono::nanoseconds>(took).count() : -1;
  const std::string text = std::to_string(ns);
  ssize_t ignored = ::write(3, text.data(), text.size());
  (void)ignored;
  std::_Exit(0);
}

struct ClientRole {
  ClientRole() {
    if (std::getenv(kClientRole)) runClient();
  }
} gClientRole;

// ---- The daemon ------------------------------------------------------------------------

struct Daemon {
  QBDBExecutionContext* execution = benchdaemon::becomeDaemon(nullptr);
  std::shared_ptr<MapDB::ReadService> read = MapDB::ReadService::startForDaemon();
  benchdaemon::ServedDatabases databases;
};
Daemon& daemon() {
  static Daemon* d = new Daemon;
  return *d;
}

// Starts the client and answers its first query's time in nanoseconds (-1
// when it found nothing or did not say).
long long timeOfFirstQuery(QBBundleID unit) {
  int pipeFDs[2];
  if (::pipe2(pipeFDs, O_CLOEXEC) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipeFDs[1], 3);
    ::setenv(kClientRole, std::to_string(unit).c_str(), 1);
    char self[] = "/proc/self/exe";
    char* argv[] = {self, nullptr};
    ::execve(self, argv, environ);
    ::_exit(127);
  }
  ::close(pipeFDs[1]);
  char text[32] = {};
  ssize_t n = ::read(pipeFDs[0], text, sizeof text - 1);
  ::close(pipeFDs[0]);
  ::waitpid(pid, nullptr, 0);
  return n > 0 ? std::atoll(text) : -1;
}

void BM_FirstQueryInAFreshClient(benchmark::State& state) {
  Daemon& d = daemon();
  if (!d.read) return state.SkipWithError("no read service");
  const QBBundleID unit = d.databases.serve(d.execution, state.range(0));
  for (auto _ : state) {
    const long long ns = timeOfFirstQuery(unit);
    if (ns < 0) return state.SkipWithError("the client's query failed");
    state.SetIterationTime(double(ns) / 1e9);
  }
}
BENCHMARK(BM_FirstQueryInAFreshClient)
    ->Arg(200)
    ->Arg(2000)
    ->Arg(10000)
    ->UseManualTime()
    ->Iterations(30)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
