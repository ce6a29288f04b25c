// Database-table benchmarks: the bundle unit's getters and field reads over
// a unit in a database's store and over a copy at an odd address, and the
// slice test; the bundle table's getter, and a typical application added
// and removed beside 200, 2,000 and 10,000 others; the container unit's getter and its staleness rule; the claim
// and service getters, binding-map activation, and building, reading and
// binding binding lists; picking a localized string's value among 40
// languages, and an alias compared with a node whose facts are cached; a
// renamed bundle found by its identity among 100 and 10,000 units.
// Each reports the allocations it made per iteration, which must be 0.
#include "AllocationCounting.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <stdlib.h>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>

#include "Quaybell/tables/QBBundleData.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/tables/QBBundleTable.h"
#include "Quaybell/tables/QBBundleLookup.h"
#include "Kelvane/KRDictionary.h"
#include "Quaybell/tables/QBAlias.h"
#include "filesystem/FSNode.h"
#include "tables/QBLocalizedString.h"
#include "Quaybell/tables/QBBindable.h"
#include "Quaybell/tables/QBBindingListData.h"
#include "Quaybell/tables/QBClaimData.h"
#include "VXStore/VXArray.h"
#include "VXStore/VXStringBinding.h"
#include "tables/QBService.h"
#include "Quaybell/tables/QBContainerData.h"
#include "Source/tables/BundleFixtures.h"
#include "Source/tables/ScratchDatabase.h"
#include "VXStore/VXStoreTable.h"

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

using benchalloc::measure;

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

// ---- Stored property lists and lazy lists ------------------------------------
// Compaction and restoration of a 4 KB Info dictionary, one key through a
// cold hint (made for the read) and a warm one (the key read before), and a
// lazy list made over a property-list unit.

#include "Kelvane/KRArray.h"
#include "Kelvane/KRPropertyList.h"
#include "tables/QBLazyPropertyList.h"
#include "tables/QBPlist.h"
#include "tables/QBPlistCommonStrings.h"
#include "tables/QBPlistHint.h"

#include <string>
#include <vector>

