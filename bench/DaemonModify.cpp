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

#include "RegistrationDaemon.h"
#include "ServedDatabases.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace Quaybell;

// This process as the daemon (bench/RegistrationDaemon.h) and the
// databases of N applications it serves.
struct Daemon {
  benchdaemon::RegistrationDaemon& registration = benchdaemon::registrationDaemon();
  QBDBExecutionContext* execution = registration.execution;
  benchdaemon::ServedDatabases databases;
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
    if (Registration::registerItemInfo(d.registration.request.get(), d.registration.bookmark.get(), nullptr,
                                       d.registration.url.get(), nullptr, &item) != 0)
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
