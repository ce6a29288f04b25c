// Seeding: a generated world of N = 200, 2,000 and 10,000 applications in a
// disk-backed platform root, in a process that is the daemon and links the
// whole library (the real bundle reading).
//   BM_SeedFromScratch: the seeding run from an empty database to seeding
//     complete and the end of the run (target: linear, at most 1 s at
//     N = 10,000).
//   BM_SyncUpToDate: the install-machinery synchronisation of N listed
//     applications whose units are all up to date (target: at most 200 ms
//     at N = 10,000, nothing registered).
//   BM_ClientWaitAfterSeedingComplete: from the completion notification to a
//     waiting client holding the store (target: at most 1 ms).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "DaemonProcess.h"
#include "Kelvane/KRPlaces.h"
#include "Quaybell/database/QBDatabaseSave.h"
#include "Quaybell/database/QBSeedingWait.h"
#include "Quaybell/database/QBSession.h"
#include "Support/BundleFixture.h"
#include "System/InstallMachinery.h"
#include "VXStore/VXStoreTable.h"
#include "base/NotifyToken.h"
#include "daemon/QBDService.h"
#include "database/QBDatabaseContext.h"
#include "registration/QBDatabaseBuilder.h"
#include "registration/QBInstallMachinerySync.h"
#include "registration/QBRegistrationDispatch.h"

namespace {

namespace fs = std::filesystem;
using Quaybell::Registration::QBDatabaseBuilder;

QBDBExecutionContext* gExecution = nullptr;

// The daemon process, its platform root on a disk-backed folder (not the
// temporary folder, which may be in memory).
const fs::path& world() {
  static const fs::path root = [] {
    fs::path folder;
    gExecution = benchdaemon::becomeDaemon(&folder);
    std::string pattern = "/var/tmp/qbbench-seeding.XXXXXX";
    const fs::path made = mkdtemp(pattern.data()) ? fs::path(pattern) : folder / "root";
    fs::create_directories(made);
    setenv("QB_ROOT", made.c_str(), 1);
    // The daemon's services, so that this process's waiting client asks its
    // own read service, as a client asks the daemon.
    _QBDServiceStartAllServices();
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(kr::places::rootPrefix(), ignored);
    });
    return made;
  }();
  return root;
}

// The first n applications of the world, written once each, and the install
// machinery's list of exactly them.
void makeWorld(int n) {
  static int written = 0;
  static int listed = -1;
  for (; written < n; ++written) {
    const std::string name = "App" + std::to_string(written);
    qbtest::BundleFixture(world() / "Applications" / (name + ".app"))
        .info({{"KRBundleIdentifier", qbtest::plistString("com.example.bench." + name)},
               {"KRBundleName", qbtest::plistString(name)},
               {"KRBundleExecutable", qbtest::plistString(name)},
               {"KRBundlePackageType", qbtest::plistString("APPL")},
               {"KRBundleShortVersionString", qbtest::plistString("1.0")}})
        .executable(name, "#!/bin/sh\n");
  }
  if (listed == n) return;
  namespace im = sys::installmachinery;
  (void)im::Writer::clear();
  for (int i = 0; i < n; ++i) {
    const std::string name = "App" + std::to_string(i);
    (void)im::Writer::add({.applicationType = "User",
                           .bundleIdentifier = "com.example.bench." + name,
                           .path = (world() / "Applications" / (name + ".app")).string()});
  }
  listed = n;
}

// Only the first n applications lie in the scanned folder.
void keepApplications(int n) {
  const fs::path apps = world() / "Applications", spare = world() / "Spare";
  fs::create_directories(spare);
  for (int i = 0;; ++i) {
    const std::string name = "App" + std::to_string(i) + ".app";
    const bool inApps = fs::exists(apps / name), inSpare = fs::exists(spare / name);
    if (!inApps && !inSpare) break;
    if (i < n && inSpare) fs::rename(spare / name, apps / name);
    if (i >= n && inApps) fs::rename(apps / name, spare / name);
  }
}

