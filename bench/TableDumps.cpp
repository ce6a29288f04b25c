// The dump hooks of bundles, claims, binding lists and binding maps: the
// description of one unit in databases of N = 200, 2,000 and 10,000
// applications (each with a folder on disk, a document claim, a URL claim
// and a service), through the real types and binding, as a dump makes it:
// a new text and writer per unit.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Ostrabase/RZMutableAttributedString.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/tables/QBBindable.h"
#include "Quaybell/tables/QBBindingListData.h"
#include "Quaybell/tables/QBBundleTable.h"
#include "Quaybell/tables/QBClaimData.h"
#include "Source/base/BaseTestSupport.h"
#include "Source/tables/BundleFixtures.h"
#include "Source/tables/ScratchDatabase.h"
#include "VXStore/VXArray.h"
#include "tables/QBBundleTable.h"

namespace {

struct Database {
  qbtest::TemporaryFolder folder;
  tablestest::ScratchDatabase db;
  QBContext context;
  std::vector<QBBundleID> bundles;
  std::vector<VXStoreUnitID> claims, lists;

  explicit Database(int count) {
    context.db = kr::Ref<_QBDatabase>(db.get());
    tablestest::BundleFactory make(db);
    const QBContainerID container = make.mountedRootContainer();
    for (int i = 0; i < count; ++i) {
      tablestest::BundleSpec spec;
      spec.identifier = "com.example.App" + std::to_string(i);
      spec.name = "App " + std::to_string(i);
      spec.path = folder.path() + "/Applications/App" + std::to_string(i) + ".app";
      spec.extensions = {"ext" + std::to_string(i), "doc" + std::to_string(i)};
      spec.schemes = {"app" + std::to_string(i)};
      spec.container = container;
      std::filesystem::create_directories(spec.path);
      bundles.push_back(make.add(spec));
    }
    const QBBundleData* middle = _QBBundleGet(db, bundles[bundles.size() / 2]);
    claims = Quaybell::arrayValues(db.store(), middle->claims);
    for (VXStoreUnitID claim : claims) lists.push_back(_QBClaimGet(db, claim)->bindingList);
  }
};

Database& database(int count) {
  static std::map<int, std::unique_ptr<Database>> made;
  std::unique_ptr<Database>& d = made[count];
  if (!d) d = std::make_unique<Database>(count);
  return *d;
}

// One unit's description into a new text, as the visualizer makes it.
void describe(benchmark::State& state, Database& d, const _QBDatabaseTableVisualizationFunctions& hooks,
              VXStoreTableID table, VXStoreUnitID unit) {
  for (auto _ : state) {
    kr::Ref<RZMutableAttributedString> text = RZMutableAttributedString::create();
    Quaybell::DumpWriter writer(d.db, text.get());
    benchmark::DoNotOptimize(hooks.display(&d.context, table, unit, writer));
    benchmark::DoNotOptimize(text->length());
  }
}

void BM_BundleDescription(benchmark::State& state) {
  Database& d = database(int(state.range(0)));
  describe(state, d, _QBBundleGetVisualizationFunctions(), d.db.schema().bundleTable, d.bundles[d.bundles.size() / 2]);
}
BENCHMARK(BM_BundleDescription)->ArgName("N")->Arg(200)->Arg(2000)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_ClaimDescription(benchmark::State& state) {
  Database& d = database(int(state.range(0)));
  describe(state, d, _QBClaimGetVisualizationFunctions(), d.db.schema().claimTable, d.claims[0]);
}
BENCHMARK(BM_ClaimDescription)->ArgName("N")->Arg(200)->Arg(2000)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_BindingListDescription(benchmark::State& state) {
  Database& d = database(int(state.range(0)));
  describe(state, d, _QBBindingListGetVisualizationFunctions(), d.db.schema().bindingListTable, d.lists[0]);
}
BENCHMARK(BM_BindingListDescription)->ArgName("N")->Arg(200)->Arg(2000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// A binding map is described whole, every key of it: the time grows with
// N; the per-key figure is the time over the counter "keys" (2 N keys in
// the extension map).
void BM_BindingMapDescription(benchmark::State& state) {
  Database& d = database(int(state.range(0)));
  describe(state, d, _QBBindingMapGetVisualizationFunctions(),
           d.db.schema().bindingMaps[kQBBindingMapExtension].map.table, 0);
  state.counters["keys"] = double(2 * state.range(0));
}
BENCHMARK(BM_BindingMapDescription)->ArgName("N")->Arg(200)->Arg(2000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
