// Database-table benchmarks: the bundle unit's getters and field reads over
// a unit in a database's store and over a copy at an odd address, and the
// slice test; the container unit's getter and its staleness rule.
// Each reports the allocations it made per iteration, which must be 0.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "Quaybell/tables/QBBundleData.h"
#include "Quaybell/tables/QBContainerData.h"
#include "Source/tables/ScratchDatabase.h"
#include "VXStore/VXStoreTable.h"

namespace {

std::atomic<uint64_t> gAllocations{0};

// Out of line, so that the compiler does not pair the replaced operators'
// malloc and free with new and delete expressions.
[[gnu::noinline]] void* allocate(size_t size) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size ? size : 1);
}
[[gnu::noinline]] void deallocate(void* p) noexcept { std::free(p); }

}  // namespace

// Every allocation of the program is counted.
void* operator new(size_t size) {
  if (void* p = allocate(size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { deallocate(p); }
void operator delete(void* p, size_t) noexcept { deallocate(p); }

namespace {

struct Fixture {
  tablestest::ScratchDatabase db;
  const QBBundleData* unit = nullptr;
  alignas(8) unsigned char odd[sizeof(QBBundleData) + 1];
  Fixture() {
    QBBundleData record{};
    record._mtime = 700000000;
    record.base.registrationTime = 690000000;
    record._executablemtime = 700000001;
    record.base._sliceMask = kQBSliceMaskARM64 | kQBSliceMaskARM64E | kQBSliceMaskX86_64;
    const VXStoreUnitID id = db.addUnit(db.schema().bundleTable, record);
    unit = static_cast<const QBBundleData*>(VXStoreGetUnit(db.store(), db.schema().bundleTable, id, nullptr));
    std::memcpy(odd + 1, &record, sizeof record);
  }
  const QBBundleData* atOddAddress() const { return reinterpret_cast<const QBBundleData*>(odd + 1); }
};

Fixture& fixture() {
  static Fixture* f = new Fixture();
  return *f;
}

// Runs body per iteration and reports the allocations it made.
template <class Body>
void measure(benchmark::State& state, Body body) {
  const uint64_t before = gAllocations.load(std::memory_order_relaxed);
  for (auto _ : state) body();
  state.counters["allocations"] =
      benchmark::Counter(double(gAllocations.load(std::memory_order_relaxed) - before), benchmark::Counter::kAvgIterations);
}

// One getter per benchmark, over the unit in the store (odd_address:0) and
// over a copy one byte past an aligned address (odd_address:1).
template <int32_t (*Getter)(const QBBundleData*)>
void BM_BundleDataGetter(benchmark::State& state) {
  const QBBundleData* data = state.range(0) ? fixture().atOddAddress() : fixture().unit;
  measure(state, [&] {
    benchmark::DoNotOptimize(data);
    benchmark::DoNotOptimize(Getter(data));
  });
}
BENCHMARK_TEMPLATE(BM_BundleDataGetter, _QBBundleDataGetModTime)->ArgName("odd_address")->Arg(0)->Arg(1);
BENCHMARK_TEMPLATE(BM_BundleDataGetter, _QBBundleDataGetRegTime)->ArgName("odd_address")->Arg(0)->Arg(1);
BENCHMARK_TEMPLATE(BM_BundleDataGetter, _QBBundleDataGetExecutableModTime)->ArgName("odd_address")->Arg(0)->Arg(1);

void BM_BundleDataFlags(benchmark::State& state) {
  const QBBundleData* data = state.range(0) ? fixture().atOddAddress() : fixture().unit;
  measure(state, [&] {
    benchmark::DoNotOptimize(data);
    benchmark::DoNotOptimize(data->_bundleFlags);
    benchmark::DoNotOptimize(data->moreFlags);
    benchmark::DoNotOptimize(data->base.version);
  });
}
BENCHMARK(BM_BundleDataFlags)->ArgName("odd_address")->Arg(0)->Arg(1);

void BM_BaseBundleHasSlice(benchmark::State& state) {
  const QBBundleBaseData* base = &fixture().unit->base;
  // arm64 matches at the second row; ppc matches no row, so every set bit is tried.
  const uint64_t request = state.range(0) ? uint64_t(0) << 32 | 0x0100000C : uint64_t(0) << 32 | 18;
  measure(state, [&] {
    benchmark::DoNotOptimize(base);
    benchmark::DoNotOptimize(_QBBaseBundleHasSlice(base, request));
  });
}
BENCHMARK(BM_BaseBundleHasSlice)->ArgName("present")->Arg(1)->Arg(0);

// ---- Containers ------------------------------------------------------------------

struct ContainerFixture {
  tablestest::ScratchDatabase db;
  QBContainerID unit = 0;
  ContainerFixture() {
    QBContainerData record{kQBContainerFlagTranslocationMount, kQBContainerStateMounted, 0, 700000000, 66306, 4, 0};
    unit = db.addUnit(db.schema().containerTable, record);
  }
};

ContainerFixture& containers() {
  static ContainerFixture* f = new ContainerFixture();
  return *f;
}

// The unit's address in the store, size checked (every bundle lookup asks).
void BM_ContainerGet(benchmark::State& state) {
  _QBDatabase* db = containers().db;
  const QBContainerID unit = containers().unit;
  measure(state, [&] {
    benchmark::DoNotOptimize(unit);
    benchmark::DoNotOptimize(_QBContainerGet(db, unit));
  });
}
BENCHMARK(BM_ContainerGet);

// The staleness rule: a plain mounted volume answers from its flags; a
// translocation mount reads the clock.
void BM_ContainerNeedsUpdate(benchmark::State& state) {
  QBContainerData data = *_QBContainerGet(containers().db, containers().unit);
  if (!state.range(0)) data.flags = kQBContainerFlagLocal;
  measure(state, [&] {
    benchmark::DoNotOptimize(data);
    benchmark::DoNotOptimize(_QBContainerDataNeedsUpdate(&data));
  });
}
BENCHMARK(BM_ContainerNeedsUpdate)->ArgName("transient")->Arg(0)->Arg(1);

}  // namespace