namespace {

// An Info dictionary of about 4 KB as stored: common keys with string values,
// a few arrays of common strings and one inner dictionary.
kr::Ref<KRDictionaryRef> makeInfoDictionary() {
  kr::Ref<KRMutableDictionaryRef> info =
      kr::adopt(KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  for (size_t i = 0; i < 80; ++i) {
    kr::Ref<KRStringRef> key = kr::makeString(kQBPlistCommonStrings[i * 3]);
    if (i % 10 == 9) {
      std::vector<kr::Ref<KRStringRef>> strings;
      std::vector<const void*> raw;
      for (size_t j = 0; j < 4; ++j) raw.push_back(strings.emplace_back(kr::makeString(kQBPlistCommonStrings[200 + j + i % 20])).get());
      kr::Ref<KRArrayRef> array = kr::adopt(KRArrayCreate(nullptr, raw.data(), KRIndex(raw.size()), &kKRTypeArrayCallBacks));
      KRDictionarySetValue(info.get(), key.get(), array.get());
    } else {
      kr::Ref<KRStringRef> value = kr::makeString("com.example.application.value." + std::to_string(i) + ".description");
      KRDictionarySetValue(info.get(), key.get(), value.get());
    }
  }
  return kr::adopt(KRDictionaryCreateCopy(nullptr, info.get()));
}

struct PlistFixture {
  tablestest::ScratchDatabase db;
  kr::Ref<KRDictionaryRef> info = makeInfoDictionary();
  kr::Ref<KRDataRef> stored = kr::adopt(_QBPlistCompact(info.get()));
  QBPlistID unit = _QBPlistAdd(db, info.get());
  kr::Ref<KRStringRef> key = kr::makeString(kQBPlistCommonStrings[30]);
};

PlistFixture& plistFixture() {
  static PlistFixture* f = new PlistFixture();
  return *f;
}

void BM_PlistCompactInfo(benchmark::State& state) {
  KRDictionaryRef info = plistFixture().info.get();
  state.counters["stored_bytes"] = double(KRDataGetLength(plistFixture().stored.get()));
  measure(state, [&] {
    kr::Ref<KRDataRef> stored = kr::adopt(_QBPlistCompact(info));
    benchmark::DoNotOptimize(stored.get());
  });
}
BENCHMARK(BM_PlistCompactInfo);

void BM_PlistRestoreInfo(benchmark::State& state) {
  KRDataRef stored = plistFixture().stored.get();
  measure(state, [&] {
    kr::Ref<KRDictionaryRef> info = kr::adopt(_QBPlistRestore(stored));
    benchmark::DoNotOptimize(info.get());
  });
}
BENCHMARK(BM_PlistRestoreInfo);

void BM_PlistOneKeyColdHint(benchmark::State& state) {
  KRDataRef stored = plistFixture().stored.get();
  KRStringRef key = plistFixture().key.get();
  measure(state, [&] {
    kr::Ref<_QBPlistHint> hint = kr::Ref<_QBPlistHint>::adopt(_QBPlistDataGetHint(stored));
    kr::Ref<KRTypeRef> value = kr::adopt(_QBPlistDataGetValueForKey(stored, key, hint.get()));
    benchmark::DoNotOptimize(value.get());
  });
}
BENCHMARK(BM_PlistOneKeyColdHint);

// Through a lazy list over the unit, as records read it: the list's lock, the
// hint's cache.
void BM_PlistOneKeyWarmHint(benchmark::State& state) {
  PlistFixture& f = plistFixture();
  kr::Ref<const _QBLazyPropertyList> list = _QBLazyPropertyList::lazyPropertyListWithDatabase(f.db, f.unit);
  benchmark::DoNotOptimize(list->objectForKey(f.key.get(), nullptr).get());
  measure(state, [&] {
    kr::Ref<const kr::Object> value = list->objectForKey(f.key.get(), RZClass::string());
    benchmark::DoNotOptimize(value.get());
  });
}
BENCHMARK(BM_PlistOneKeyWarmHint);

void BM_LazyListOverUnit(benchmark::State& state) {
  PlistFixture& f = plistFixture();
  measure(state, [&] {
    kr::Ref<const _QBLazyPropertyList> list = _QBLazyPropertyList::lazyPropertyListWithDatabase(f.db, f.unit);
    benchmark::DoNotOptimize(list.get());
  });
}
BENCHMARK(BM_LazyListOverUnit);

}  // namespace

// ---- Claims, binding maps, binding lists and services ---------------------------------------
//
// Targets: the claim and service getters ≤ 5 ns; activating and deactivating
// a bindable ≤ 1 µs + 20 ns per value listed under the string (the pair is
// measured, with the comparator and the generation stamp that binding lists
// use); appending to a list buffer ≤ 50 ns a tag; an entry by class ≤ 30 ns.
// None allocates.

namespace {

struct BindingFixture {
  tablestest::ScratchDatabase db;
  VXStoreUnitID claim = 0;
  VXStoreUnitID service = 0;
  VXStringID extensionClass = 0;
  std::vector<VXStringID> classes;  // six tag classes, ascending
  std::vector<VXStringID> tags;
  VXStoreUnitID list = 0;  // one entry per class, three tags each

