// The modify service in one process that is both the daemon and its
// client: one registration sent through the service with N bundles in the
// daemon's database (target: at most 10 ms at N = 10,000, flat in N), and a
// repeated entitlement check of one peer (target: at most 10 µs).
//
// The registration's bundle reading and engine are faked through their
// contract (a fixed registration data and an existing unit answered), so
// that what is measured is the service's own road: the request and reply
// over the connection, the seeding wait, the access rule and its
// entitlement reads, the hop to the registration I/O queue, the
// asynchronous write and the save arming.
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/database/QBDBExecutionContext.h"
#include "Quaybell/database/QBDatabaseStore.h"
#include "Quaybell/database/QBSession.h"
#include "Quaybell/registration/QBRegistrationInfo.h"
#include "daemon/QBDModifyEntitlements.h"
#include "database/QBDatabase.h"
#include "registration/QBBundleReadingServices.h"
#include "registration/QBRegistrationRequests.h"
#include "tables/QBDModifyService.h"
#include "tables/QBDModifyServiceClient.h"

#include "DaemonProcess.h"
#include "ServedDatabases.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace Quaybell;

struct Daemon {
  fs::path dir;
  QBDBExecutionContext* execution = nullptr;
  std::shared_ptr<ModifyDB::ModifyService> modify;
  kr::Ref<QBRegistrationInfo> request = QBRegistrationInfo::init();
  kr::Ref<KRDataRef> bookmark;
  kr::Ref<KRURLRef> url;
  benchdaemon::ServedDatabases databases;

  Daemon() {
    execution = benchdaemon::becomeDaemon(&dir);
    fs::create_directories(dir / "Applications/Viewer.app");
    BundleReadingServices fakes;
    fakes._QBCreateRegistrationData = [](QBContext*, const QBRegistrationInfo*, KRURLRef, KRDictionaryRef,
                                         kr::Ref<KRArrayRef>*) -> kr::Ref<KRDictionaryRef> {
      static KRDictionaryRef data = KRDictionaryCreate(nullptr, nullptr, nullptr, 0, &kKRTypeDictionaryKeyCallBacks,
                                                       &kKRTypeDictionaryValueCallBacks);
      return kr::Ref<KRDictionaryRef>(data);
    };
    fakes._QBServerItemInfoRegistration = [](QBContext*, const QBRegistrationInfo*, KRDataRef, KRDictionaryRef,
                                             KRDictionaryRef, uint32_t* unit, uint32_t*, Boolean* registeredNew,
                                             Boolean*) -> OSStatus {
      *unit = 0x10;
      *registeredNew = false;
      return 0;
    };
    Hooks<BundleReadingServices>::install(fakes);
    modify = ModifyDB::ModifyService::startForDaemon();
    if (!modify) {
      std::fprintf(stderr, "DaemonModify benchmark: no modify service\n");
      std::abort();
    }
    const std::string path = (dir / "Applications/Viewer.app").string();
    request->version = kQBRegistrationInfoVersion;
    request->action = kQBRegistrationActionRegisterBundle;
    request->bundleClass = 2;
    bookmark = kr::adopt(KRDataCreate(nullptr, reinterpret_cast<const uint8_t*>(path.data()), KRIndex(path.size())));
    url = kr::adopt(KRURLCreateWithFileSystemPath(nullptr, kr::makeString(path).get(), kKRURLPOSIXPathStyle, true));
  }
};
Daemon& daemon() {
  static Daemon* d = new Daemon;
  return *d;
}

void BM_RegistrationThroughTheDaemon(benchmark::State& state) {
  Daemon& d = daemon();
  (void)d.databases.serve(d.execution, state.range(0));
  for (auto _ : state) {
    Registration::RegisteredItem item;
    if (Registration::registerItemInfo(d.request.get(), d.bookmark.get(), nullptr, d.url.get(), nullptr, &item) != 0)
      state.SkipWithError("the registration failed");
  }
}
BENCHMARK(BM_RegistrationThroughTheDaemon)->Arg(200)->Arg(2000)->Arg(10000)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The check reads the peer's verified entitlements from its connection; the
// peer here is this process, on the far end of the client's connection.
void BM_RepeatedEntitlementCheckOfOnePeer(benchmark::State& state) {
  (void)daemon();
  kr::Ref<RZDWQConnection> connection = ModifyDB::ModifyClient::forDomain(nullptr).connection();
  if (!connection) return state.SkipWithError("no connection");
  for (auto _ : state)
    benchmark::DoNotOptimize(
        ModifyDB::clientHasYNEntitlement(*connection, KRSTR("UpdateMelodeckMetadataForQuaybell")));
}
BENCHMARK(BM_RepeatedEntitlementCheckOfOnePeer);

}  // namespace
