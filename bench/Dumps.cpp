// The database dump: building the visualizer, and whole dumps of a database
// with N container units (their registered dump hooks) as text and JSON, as
// an archive, and an archive rendered back to text. Each dump reports how far
// the process's peak resident memory grew while it ran ("peak_growth_MB"):
// the text and JSON forms hold one unit's description at a time, so that
// figure stays flat in N.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "Quaybell/database/QBDatabaseStore.h"
#include "database/QBDatabase.h"
#include "database/QBDatabaseVisualization.h"

namespace {

// Times building a visualizer, dumping a database and rendering an archive back to text. Each
// fixture pairs a database of N container units with a set holding the one name "Container", which
// the dump and rendering calls receive. Fixtures are cached by unit count and never freed, so
// benchmarks with equal counts share one database. Dump output goes to /dev/null, which leaves
// disk speed out of the times.
struct Fixture {
  kr::Ref<_QBDatabase> db;
  kr::Ref<KRSetRef> containers;
  explicit Fixture(int units) {
    kr::Ref<VXStoreRef> store = kr::adopt(_QBCreateEmptyStore(nullptr));
    db = kr::adopt(_QBDatabaseCreate(nullptr, {501, false}, store.get(), nullptr));
    const VXStoreTableID table = db->schema()->containerTable;
    uint8_t bytes[24] = {};
    for (int i = 0; i < units; ++i) {
      // The byte wraps at 256, so units 0 and 256 hold identical data and unit 300 gets 44.
      bytes[20] = uint8_t(i);
      VXStoreAllocUnitWithData(db->store(), table, sizeof bytes, bytes);
    }
    const void* name = KRSTR("Container");
    containers = kr::adopt(KRSetCreate(nullptr, &name, 1, &kKRTypeSetCallBacks));
  }
};

Fixture& fixture(int units) {
  static std::map<int, Fixture*> fixtures;
  Fixture*& f = fixtures[units];
  if (!f) f = new Fixture(units);
  return *f;
}

// The value is a high-water mark that never falls during the process. Linux gives ru_maxrss in
// kilobytes, so 2048 becomes 2.0.
double peakMB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_maxrss) / 1024.0;
}

void BM_CreateVisualizer(benchmark::State& state) {
  QBContext context{fixture(200).db};
  for (auto _ : state) benchmark::DoNotOptimize(_QBContextCreateVisualizer(&context));
}
BENCHMARK(BM_CreateVisualizer)->Unit(benchmark::kMicrosecond);

void dumpInto(benchmark::State& state, _QBDisplayDataOptions options) {
  Fixture& f = fixture(int(state.range(0)));
  QBContext context{f.db};
  FILE* sink = std::fopen("/dev/null", "w");
  // Taken after the fixture exists, so building the database is not counted as growth. A dump that
  // stays below an earlier peak reports 0.
  const double before = peakMB();
  for (auto _ : state) {
    const bool ok = (options & kQBDisplayDataMachineReadable)
                        ? _QBDisplayMachineReadableData(&context, sink, f.containers.get(), nullptr, options, nullptr)
                        : _QBDisplayHumanReadableData(&context, sink, f.containers.get(), nullptr, nullptr, options,
                                                      nullptr);
    if (!ok) state.SkipWithError("the dump failed");
  }
  state.counters["peak_growth_MB"] = peakMB() - before;
  std::fclose(sink);
}

void BM_TextDump(benchmark::State& state) { dumpInto(state, 0); }
void BM_JSONDump(benchmark::State& state) { dumpInto(state, kQBDisplayDataJSON); }
void BM_ArchiveWritten(benchmark::State& state) { dumpInto(state, kQBDisplayDataMachineReadable); }
// One iteration keeps the growth figure meaningful: a repeated run would start from the peak its
// predecessor had already raised. The small count goes first for the same reason.
BENCHMARK(BM_TextDump)->Arg(200)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_JSONDump)->Arg(200)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ArchiveWritten)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_ArchiveRendered(benchmark::State& state) {
  Fixture& f = fixture(int(state.range(0)));
  QBContext context{f.db};
  char* buffer = nullptr;
  size_t size = 0;
  FILE* archive = open_memstream(&buffer, &size);
  // The archive goes to memory; the measure is its making, not its answer.
  (void)_QBDisplayMachineReadableData(&context, archive, f.containers.get(), nullptr, kQBDisplayDataMachineReadable, nullptr);
  std::fclose(archive);
  FILE* sink = std::fopen("/dev/null", "w");
  for (auto _ : state) {
    FILE* in = fmemopen(buffer, size, "rb");
    if (!_QBDisplayHumanReadableCopyOfMachineReadableData(in, sink, f.containers.get(), nullptr, nullptr, 0, nullptr))
      state.SkipWithError("the rendering failed");
    std::fclose(in);
  }
  state.counters["archive_MB"] = double(size) / (1024.0 * 1024.0);
  std::fclose(sink);
  std::free(buffer);
}
BENCHMARK(BM_ArchiveRendered)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