  BindingFixture() {
    QBClaimData record{};
    (void)_QBClaimAdd(db, &record, &claim);
    service = Quaybell::Service::Add(db, 0x40, db.string("Delegate"), db.string("Port"), db.string("message:"),
                                     db.string("Menu"), 0, 0, 30, 0, 0, 0);
    extensionClass = db.string("public.filename-extension");
    for (int i = 0; i < 6; ++i) classes.push_back(db.string("class" + std::to_string(i)));
    std::sort(classes.begin(), classes.end());
    for (int i = 0; i < 64; ++i) tags.push_back(db.string("tag" + std::to_string(i)));
    QBBindingListBuffer buffer;
    _QBBindingListBufferInit(db, &buffer);
    for (size_t c = 0; c < classes.size(); ++c)
      for (size_t t = 0; t < 3; ++t) (void)_QBBindingListBufferAppend(db, &buffer, classes[c], tags[c * 3 + t]);
    (void)_QBBindingListCreate(db, &buffer, &list);
  }
  // A claim's bindable identifier.
  uint32_t newClaim() {
    QBClaimData record{};
    VXStoreUnitID unit = 0;
    (void)_QBClaimAdd(db, &record, &unit);
    return unit | 2;
  }
};

BindingFixture& bindings() {
  static BindingFixture* f = new BindingFixture();
  return *f;
}

void BM_ClaimGet(benchmark::State& state) {
  BindingFixture& f = bindings();
  measure(state, [&] { benchmark::DoNotOptimize(_QBClaimGet(f.db, f.claim)); });
}
BENCHMARK(BM_ClaimGet);

void BM_ClaimGetGeneration(benchmark::State& state) {
  BindingFixture& f = bindings();
  measure(state, [&] { benchmark::DoNotOptimize(_QBClaimGetGeneration(f.db, f.claim)); });
}
BENCHMARK(BM_ClaimGetGeneration);

void BM_ServiceGet(benchmark::State& state) {
  BindingFixture& f = bindings();
  measure(state, [&] { benchmark::DoNotOptimize(Quaybell::Service::Get(f.db, f.service)); });
}
BENCHMARK(BM_ServiceGet);

// Activates a new claim under a string that lists N claims already, then
// deactivates it: one pair per iteration.
void BM_BindableActivateDeactivate(benchmark::State& state) {
  BindingFixture& f = bindings();
  const VXStringID string = f.db.string("listed" + std::to_string(state.range(0)));
  const VXStringBindingStore* map = &f.db.schema().bindingMaps[kQBBindingMapExtension];
  while (_VXArrayGetCount(f.db.store(), _VXStringBindingGetBindings(f.db.store(), map, string)) < state.range(0))
    (void)_QBBindableActivate(f.db, f.newClaim(), kQBBindingMapExtension, string, nullptr, 0);
  const uint32_t value = f.newClaim();
  measure(state, [&] {
    benchmark::DoNotOptimize(_QBBindableActivate(f.db, value, kQBBindingMapExtension, string,
                                                 _QBBindableComparePriority, kQBBindableStampGeneration));
    benchmark::DoNotOptimize(
        _QBBindableDeactivate(f.db, value, kQBBindingMapExtension, string, kQBBindableStampGeneration));
  });
}
BENCHMARK(BM_BindableActivateDeactivate)->ArgName("listed")->Arg(1)->Arg(8)->Arg(64)->Arg(512);

// 16 tags in two classes into an empty buffer per iteration (the buffer is
// emptied without releasing, so every append retains).
void BM_BindingListBufferAppend16(benchmark::State& state) {
  BindingFixture& f = bindings();
  QBBindingListBuffer buffer;
  measure(state, [&] {
    _QBBindingListBufferInit(f.db, &buffer);
    for (size_t i = 0; i < 16; ++i)
      benchmark::DoNotOptimize(_QBBindingListBufferAppend(f.db, &buffer, f.classes[i & 1], f.tags[i]));
  });
  state.SetItemsProcessed(int64_t(state.iterations()) * 16);
}
BENCHMARK(BM_BindingListBufferAppend16);

// The fourth of six entries.
void BM_BindingListGetEntryWithClass(benchmark::State& state) {
  BindingFixture& f = bindings();
  measure(state, [&] { benchmark::DoNotOptimize(_QBBindingListGetEntryWithClass(f.db, f.list, f.classes[3])); });
}
BENCHMARK(BM_BindingListGetEntryWithClass);

// A claim's list of three extensions and one scheme bound and unbound.
void BM_BindingListActivateDeactivate(benchmark::State& state) {
  BindingFixture& f = bindings();
  QBBindingListBuffer buffer;
  _QBBindingListBufferInit(f.db, &buffer);
  const VXStringID scheme = f.db.string("public.url-scheme");
  for (const char* ext : {"txt", "text", "md"})
    (void)_QBBindingListBufferAppend(f.db, &buffer, f.extensionClass, f.db.string(ext));
  (void)_QBBindingListBufferAppend(f.db, &buffer, scheme, f.db.string("x-edit"));
  VXStoreUnitID list = 0;
  (void)_QBBindingListCreate(f.db, &buffer, &list);
  const uint32_t claim = f.newClaim();
  measure(state, [&] {
    benchmark::DoNotOptimize(_QBBindingListActivate(f.db, list, claim));
    benchmark::DoNotOptimize(_QBBindingListDeactivate(f.db, list, claim));
  });
}
BENCHMARK(BM_BindingListActivateDeactivate);

}  // namespace

// ---- Localized strings and aliases -------------------------------------------------------

namespace {

// ---- The bundle table ------------------------------------------------------------------

// A store holding count applications, each with the claims, service,
// strings, lists, localized names, property lists and aliases registration
// gives it, and tags of its own.
struct Applications {
  tablestest::ScratchDatabase db;
  tablestest::BundleFactory make{db};
  QBBundleID first = 0;
  explicit Applications(int count) {
    for (int i = 0; i < count; ++i) {
      tablestest::BundleSpec spec;
      spec.identifier = "com.example.app" + std::to_string(i);
      spec.path = "/Applications/App " + std::to_string(i) + ".app";
      spec.name = "App " + std::to_string(i);
      // Tags of its own: a tag that thousands of applications share makes
      // every binding of it walk their list, which is the binding map's
      // cost, not the table's.
      spec.alternateNames = {spec.name + " Pro"};
      spec.extensions = {"ext" + std::to_string(i), "doc" + std::to_string(i)};
      spec.schemes = {"scheme" + std::to_string(i)};
      const QBBundleID unit = make.add(spec);
      if (!unit) std::abort();
      if (!first) first = unit;
    }
  }
};

Applications& applications(int count) {
  static std::map<int, Applications*> stores;
  Applications*& a = stores[count];
  if (!a) a = new Applications(count);
  return *a;
}

void BM_BundleGet(benchmark::State& state) {
  Applications& a = applications(200);
  measure(state, [&] { benchmark::DoNotOptimize(_QBBundleGet(a.db, a.first)); });
}
BENCHMARK(BM_BundleGet);

// One more application, made as registration makes it (every string,
// array, alias, property list, localized string, claim, service and
// binding) and removed with everything it owns.
void BM_BundleAddAndRemoveTypicalApplication(benchmark::State& state) {
  Applications& a = applications(int(state.range(0)));
  tablestest::BundleSpec spec;
  spec.identifier = "com.example.Typical";
  spec.path = "/Applications/Typical.app";
  spec.name = "Typical";
  for (auto _ : state) {
    const QBBundleID unit = a.make.add(spec);
    if (!unit || _QBBundleRemove(a.db, unit, false) != 0) std::abort();
  }
}
BENCHMARK(BM_BundleAddAndRemoveTypicalApplication)->ArgName("bundles")->Arg(200)->Arg(2000)->Arg(10000)
    ->Unit(benchmark::kMicrosecond);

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


// A bundle whose folder was renamed since it was registered (the name finds
// nothing), found among n other units by the index of units by identity.
struct RenamedAmongMany {
  std::string folder;
  tablestest::ScratchDatabase db;
  kr::Ref<FSNode> node;
  QBBundleID unit = 0;
  explicit RenamedAmongMany(int n) {
    std::string pattern = "/var/tmp/qbbench.XXXXXX";
    if (!mkdtemp(pattern.data())) std::abort();
    folder = pattern;
    std::filesystem::create_directories(folder + "/Viewer.app");
    node = FSNode::nodeWithFileSystemRepresentation((folder + "/Viewer.app").c_str(), 0, nullptr);
    uint64_t volume = 0;
    if (!node || !node->getVolumeIdentifier(&volume, nullptr)) std::abort();
    QBContainerData container{};
    container.flags = kQBContainerFlagLocal | kQBContainerFlagRoot;
    container.state = kQBContainerStateMounted;
    container.lastChecked = 700000000;
    tablestest::BundleFactory make(db);
    container.pathAlias = make.alias("/");
    QBContainerID containerUnit = 0;
    if (_QBContainerAdd(db, &containerUnit, container) != 0) std::abort();
    _QBContainerSetMounted(db, containerUnit, volume);
    for (int i = 0; i < n; ++i) {
      tablestest::BundleSpec spec;
      spec.path = folder + "/Other" + std::to_string(i) + ".app";
      spec.container = containerUnit;
      if (!make.add(spec)) std::abort();
    }
    QBBundleData data{};
    data.base.bookmark = _QBAliasAddNode(db, node.get(), nullptr);
    data.base.container = containerUnit;
    if (!data.base.bookmark || _QBBundleAdd(db, data, &unit) != 0) std::abort();
    std::filesystem::rename(folder + "/Viewer.app", folder + "/Renamed.app");
    node = FSNode::nodeWithFileSystemRepresentation((folder + "/Renamed.app").c_str(), 0, nullptr);
    QBContext context{kr::Ref<_QBDatabase>(db.get())};
    QBBundleID found = 0;
    if (!node || _QBBundleFindWithNode(&context, node.get(), &found, nullptr) != 0 || found != unit) std::abort();
  }
  ~RenamedAmongMany() {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }
};

void BM_BundleFindWithNodeNotFoundByName(benchmark::State& state) {
  static std::map<int64_t, RenamedAmongMany*> worlds;
  RenamedAmongMany*& w = worlds[state.range(0)];
  if (!w) w = new RenamedAmongMany(int(state.range(0)));
  QBContext context{kr::Ref<_QBDatabase>(w->db.get())};
  measure(state, [&] {
    QBBundleID found = 0;
    benchmark::DoNotOptimize(_QBBundleFindWithNode(&context, w->node.get(), &found, nullptr));
  });
}
BENCHMARK(BM_BundleFindWithNodeNotFoundByName)->ArgName("units")->Arg(100)->Arg(10000);

}  // namespace
