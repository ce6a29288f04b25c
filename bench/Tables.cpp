// Database-table benchmarks: the bundle unit's getters and field reads over
// a unit in a database's store and over a copy at an odd address, and the
// slice test; picking a localized string's value among 40 languages, and an
// alias compared with a node whose facts are cached.
// Each reports the allocations it made per iteration, which must be 0.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "Kelvane/KRArray.h"
#include "Kelvane/KRDictionary.h"
#include "Quaybell/tables/QBAlias.h"
#include "Quaybell/tables/QBBundleData.h"
#include "Source/tables/ScratchDatabase.h"
#include "VXStore/VXStoreTable.h"
#include "filesystem/FSNode.h"
#include "tables/QBLocalizedString.h"

#include <stdlib.h>

#include <filesystem>
#include <string>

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

}  // namespace

// ---- Localized strings and aliases -------------------------------------------------------

namespace {

// A display name in 40 languages, and a user who reads the 37th of them with
// a fallback: the walk ranks every stored localization.
struct Localizations {
  tablestest::ScratchDatabase db;
  Quaybell::LocalizedString unit{0, 0, 0};
  kr::Ref<KRArrayRef> preferred;
  Localizations() {
    static const char* const kLanguages[40] = {
        "en", "fr", "de", "ja", "es", "it", "nl", "sv", "da", "fi", "nb", "pt", "pt-PT", "ru",
        "pl", "tr", "zh-Hans", "zh-Hant", "ko", "ar", "cs", "el", "he", "hu", "id", "ms", "ro", "sk",
        "th", "uk", "vi", "ca", "hr", "hi", "en-GB", "en-AU", "es-419", "fr-CA", "de-CH", "Base"};
    kr::Ref<KRMutableDictionaryRef> names = kr::adopt(
        KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
    for (const char* language : kLanguages) {
      kr::Ref<KRStringRef> key = kr::makeString(language);
      kr::Ref<KRStringRef> value = kr::makeString(std::string("Preview (") + language + ")");
      KRDictionarySetValue(names.get(), key.get(), value.get());
    }
    const _QBLocalizedStringID id = Quaybell::LocalizedString::Add(db, names.get(), KRSTR("Preview"));
    if (!id) std::abort();
    unit = *Quaybell::LocalizedString::Get(db, id);
    kr::Ref<KRStringRef> first = kr::makeString("es-MX"), second = kr::makeString("en");
    const void* list[] = {first.get(), second.get()};
    preferred = kr::adopt(KRArrayCreate(nullptr, list, 2, &kKRTypeArrayCallBacks));
  }
};

void BM_LocalizeUnsafely_40Languages(benchmark::State& state) {
  static Localizations* l = new Localizations();
  measure(state, [&] { benchmark::DoNotOptimize(l->unit.localizeUnsafely(l->db, l->preferred.get(), false)); });
}
BENCHMARK(BM_LocalizeUnsafely_40Languages);

// An application's alias against its node, whose facts the node has cached.
struct AliasOfNode {
  std::string folder;
  tablestest::ScratchDatabase db;
  QBAliasID unit = 0;
  kr::Ref<FSNode> node;
  AliasOfNode() {
    std::string pattern = "/var/tmp/qbbench.XXXXXX";
    if (!mkdtemp(pattern.data())) std::abort();
    folder = pattern;
    const std::string app = folder + "/Tool.app";
    std::filesystem::create_directories(app + "/Contents");
    node = FSNode::nodeWithFileSystemRepresentation(app.c_str(), 0, nullptr);
    unit = node ? _QBAliasAddNode(db, node.get(), nullptr) : 0;
    if (!unit || !_QBAliasCompareToNode(db, unit, 0, 0, node.get())) std::abort();
  }
  ~AliasOfNode() {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }
};

void BM_AliasCompareToCachedNode(benchmark::State& state) {
  static AliasOfNode a;
  uint64_t volume = 0;
  if (state.range(0) && !a.node->getVolumeIdentifier(&volume, nullptr)) std::abort();
  measure(state, [&] { benchmark::DoNotOptimize(_QBAliasCompareToNode(a.db, a.unit, volume, 0, a.node.get())); });
}
BENCHMARK(BM_AliasCompareToCachedNode)->ArgName("volume_given")->Arg(0)->Arg(1);

}  // namespace
