// Store benchmarks over a database-sized store: about 50 MB with 20,000
// bundle-sized (560-byte) units, 200,000 strings, a case-insensitive binding
// store of 50,000 bundle identifiers and 1 KB property-list units to fill it
// out. The store is built and saved once; clients map the saved file.
#include "VXStore/VXArray.h"
#include "VXStore/VXStore.h"
#include "VXStore/VXStoreTable.h"
#include "VXStore/VXString.h"
#include "VXStore/VXStringBinding.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int kBundles = 20000;
constexpr int kStrings = 200000;
constexpr int kBoundIdentifiers = 50000;
constexpr int kPlists = 11000;

// Texts laid end to end in the order they are asked for, so that reading a
// query costs no cache miss of its own.
struct Queries {
  std::string bytes;
  std::vector<std::pair<uint32_t, uint32_t>> spans;  // offset, length
  void add(const std::string& s) {
    spans.emplace_back(uint32_t(bytes.size()), uint32_t(s.size()));
    bytes += s;
  }
  const char* at(size_t i) const { return bytes.data() + spans[i].first; }
  uint32_t length(size_t i) const { return spans[i].second; }
  size_t size() const { return spans.size(); }
};

struct Fixture {
  kr::Ref<VXStoreRef> store;
  std::string path;
  VXStoreTableID bundles = 0;
  std::vector<VXStoreUnitID> units;
  std::vector<std::string> strings;
  VXStringBindingStore identifiers{};

  Fixture() {
    OSStatus st;
    store = kr::Ref<VXStoreRef>::adopt(VXStoreCreateMutable(&st));
    bundles = _VXStoreAddTable(store, "Bundle", 0, nullptr);
    VXStoreTableID plists = _VXStoreAddTable(store, "PropertyList", 0, nullptr);
    (void)VXStringBindingStoreAddTable(store, "BundleIDBinding");
    (void)VXStringBindingStoreInit(store, "BundleIDBinding", 0, TRUE, &identifiers);
    std::vector<uint8_t> record(560), plist(1024);
    for (int i = 0; i < kBundles; ++i) {
      record[0] = static_cast<uint8_t>(i);
      units.push_back(VXStoreAllocUnitWithData(store, bundles, 560, record.data()));
    }
    for (int i = 0; i < kStrings; ++i) {
      strings.push_back("com.vendor" + std::to_string(i % 997) + ".application-" + std::to_string(i));
      VXStringID s = _VXCopyStringForCharacters(store, strings.back().data(), uint32_t(strings.back().size()));
      if (i < kBoundIdentifiers) {
        uint32_t value = units[i % kBundles];
        VXArrayID list = _VXArrayCreate(store, &value, 1, nullptr);
        (void)VXStringBindingSetBindings(store, &identifiers, s, list);
      }
    }
    for (int i = 0; i < kPlists; ++i) VXStoreAllocUnitWithData(store, plists, 1024, plist.data());
    path = (std::filesystem::temp_directory_path() / ("vxstore-bench-" + std::to_string(getpid()))).string();
    if (_VXStoreWriteToPath(store, path.c_str(), 0600, 0) != 0) std::abort();
  }
};

Fixture& fixture() {
  // Kept for the whole run; only its file is removed at the end.
  static Fixture* f = [] {
    Fixture* made = new Fixture;
    std::atexit([] { std::remove(fixture().path.c_str()); });
    return made;
  }();
  return *f;
}

kr::Ref<VXStoreRef> openMapped() {
  OSStatus st;
  return kr::Ref<VXStoreRef>::adopt(_VXStoreCreateWithPath(fixture().path.c_str(), &st));
}

// Opening: the file read whole into sealed memory of the store's own, and
// the check of the header and directory.
void BM_Open(benchmark::State& state) {
  Fixture& f = fixture();
  state.counters["imageMB"] = double(std::filesystem::file_size(f.path)) / (1 << 20);
  for (auto _ : state) {
    OSStatus st;
    VXStoreRef s = _VXStoreCreateWithPath(f.path.c_str(), &st);
    benchmark::DoNotOptimize(s);
    KRRelease(s);
  }
}
BENCHMARK(BM_Open)->Unit(benchmark::kMicrosecond);

// What the daemon does before its first client maps the store: open the
// file, make the database's copy, and make the sealed descriptor it hands
// to clients.
void BM_OpenAndHandOver(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    kr::Ref<VXStoreRef> mapped = openMapped();
    OSStatus st;
    kr::Ref<VXStoreRef> copy = kr::Ref<VXStoreRef>::adopt(VXStoreCreateMutableCopy(mapped, &st));
    int fd = _VXStoreCreateDWQRepresentation(copy, &st);
    if (fd < 0) state.SkipWithError("no descriptor");
    close(fd);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(std::filesystem::file_size(f.path)));
}
BENCHMARK(BM_OpenAndHandOver)->Unit(benchmark::kMillisecond)->Iterations(10);

