// Bundle-viability benchmarks: the format, location and version predicates
// of one application unit (each makes no allocation), and the enumeration of
// the viable bundles of a store of 10,000 bundles on one mounted volume,
// reported per bundle.
#include <benchmark/benchmark.h>

#include "AllocationCounting.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/tables/QBBundleViability.h"
#include "Quaybell/tables/QBContainerData.h"
#include "Source/tables/ScratchDatabase.h"
#include "VXStore/VXStoreTable.h"

namespace {

using benchalloc::measure;

// Each unit in the store starts from this record. Value-initialisation leaves every field not set
// here at zero. The caller passes the container's id, so the container has to be added before any
// unit is built.
QBBundleData application(QBContainerID container) {
  QBBundleData data{};
  data._clas = kQBBundleClassApplication;
  data._itemFlags = kQBBundleItemIsApplication | kQBBundleItemIsContainer;
  data._inoExec = 42;
  data.base._sliceMask = kQBSliceMaskX86_64 | kQBSliceMaskARM64;
  data.base.platform = 1;
  data.base.container = container;
  data._minSystemVersion = _QBMakeVersionNumber(1, 0, 0);
  data._maxSystemVersion = _QBMakeVersionNumber(999, 0, 0);
  return data;
}

struct Store {
  tablestest::ScratchDatabase db;
  QBContainerID container = 0;
  const QBBundleData* unit = nullptr;
  explicit Store(int bundles) {
    (void)_QBContainerAdd(db, &container, QBContainerData{kQBContainerFlagLocal, kQBContainerStateMounted, 0, 700000000, 1, 0, 0});
    QBBundleID last = 0;
    for (int i = 0; i < bundles; ++i) {
      QBBundleData data = application(container);
      // Every third unit is a framework, from i = 1 up to 9997, so a store of 10,000 holds 3,333
      // frameworks and 6,667 applications. The last index, 9999, leaves remainder 0, which makes
      // the unit used by the predicate benchmarks an application.
      if (i % 3 == 1) data._clas = kQBBundleClassFramework;
      last = db.addUnit(db.schema().bundleTable, data);
    }
    // The pointer is taken after the last add, and no benchmark here adds units while it is held.
    unit = static_cast<const QBBundleData*>(VXStoreGetUnit(db.store(), db.schema().bundleTable, last, nullptr));
  }
};

// The first caller pays for filling the store, before its measured section starts. The object is
// never deleted, so all benchmarks share one database and one unit pointer.
Store& store() {
  static Store* s = new Store(10000);
  return *s;
}

void BM_UnsupportedFormatFlag(benchmark::State& state) {
  Store& s = store();
  measure(state, [&] { benchmark::DoNotOptimize(_QBBundleDataGetUnsupportedFormatFlag(s.db, s.unit)); });
}
BENCHMARK(BM_UnsupportedFormatFlag);

void BM_IsInUnsupportedLocation(benchmark::State& state) {
  Store& s = store();
  measure(state, [&] { benchmark::DoNotOptimize(_QBBundleDataIsInUnsupportedLocation(s.db, s.unit)); });
}
BENCHMARK(BM_IsInUnsupportedLocation);

void BM_VersionBounds(benchmark::State& state) {
  Store& s = store();
  measure(state, [&] {
    // The second check runs only when the first returns true, so both are timed only while the
    // minimum of 1.0.0 admits the running system.
    benchmark::DoNotOptimize(_QBBundleDataMinSystemVersionAllowsCurrentSystem(s.unit) &&
                             _QBBundleDataMaxSystemVersionAllowsCurrentSystem(s.unit));
  });
}
BENCHMARK(BM_VersionBounds);

// Per bundle of the store (the "per bundle" counter), all classes and the
// applications alone.
void BM_EnumerateViableBundles(benchmark::State& state) {
  Store& s = store();
  QBContext context{kr::Ref<_QBDatabase>(s.db.get())};
  const QBBundleClass cls = QBBundleClass(state.range(0));
  uint64_t visited = 0;
  const QBViableBundleVisitor visit = [&](QBBundleID, const QBBundleData*, bool*) { ++visited; };
  measure(state, [&] { benchmark::DoNotOptimize(_QBEnumerateViableBundlesOfClass(&context, cls, visit)); });
  // The rate is inverted into time per bundle: 100 iterations in one second make 1,000,000 bundles
  // per second, shown as 1 µs. The factor has to match the size given to Store, and it stays
  // 10,000 even when only applications are visited.
  state.counters["per bundle"] = benchmark::Counter(double(state.iterations()) * 10000,
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  // Averaging over the iterations turns the running total into the number of bundles one
  // enumeration visits.
  state.counters["visited"] = benchmark::Counter(double(visited), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_EnumerateViableBundles)->ArgName("class")->Arg(0)->Arg(kQBBundleClassApplication);

}  // namespace