// A new, empty database for the daemon.
void startEmpty() {
  gExecution->syncWrite([](QBDBExecutionContext*, const RZError*) {
    kr::Ref<KRURLRef> file = kr::adopt(_QBDatabaseCopyURLForUser(::geteuid()));
    kr::Ref<KRStringRef> path = file ? kr::adopt(KRURLCopyFileSystemPath(file.get(), kKRURLPOSIXPathStyle)) : nullptr;
    if (path) ::unlink(std::string(kr::utf8(path.get())).c_str());
    QBDatabaseOpenStatus status = 0;
    kr::Ref<const RZError> error;
    kr::Ref<_QBDatabase> db = kr::adopt(_QBDatabaseCreateFromPersistentStore(kQBOpenOptionsDaemon, &status, &error));
    if (db) gExecution->setServerDatabase(db.get());
  });
}

uint32_t bundleCount() {
  uint32_t count = 0;
  gExecution->syncRead([&](QBDBExecutionContext*, const RZError*) {
    Quaybell::Database::Context context;
    QBContext* c = context;
    if (!c) return;
    _VXStoreEnumerateUnits(c->db->store(), c->db->schema()->bundleTable,
                           [&](VXStoreUnitID, const void*, uint32_t, bool*) { ++count; });
  });
  return count;
}

QBDatabaseBuilder& builder() {
  static QBDatabaseBuilder* const made = new QBDatabaseBuilder(_QBServer_GetIOQueue());
  return *made;
}

void BM_SeedFromScratch(benchmark::State& state) {
  const int n = int(state.range(0));
  makeWorld(n);
  keepApplications(n);
  uint32_t registered = 0;
  for (auto _ : state) {
    state.PauseTiming();
    startEmpty();
    _QBDatabaseSessionSetSeedingInProgress(true);
    const uint32_t before = bundleCount();
    state.ResumeTiming();
    builder().runSeeding();
    state.PauseTiming();
    registered = bundleCount() - before;
    state.ResumeTiming();
  }
  state.counters["registered"] = registered;
  state.SetComplexityN(n);
}

void BM_SyncUpToDate(benchmark::State& state) {
  const int n = int(state.range(0));
  makeWorld(n);
  keepApplications(n);
  startEmpty();
  builder().runSeeding();
  const uint32_t seeded = bundleCount();
  for (auto _ : state) _QBServer_SyncWithDeployra(nullptr);
  state.counters["registered"] = double(bundleCount()) - double(seeded);
  state.SetComplexityN(n);
}

void BM_ClientWaitAfterSeedingComplete(benchmark::State& state) {
  makeWorld(200);
  const auto setSeeded = [](bool seeded) {
    gExecution->syncWrite([seeded](QBDBExecutionContext* c, const RZError*) {
      if (_QBDatabase* db = c ? c->getPerThreadDatabaseWithError(nullptr) : nullptr) db->setSeeded(seeded);
    });
  };
  for (auto _ : state) {
    // A database that is being seeded: the client waits.
    setSeeded(false);
    _QBDatabaseSessionSetSeedingInProgress(true);
    std::atomic<bool> waiting{false};
    std::chrono::steady_clock::time_point held;
    std::thread client([&] {
      waiting = true;
      blockWhileSeedingDatabase(60);
      Quaybell::Database::Context context;
      if (static_cast<QBContext*>(context)) held = std::chrono::steady_clock::now();
    });
    while (!waiting) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    setSeeded(true);
    _QBDatabaseSessionSetSeedingInProgress(false);
    const auto posted = std::chrono::steady_clock::now();
    Quaybell::notifyd::NotifyToken::Post(kr::constantString(kQBNotificationDatabaseSeedingComplete));
    client.join();
    state.SetIterationTime(std::chrono::duration<double>(held - posted).count());
  }
}

}  // namespace

BENCHMARK(BM_SeedFromScratch)->Arg(200)->Arg(2000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(1)->Complexity();
BENCHMARK(BM_SyncUpToDate)->Arg(200)->Arg(2000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(3)->Complexity();
BENCHMARK(BM_ClientWaitAfterSeedingComplete)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(20);