// What the daemon does after each change before a client can map the
// changed store: the sealed copy of the whole image with its fresh checksum.
void BM_HandOverAfterChange(benchmark::State& state) {
  Fixture& f = fixture();
  kr::Ref<VXStoreRef> mapped = openMapped();
  OSStatus st;
  kr::Ref<VXStoreRef> copy = kr::Ref<VXStoreRef>::adopt(VXStoreCreateMutableCopy(mapped, &st));
  uint8_t record[560] = {};
  for (auto _ : state) {
    ++record[0];
    (void)VXStoreAllocUnitWithData(copy, f.bundles, sizeof record, record);
    int fd = _VXStoreCreateDWQRepresentation(copy, &st);
    if (fd < 0) state.SkipWithError("no descriptor");
    close(fd);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(std::filesystem::file_size(f.path)));
}
BENCHMARK(BM_HandOverAfterChange)->Unit(benchmark::kMillisecond)->Iterations(30);

// Unit look-up in a mapped store, in identifier order and at random.
void BM_UnitLookup(benchmark::State& state) {
  Fixture& f = fixture();
  kr::Ref<VXStoreRef> s = openMapped();
  std::vector<VXStoreUnitID> ids = f.units;
  if (state.range(0)) std::shuffle(ids.begin(), ids.end(), std::mt19937(1));
  size_t i = 0;
  for (auto _ : state) {
    uint32_t length;
    benchmark::DoNotOptimize(VXStoreGetUnit(s, f.bundles, ids[i], &length));
    if (++i == ids.size()) i = 0;
  }
}
BENCHMARK(BM_UnitLookup)->Arg(0)->Arg(1)->ArgName("random");

// The look-up benchmarks ask for `keys` different texts in a random order:
// 1,024 (a working set that stays in the caches, as the common types and
// schemes of a session do) or every one of them (each look-up then waits on
// main memory).
std::vector<int> randomKeys(int count, int of, unsigned seed) {
  std::vector<int> order;
  for (int i = 0; i < of; ++i) order.push_back(i);
  std::shuffle(order.begin(), order.end(), std::mt19937(seed));
  order.resize(std::min(count, of));
  return order;
}

// Case-insensitive string-binding look-up of texts in another case.
void BM_BindingLookupCaseInsensitive(benchmark::State& state) {
  Fixture& f = fixture();
  kr::Ref<VXStoreRef> s = openMapped();
  Queries queries;
  for (int k : randomKeys(int(state.range(0)), kBoundIdentifiers, 2)) {
    std::string q = f.strings[k];
    for (char& c : q) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    queries.add(q);
  }
  size_t i = 0;
  for (auto _ : state) {
    VXArrayID array = 0;
    benchmark::DoNotOptimize(VXStringBindingFindStringAndBindings(s, &f.identifiers, queries.at(i),
                                                                  queries.length(i), nullptr, &array));
    if (++i == queries.size()) i = 0;
  }
}
BENCHMARK(BM_BindingLookupCaseInsensitive)->Arg(1024)->Arg(kBoundIdentifiers)->ArgName("keys");

// Interning a string that exists (find and retain) in a mutable store.
void BM_InternExisting(benchmark::State& state) {
  Fixture& f = fixture();
  Queries queries;
  for (int k : randomKeys(int(state.range(0)), kStrings, 3)) queries.add(f.strings[k]);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(_VXCopyStringForCharacters(f.store, queries.at(i), queries.length(i)));
    if (++i == queries.size()) i = 0;
  }
}
BENCHMARK(BM_InternExisting)->Arg(1024)->Arg(kStrings)->ArgName("keys");

// Saving the whole store: temporary file, fsync, rename.
void BM_Save(benchmark::State& state) {
  Fixture& f = fixture();
  std::string target = f.path + ".save";
  for (auto _ : state)
    if (_VXStoreWriteToPath(f.store, target.c_str(), 0600, 0) != 0) state.SkipWithError("save failed");
  std::remove(target.c_str());
}
BENCHMARK(BM_Save)->Unit(benchmark::kMillisecond)->Iterations(5);

// The first change of a mutable copy of a mapped store: the copy is
// validated whole (structure, string texts and hashes, checksum) first.
void BM_FirstChangeOfMappedCopy(benchmark::State& state) {
  Fixture& f = fixture();
  uint8_t byte = 1;
  for (auto _ : state) {
    kr::Ref<VXStoreRef> mapped = openMapped();
    OSStatus st;
    kr::Ref<VXStoreRef> copy = kr::Ref<VXStoreRef>::adopt(VXStoreCreateMutableCopy(mapped, &st));
    if (_VXStoreWriteToUnit(copy, f.bundles, f.units[0], 0, 1, &byte) != 0) state.SkipWithError("write failed");
  }
}
BENCHMARK(BM_FirstChangeOfMappedCopy)->Unit(benchmark::kMillisecond)->Iterations(5);

long residentKB() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// What a client costs: open, make the database's copy, read 1,000 units.
// The resident growth is the pages touched; nothing is copied.
void BM_ClientMemory(benchmark::State& state) {
  Fixture& f = fixture();
  long grown = 0;
  for (auto _ : state) {
    long before = residentKB();
    kr::Ref<VXStoreRef> mapped = openMapped();
    OSStatus st;
    kr::Ref<VXStoreRef> copy = kr::Ref<VXStoreRef>::adopt(VXStoreCreateMutableCopy(mapped, &st));
    for (int i = 0; i < 1000; ++i) benchmark::DoNotOptimize(VXStoreGetUnit(copy, f.bundles, f.units[i * 20], nullptr));
    grown = residentKB() - before;
  }
  state.counters["residentGrowthKB"] = double(grown);
}
BENCHMARK(BM_ClientMemory)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
