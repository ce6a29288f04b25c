// Seeding and installed content.
//
// ---- Seeding and synchronisation ----------------------------------------------------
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
//   BM_NewDatabaseWithBuiltInTypes: a new, empty database made and cleaned,
//     which registers the built-in types bundle (staged in the world's
//     platform root); reports the store's size and its type units.
//
// ---- Placeholders and wrappers -----------------------------------------------------
// A placeholder of an application with three localizations, an icon and no
// plug-ins (target: at most 10 ms), and the finalisation of a bundle wrapper
// whose contents are staged already (target: at most 5 ms), both on a
// disk-backed folder (/var/tmp, or QB_BENCH_DIR). Find-or-register and
// registration answer at once from stand-ins, so the time is that of the
// file system work: the temporary folder, the copies, the securities, the
// renames and the link.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <unistd.h>

#include "DaemonProcess.h"
#include "Kelvane/KRPlaces.h"
#include "Kelvane/KRURL.h"
#include "Quaybell/database/QBDatabaseSave.h"
#include "Quaybell/database/QBSeedingWait.h"
#include "Quaybell/database/QBSession.h"
#include "Quaybell/registration/QBAppPlaceholders.h"
#include "Quaybell/registration/QBBundleWrapperMutation.h"
#include "Source/tables/ScratchDatabase.h"
#include "Support/BundleFixture.h"
#include "System/InstallMachinery.h"
#include "VXStore/VXStore.h"
#include "VXStore/VXStoreTable.h"
#include "base/NotifyToken.h"
#include "base/QBBundleObjects.h"
#include "daemon/QBDService.h"
#include "database/QBDatabaseContext.h"
#include "registration/QBDatabaseBuilder.h"
#include "registration/QBInstallMachinerySync.h"
#include "registration/QBRegistrationDispatch.h"
#include "tables/QBRegistrationServices.h"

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
    // The built-in types, as every platform root holds them.
    const fs::path types = "System/Library/Stratabase/Pellmark.bundle";
    fs::create_directories((made / types).parent_path());
    fs::copy(fs::path(QB_PLATFORM_ROOT) / types, made / types, fs::copy_options::recursive);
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

// The units of one table of the daemon's database.
uint32_t unitCount(VXStoreTableID QBSchema::*table) {
  uint32_t count = 0;
  gExecution->syncRead([&](QBDBExecutionContext*, const RZError*) {
    Quaybell::Database::Context context;
    QBContext* c = context;
    if (!c) return;
    _VXStoreEnumerateUnits(c->db->store(), c->db->schema()->*table,
                           [&](VXStoreUnitID, const void*, uint32_t, bool*) { ++count; });
  });
  return count;
}
uint32_t bundleCount() { return unitCount(&QBSchema::bundleTable); }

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

void BM_NewDatabaseWithBuiltInTypes(benchmark::State& state) {
  (void)world();
  for (auto _ : state) startEmpty();
  const fs::path file = world() / "new-database.store";
  OSStatus written = -1;
  gExecution->syncRead([&](QBDBExecutionContext*, const RZError*) {
    Quaybell::Database::Context context;
    if (QBContext* c = context) written = _VXStoreWriteToPath(c->db->store(), file.c_str(), 0600, 0);
  });
  if (written != 0) return state.SkipWithError("the store could not be written");
  state.counters["types"] = unitCount(&QBSchema::utypeTable);
  state.counters["store_KB"] = double(fs::file_size(file)) / 1024.0;
}

}  // namespace

