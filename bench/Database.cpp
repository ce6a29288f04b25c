// Database benchmarks through the database object: reading the header and
// looking a tag up in a case-insensitive binding map (filename extensions)
// of a database with 20,000 bound extensions. Neither allocates.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "Quaybell/database/QBDatabaseStore.h"
#include "VXStore/VXArray.h"
#include "VXStore/VXString.h"
#include "VXStore/VXStringBinding.h"
#include "database/QBDatabase.h"

namespace {

constexpr int kExtensions = 20000;

// The database is filled once, while it is still mutable, and the benchmarks then only read it;
// `queries[i]` is the tag bound in round i, so the two stay in step.
struct Fixture {
  kr::Ref<_QBDatabase> db;
  std::vector<std::string> queries;  // mixed case: the map folds them
  Fixture() {
    kr::Ref<VXStoreRef> store = kr::adopt(_QBCreateEmptyStore(nullptr));
    db = kr::adopt(_QBDatabaseCreate(nullptr, {501, false}, store.get(), nullptr));
    VXStoreRef s = db->store();
    const VXStringBindingStore* map = &db->schema()->bindingMaps[kQBBindingMapExtension];
    for (int i = 0; i < kExtensions; ++i) {
      char text[32];
      // Five digits hold every i up to 19999, so n is 8 each time and serves both the stored
      // string and the query.
      const int n = std::snprintf(text, sizeof text, "ext%05d", i);
      const VXStringID string = _VXCopyStringForCharacters(s, text, static_cast<uint32_t>(n));
      // Two values per tag, multiples of four and never zero: i = 0 gives 4 and 8, i = 1 gives 8
      // and 12.
      const uint32_t values[] = {uint32_t(4 * (i + 1)), uint32_t(4 * (i + 2))};
      (void)VXStringBindingSetBindings(s, map, string, _VXArrayCreate(s, values, 2, nullptr));
      // Changed only after the lower-case form is stored: "ext00000" is bound, "Ext00000" is asked
      // for.
      text[0] = 'E';
      queries.emplace_back(text, n);
    }
    _QBDatabaseSetMutable(db.get(), false);
  }
};

Fixture& fixture() {
  // Built on first use, outside the timed loops, and kept until the process ends, so no destructor
  // runs at exit.
  static Fixture* f = new Fixture();
  return *f;
}

void BM_HeaderRead(benchmark::State& state) {
  _QBDatabase* db = fixture().db.get();
  for (auto _ : state) {
    QBDBHeader header = _QBDatabaseGetHeader(db);
    benchmark::DoNotOptimize(header);
  }
}
BENCHMARK(BM_HeaderRead);

void BM_SequenceNumber(benchmark::State& state) {
  _QBDatabase* db = fixture().db.get();
  for (auto _ : state) benchmark::DoNotOptimize(_QBDatabaseGetSequenceNumber(db));
}
BENCHMARK(BM_SequenceNumber);

// Finds the bound string of a tag and walks its values, as a lookup by
// filename extension does.
void BM_BindingMapLookup(benchmark::State& state) {
  Fixture& f = fixture();
  _QBDatabase* db = f.db.get();
  const VXStringBindingStore* map = &db->schema()->bindingMaps[kQBBindingMapExtension];
  size_t i = 0;
  for (auto _ : state) {
    const std::string& query = f.queries[i];
    // 7919 shares no factor with 20000, so the walk 0, 7919, 15838, 3757 reaches each query once
    // before repeating, and successive lookups are not neighbours.
    i = (i + 7919) % f.queries.size();
    VXStringID string = 0;
    VXStringBindingFindStringAndBindings(db->store(), map, query.data(), uint32_t(query.size()), &string, nullptr);
    uint32_t sum = 0;
    // Summing uses each value, so the walk has a result to keep; the tag of i = 0 gives 12.
    _QBDatabaseEnumeratingBindingMap(db, kQBBindingMapExtension, string, [&](uint32_t value, bool*) { sum += value; });
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_BindingMapLookup);

void BM_FindBindingMapIndex(benchmark::State& state) {
  _QBDatabase* db = fixture().db.get();
  const VXStringID urlScheme = db->schema()->bindingMaps[kQBBindingMapURLScheme].bindingClass;
  for (auto _ : state) benchmark::DoNotOptimize(_QBDatabaseFindBindingMapIndex(db, urlScheme));
}
BENCHMARK(BM_FindBindingMapIndex);

}  // namespace
