// Registration's dispatch, in one process that is both the daemon and its
// client: the daemon's entry of one registration inside a write (commit and
// save armed), and a client's registration of the same request through the
// modify service served here (the request and reply over the connection, the
// handler's checks, the hop to the registration I/O queue and the write). The
// client's cost over the daemon's is the difference of the two (target: at
// most 40 µs).
//
// Bundle reading's bodies are faked through its contract (they are not in the
// library yet): the registration data is a fixed dictionary and the
// registration answers an existing unit with nothing new (no notification),
// so that what is measured is registration's own road, not the reading of a
// bundle.
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/database/QBDBExecutionContext.h"
#include "Quaybell/database/QBDatabaseStore.h"
#include "Quaybell/registration/QBRegistrationInfo.h"
#include "database/QBDBHeader.h"
#include "database/QBDatabase.h"
#include "registration/QBBundleReadingServices.h"
#include "registration/QBRegistrationDispatch.h"
#include "registration/QBRegistrationRequests.h"
#include "tables/QBDModifyService.h"

#include "RegistrationDaemon.h"

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace Quaybell;

using Daemon = benchdaemon::RegistrationDaemon;
Daemon& daemon() { return benchdaemon::registrationDaemon(); }

void BM_DaemonEntryInAWrite(benchmark::State& state) {
  Daemon& d = daemon();
  for (auto _ : state) {
    OSStatus status = -1;
    d.execution->syncWrite([&](QBDBExecutionContext*, const RZError*) {
      uint32_t unit = 0;
      status = _QBServer_RegisterItemInfo(d.request.get(), d.bookmark.get(), nullptr, nullptr, &unit, nullptr, nullptr,
                                          nullptr);
    });
    if (status != 0) state.SkipWithError("the daemon's entry failed");
  }
}
BENCHMARK(BM_DaemonEntryInAWrite)->UseRealTime();

void BM_ClientRegistrationThroughTheModifyService(benchmark::State& state) {
  Daemon& d = daemon();
  for (auto _ : state) {
    Registration::RegisteredItem item;
    if (Registration::registerItemInfo(d.request.get(), d.bookmark.get(), nullptr, d.url.get(), nullptr, &item) != 0)
      state.SkipWithError("the client's registration failed");
  }
}
BENCHMARK(BM_ClientRegistrationThroughTheModifyService)->UseRealTime();

}  // namespace