BENCHMARK(BM_SeedFromScratch)->Arg(200)->Arg(2000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(1)->Complexity();
BENCHMARK(BM_SyncUpToDate)->Arg(200)->Arg(2000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(3)->Complexity();
BENCHMARK(BM_ClientWaitAfterSeedingComplete)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(20);
BENCHMARK(BM_NewDatabaseWithBuiltInTypes)->Unit(benchmark::kMillisecond)->Iterations(5);

namespace {

namespace fs = std::filesystem;
using qbtest::BundleFixture;
using qbtest::plistString;

// A private folder on a disk-backed file system, removed with the object.
class BenchFolder {
 public:
  BenchFolder() {
    const char* base = std::getenv("QB_BENCH_DIR");
    std::string pattern = (fs::path(base && *base ? base : "/var/tmp") / "qbbench-seeding.XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    path_ = fs::canonical(pattern);
  }
  ~BenchFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

kr::Ref<KRURLRef> urlOf(const fs::path& path) {
  return kr::adopt(
      KRURLCreateWithFileSystemPath(nullptr, kr::makeString(path.string()).get(), kKRURLPOSIXPathStyle, true));
}

// Find-or-register and registration that answer at once, and the bundle
// objects bundle reading installs, for the scope of one benchmark.
class RegistrationStandIns {
 public:
  RegistrationStandIns() {
    Quaybell::RegistrationServices fakes = Quaybell::Hooks<Quaybell::RegistrationServices>::get();
    fakes._QBFindOrRegisterBundleNode = [](QBContext*, FSNode*, QBContainerID, uint32_t, KRDictionaryRef,
                                           QBBundleID* unit, const QBBundleData** data) -> OSStatus {
      if (unit) *unit = 1;
      if (data) *data = nullptr;
      return 0;
    };
    fakes._QBRegisterBundleNode = [](QBContext*, FSNode*, uint32_t, uint32_t, kr::Ref<const RZError>*) -> Boolean {
      return true;
    };
    previous_ = Quaybell::Hooks<Quaybell::RegistrationServices>::install(fakes);
    objects_ = Quaybell::bundleObjects();
    Quaybell::setBundleObjects(
        {[](KRAllocatorRef allocator, KRURLRef url) -> KRTypeRef { return _KRBundleCreateUnique(allocator, url); },
         nullptr});
  }
  ~RegistrationStandIns() {
    Quaybell::Hooks<Quaybell::RegistrationServices>::restore(previous_);
    Quaybell::setBundleObjects(objects_);
  }

 private:
  const Quaybell::RegistrationServices* previous_;
  Quaybell::BundleObjects objects_;
};

void BM_PlaceholderWithThreeLocalizations(benchmark::State& state) {
  BenchFolder folder;
  RegistrationStandIns standIns;
  BundleFixture app(folder.path() / "Notes.app");
  app.info({{"KRBundleIdentifier", plistString("com.example.notes")},
            {"KRBundleName", plistString("Notes")},
            {"KRBundleExecutable", plistString("Notes")}})
      .executable("Notes", std::string(64 * 1024, 'x'));
  for (const char* localization : {"en", "fr", "de"})
    app.resource(std::string(localization) + ".lproj/InfoPlist.strings", "\"KRBundleName\" = \"Notes\";");
  qbtest::writeFixtureFile(app.path() / "Notes.icns", std::string(32 * 1024, 'i'));
  const fs::path destination = folder.path() / "Placeholder.app";
  kr::Ref<KRURLRef> source = urlOf(app.path()), target = urlOf(destination);

  tablestest::ScratchDatabase db;
  QBContext context{kr::Ref<_QBDatabase>(db.get())};
  ::setenv("TMPDIR", folder.path().c_str(), 1);
  for (auto _ : state) {
    Quaybell::Database::Context scoped(&context);
    if (_QBWriteBundlePlaceholderToURLInternal(scoped, source.get(), target.get()) != 0) {
      state.SkipWithError("the placeholder was not written");
      break;
    }
    state.PauseTiming();
    fs::remove_all(destination);
    state.ResumeTiming();
  }
  ::unsetenv("TMPDIR");
}
BENCHMARK(BM_PlaceholderWithThreeLocalizations)->Unit(benchmark::kMillisecond);

void BM_WrapperFinalisation(benchmark::State& state) {
  BenchFolder folder;
  RegistrationStandIns standIns;
  const fs::path placeholder = folder.path() / "Notes.app", target = folder.path() / "Wrappers";
  BundleFixture(placeholder).info({{"KRBundleName", plistString("Notes")}});
  fs::create_directories(target);
  kr::Ref<KRURLRef> placeholderURL = urlOf(placeholder), targetURL = urlOf(target);
  const QBBundleWrapperContentWriter writer = [](KRURLRef container, kr::Ref<const RZError>*) {
    uint8_t buffer[4096] = {};
    if (!KRURLGetFileSystemRepresentation(container, true, buffer, sizeof buffer)) return kr::Ref<const QBBundleWrapperStagingReceipt>();
    const fs::path bundle = fs::path(reinterpret_cast<const char*>(buffer)) / "Notes.app";
    BundleFixture(bundle).info({{"KRBundleName", plistString("Notes")}}).executable("Notes", std::string(64 * 1024, 'x'));
    return QBBundleWrapperStagingReceipt::initWithWrappedBundleURL(urlOf(bundle).get(), nullptr);
  };
  ::setenv("TMPDIR", folder.path().c_str(), 1);
  for (auto _ : state) {
    state.PauseTiming();
    kr::Ref<QBBundleWrapperCreator> creator =
        QBBundleWrapperCreator::initForTargetDirectoryURL(targetURL.get(), placeholderURL.get());
    if (creator->writeContainerContents(writer)) {
      state.SkipWithError("the contents were not staged");
      break;
    }
    state.ResumeTiming();
    kr::Ref<const RZError> error;
    kr::Ref<KRURLRef> made = creator->finalizeWithError(&error);
    state.PauseTiming();
    if (!made) {
      state.SkipWithError("the wrapper was not finalized");
      break;
    }
    fs::remove_all(target / "Notes.app");
    creator = nullptr;
    state.ResumeTiming();
  }
  ::unsetenv("TMPDIR");
}
BENCHMARK(BM_WrapperFinalisation)->Unit(benchmark::kMillisecond);

}  // namespace
