// Extension and service records' hot paths: an application extension record
// found by UUID among 200, 2,000 and 10,000 plug-ins, and the service
// enumerator's cost per service.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "Kelvane/KRUUID.h"
#include "Quaybell/records/QBApplicationExtensionRecord.h"
#include "Quaybell/records/QBServiceRecordEnumerator.h"
#include "Quaybell/tables/QBExtensionPointData.h"
#include "Source/records/SubUnitFixture.h"
#include "Source/records/UnitNodeFixture.h"
#include "Source/tables/ScratchDatabase.h"

namespace {

// A store of count plug-ins at one registered extension point, and as many
// services.
struct Fixture {
  // Declared before context, so it is destroyed after it: context.db refers to this database for
  // as long as the fixture lives.
  tablestest::ScratchDatabase db;
  QBContext context;
  // Entry i is the UUID of plug-in i, in the order the constructor adds them.
  std::vector<kr::Ref<KRUUIDRef>> uuids;

  explicit Fixture(int count) {
    context.db = kr::Ref<_QBDatabase>(db.get());
    QBExtensionPointData point{};
    point.identifier = db.string("com.example.share-services");
    point.platform = 1;
    (void)_QBExtensionPointAdd(db, point);
    QBPluginData plugin{};
    plugin.base.platform = 1;
    // The same string ID as the registered point's identifier, which is what ties the plug-ins to
    // that point.
    plugin.rawExtensionPointIdentifier = point.identifier;
    plugin.extensionPointName = db.string("Share");
    // Called once, before the loop, so the plug-ins share one node and differ only in UUID and
    // identifier.
    recordstest::giveNode(db, plugin.base);
    for (int i = 0; i < count; ++i) {
      char uuid[37];
      // The counter fills the last group as 12 hex digits, so i = 10 ends in 00000000000A. The
      // text is 36 characters, and the 37th byte of the buffer holds the terminating zero.
      std::snprintf(uuid, sizeof uuid, "8A3C2B7E-0F61-4C9B-9D27-%012X", unsigned(i));
      plugin.uuid = db.string(uuid);
      plugin.identifier = plugin.base.exactIdentifier = db.string("com.example.extension." + std::to_string(i));
      (void)_QBPluginAdd(db, plugin);
      uuids.push_back(kr::adopt(KRUUIDCreateFromString(nullptr, kr::makeString(uuid).get())));
      recordstest::ServiceFields service;
      service.message = "open";
      (void)recordstest::addService(db, service);
    }
  }
};

// Builds the store at the first request for a count and returns the same one afterwards. The
// library calls a benchmark function several times while it settles the iteration count, and both
// benchmarks use the 200 and 2,000 stores, so without the map the plug-ins would be added again
// each time.
Fixture& fixture(int count) {
  static std::map<int, std::unique_ptr<Fixture>> made;
  std::unique_ptr<Fixture>& slot = made[count];
  if (!slot) slot = std::make_unique<Fixture>(count);
  return *slot;
}

void BM_ExtensionByUUID(benchmark::State& state) {
  Fixture& f = fixture(int(state.range(0)));
  size_t i = 0;
  for (auto _ : state) {
    // Steps through the plug-ins and wraps round, so with 200 of them pass 200 asks for UUID 0
    // again. A single repeated UUID would measure only one position in the table.
    KRUUIDRef uuid = f.uuids[i++ % f.uuids.size()].get();
    kr::Ref<QBApplicationExtensionRecord> record =
        QBApplicationExtensionRecord::_initWithUUID(uuid, nullptr, nullptr, 0, &f.context, false, nullptr);
    if (!record) state.SkipWithError("no record");
    benchmark::DoNotOptimize(record.get());
  }
}
BENCHMARK(BM_ExtensionByUUID)->ArgName("plugins")->Arg(200)->Arg(2000)->Arg(10000);

void BM_ServiceEnumerationPerService(benchmark::State& state) {
  Fixture& f = fixture(int(state.range(0)));
  for (auto _ : state) {
    // An enumerator is made in each pass and run to its end, so its construction is spread over
    // the per-service figure.
    kr::Ref<_QBServiceRecordEnumerator> enumerator = _QBServiceRecordEnumerator::make(&f.context);
    size_t yielded = 0;
    while (kr::Ref<const kr::Object> service = enumerator->nextObject()) ++yielded;
    benchmark::DoNotOptimize(yielded);
  }
  // One pass counts as range(0) items: 10 passes over 200 services report 2,000 items.
  state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ServiceEnumerationPerService)->ArgName("services")->Arg(200)->Arg(2000);

}  // namespace
