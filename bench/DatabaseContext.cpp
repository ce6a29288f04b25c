// Database contexts in a client and the daemon's save, over a store of about
// 50 MB (the empty schema and 12,800 property-list units of 4 KB):
// - opening a context whose mapped store is current (no IPC);
// - the first context of a client, which maps the daemon's store through the
//   read service (served in this process);
// - the daemon's save of the store to its file (validation, write, fsync,
//   rename);
// - the daemon's open of the saved file as its database (reading, validating
//   the whole image, binding the schema), as at its start, alone and with the
//   sealed descriptor its first client's fetch gets.
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/database/QBDBHeader.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/database/QBDatabaseStore.h"
#include "Quaybell/database/QBSession.h"
#include "VXStore/VXStore.h"
#include "VXStore/VXStoreTable.h"
#include "database/QBDatabaseContext.h"
#include "database/QBDatabaseSave.h"
#include "database/QBDReadService.h"
#include "database/QBDatabaseStore.h"
#include "filesystem/FSNode.h"

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace Quaybell;

constexpr int kUnits = 12800;
constexpr uint32_t kUnitSize = 4096;

// A folder of the program's own for the service socket, notifications and
// the store file; set before anything reads the environment.
struct Places {
  fs::path dir;
  Places() {
    std::string pattern = (fs::temp_directory_path() / "qbbench.XXXXXX").string();
    dir = mkdtemp(pattern.data());
    fs::create_directories(dir / "notify");
    setenv("QBD_SERVICE_BASE", dir.c_str(), 1);
    setenv("QB_NOTIFY_DIR", (dir / "notify").c_str(), 1);
  }
  ~Places() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};
Places& places() {
  static Places p;
  return p;
}

// The 50 MB database of the default domain's session, over its store file.
struct BigDatabase {
  kr::Ref<_QBDatabase> db;
  kr::Ref<KRURLRef> url;
  BigDatabase() {
    fs::path file = places().dir / "store.vxstore";
    url = kr::adopt(KRURLCreateWithFileSystemPath(nullptr, kr::makeString(file.string()).get(), kKRURLPOSIXPathStyle, false));
    kr::Ref<FSNode> node = FSNode::nodeWithURL(url.get(), 0, nullptr);
    kr::Ref<const RZError> error;
    kr::Ref<VXStoreRef> store = kr::adopt(_QBCreateEmptyStore(&error));
    db = kr::adopt(_QBDatabaseCreate(node.get(), _QBDServiceDomain::defaultServiceDomain()->resolvedSessionKey(),
                                     store.get(), &error));
    std::vector<uint8_t> bytes(kUnitSize);
    for (int i = 0; i < kUnits; ++i) {
      for (size_t b = 0; b < bytes.size(); ++b) bytes[b] = uint8_t(i + b);
      VXStoreAllocUnitWithData(db->store(), db->schema()->propertyListTable, kUnitSize, bytes.data());
    }
  }
};
BigDatabase& bigDatabase() {
  static BigDatabase big;
  return big;
}

void BM_ContextOpenWithCurrentMapping(benchmark::State& state) {
  places();
  const QBSessionKey key = _QBDServiceDomain::defaultServiceDomain()->resolvedSessionKey();
  _QBDatabaseNotificationCheck(key);
  _QBSetLocalDatabase(bigDatabase().db.get());
  for (auto _ : state) {
    Database::Context context;
    QBContext* c = context;
    benchmark::DoNotOptimize(c);
  }
  _QBReleaseLocalDatabaseEvenIfForced(key);
}
BENCHMARK(BM_ContextOpenWithCurrentMapping);

void BM_FirstContextMapsTheDaemonsStore(benchmark::State& state) {
  places();
  BigDatabase& big = bigDatabase();
  MapDB::ReadService::Source source;
  source.status = [] { return 0u; };
  source.store = [&big] { return MapDB::serveStore(big.db->store(), big.url.get()); };
  kr::Ref<KRStringRef> name = _QBDefaults::sharedInstance()->serviceNameForConnectionType(kQBConnectionTypeMapDB);
  std::shared_ptr<MapDB::ReadService> service = MapDB::ReadService::start(std::string(kr::utf8(name.get())), source);
  const QBSessionKey key = _QBDServiceDomain::defaultServiceDomain()->resolvedSessionKey();
  for (auto _ : state) {
    _QBReleaseLocalDatabaseEvenIfForced(key);
    Database::Context context;
    QBContext* c = context;
    if (!c) state.SkipWithError("the store could not be mapped");
    benchmark::DoNotOptimize(c);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kUnits * kUnitSize);
  _QBReleaseLocalDatabaseEvenIfForced(key);
  service->invalidate();
}
BENCHMARK(BM_FirstContextMapsTheDaemonsStore)->Unit(benchmark::kMicrosecond);

// The big database written to its store file as the daemon writes it.
bool saveAsTheDaemon(BigDatabase& big) {
  _QBDefaults* defaults = _QBDefaults::sharedInstance();
  defaults->setServer(true);
  kr::Ref<const RZError> error;
  const bool saved = Database::saveDatabase(big.db.get(), &error) == Database::StoreWrite::written;
  defaults->setServer(false);
  return saved;
}

// The saved store file opened as the daemon opens it at its start.
kr::Ref<_QBDatabase> openAsTheDaemon(BigDatabase& big) {
  QBDatabaseOpenStatus status = 0;
  kr::Ref<const RZError> error;
  return kr::adopt(Database::createFromPersistentStoreIgnoringRecoveryFile(big.db->node(), big.db->sessionKey(), 0,
                                                                           false, &status, &error));
}

void BM_DaemonSavesTheStore(benchmark::State& state) {
  places();
  BigDatabase& big = bigDatabase();
  for (auto _ : state)
    if (!saveAsTheDaemon(big)) state.SkipWithError("the save failed");
  state.SetBytesProcessed(int64_t(state.iterations()) * kUnits * kUnitSize);
}
BENCHMARK(BM_DaemonSavesTheStore)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_DaemonOpensTheStore(benchmark::State& state) {
  places();
  BigDatabase& big = bigDatabase();
  if (!saveAsTheDaemon(big)) state.SkipWithError("the save failed");
  for (auto _ : state) {
    kr::Ref<_QBDatabase> db = openAsTheDaemon(big);
    if (!db) state.SkipWithError("the open failed");
    benchmark::DoNotOptimize(db.get());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kUnits * kUnitSize);
}
BENCHMARK(BM_DaemonOpensTheStore)->Unit(benchmark::kMillisecond)->Iterations(10);

// The open and the sealed descriptor that the first client's fetch gets:
// what the daemon does before its first client maps the store.
void BM_DaemonOpensTheStoreForItsFirstClient(benchmark::State& state) {
  places();
  BigDatabase& big = bigDatabase();
  if (!saveAsTheDaemon(big)) state.SkipWithError("the save failed");
  for (auto _ : state) {
    kr::Ref<_QBDatabase> db = openAsTheDaemon(big);
    OSStatus st = 0;
    const int fd = db ? _VXStoreCreateDWQRepresentation(db->store(), &st) : -1;
    if (fd < 0) state.SkipWithError("the open failed");
    close(fd);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kUnits * kUnitSize);
}
BENCHMARK(BM_DaemonOpensTheStoreForItsFirstClient)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
