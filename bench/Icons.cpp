// Icon bindings: retain and release by handle, interning a binding equal to
// a registered one, the cached flattened form and reading a flattened file
// binding. Icon resources: the cached handle of a binding object, sidebar
// variant types, and the first icon resource of a document in stores of
// 200, 2,000 and 10,000 applications.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <string>
#include <stdlib.h>
#include <sys/time.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "AllocationCounting.h"
#include "Quaybell/icons/Binding.h"
#include "Quaybell/icons/BindingManager.h"
#include "Quaybell/icons/IconRefs.h"
#include "Quaybell/icons/IconResource.h"
#include "Quaybell/icons/QBBindingRef.h"
#include "Quaybell/icons/SidebarVariant.h"
#include "Quaybell/tables/QBClaimData.h"
#include "Source/database/LocalDatabaseScope.h"
#include "Source/tables/BundleFixtures.h"
#include "Source/types/TypeTestSupport.h"
#include "icons/QBConcreteBinding.h"

using benchalloc::measure;
using namespace Quaybell::Icons;

namespace {

kr::Ref<KRStringRef> S(const char* text) { return kr::adopt(KRStringCreateWithCString(nullptr, text, kKRStringEncodingUTF8)); }

struct Registered {
  kr::Ref<KRStringRef> ext = S("txt");
  Binding* binding = BindingManager::FindOrRegister(new FileInfoBinding(ext, 0x54455854, 0), true);
  ~Registered() { BindingManager::Release(binding, true); }
};

// Retain and release by handle: a slot index, a handle comparison and the
// count, under the lock (target ≤ 40 ns, no allocation).
void BM_RetainAndReleaseByHandle(benchmark::State& state) {
  static Registered registered;
  const uint64_t handle = registered.binding->iconRef();
  measure(state, [&] {
    Binding* b = BindingManager::FindAndRetain(handle);
    benchmark::DoNotOptimize(b);
    BindingManager::FindAndRelease(handle);
  });
}
BENCHMARK(BM_RetainAndReleaseByHandle)->Threads(1)->Threads(15);

// A candidate equal to a registered binding: built, found in the set,
// deleted (target ≤ 150 ns; the candidate itself is the one allocation).
void BM_InternEqualBinding(benchmark::State& state) {
  static Registered registered;
  measure(state, [&] {
    Binding* b = BindingManager::FindOrRegister(new FileInfoBinding(registered.ext, 0x54455854, 0), false);
    benchmark::DoNotOptimize(b);
    BindingManager::Release(b, false);
  });
}
BENCHMARK(BM_InternEqualBinding);

// The flattened form once made (target ≤ 20 ns, no allocation).
void BM_CachedFlattenedData(benchmark::State& state) {
  static Registered registered;
  (void)registered.binding->getDataRepresentation(0);
  measure(state, [&] { benchmark::DoNotOptimize(registered.binding->getDataRepresentation(0)); });
}
BENCHMARK(BM_CachedFlattenedData);

// Reading a flattened file binding that is registered already (target ≤ 400 ns).
void BM_DecodeFileBinding(benchmark::State& state) {
  static Registered registered;
  KRDataRef data = registered.binding->getDataRepresentation(0);
  measure(state, [&] {
    Binding* b = BindingManager::CreateWithData(data, false);
    benchmark::DoNotOptimize(b);
    BindingManager::Release(b, false);
  });
}
BENCHMARK(BM_DecodeFileBinding);

// The exported functions over a handle: acquire and release (target ≤ 40 ns
// like the manager's, no allocation), and the owners count.
void BM_AcquireAndReleaseIconRef(benchmark::State& state) {
  static Registered registered;
  const IconRef ref = static_cast<IconRef>(registered.binding->iconRef());
  measure(state, [&] {
    benchmark::DoNotOptimize(AcquireIconRef(ref));
    benchmark::DoNotOptimize(ReleaseIconRef(ref));
  });
}
BENCHMARK(BM_AcquireAndReleaseIconRef)->Threads(1)->Threads(15);

void BM_GetIconRefOwners(benchmark::State& state) {
  static Registered registered;
  const IconRef ref = static_cast<IconRef>(registered.binding->iconRef());
  uint16_t owners = 0;
  measure(state, [&] {
    benchmark::DoNotOptimize(GetIconRefOwners(ref, &owners));
    benchmark::DoNotOptimize(owners);
  });
}
BENCHMARK(BM_GetIconRefOwners);

// An icon reference for a document whose resource values the URL has cached
// already: the blueprint, interning the equal binding, the handle and its
// release (target ≤ 2 µs).
void BM_GetIconRefFromURLOnCachedFacts(benchmark::State& state) {
  static const std::string path = [] {
    char folder[] = "/tmp/qb-bench-icons-XXXXXX";
    std::string made = mkdtemp(folder) ? std::string(folder) + "/Report.txt" : std::string();
    if (FILE* f = made.empty() ? nullptr : std::fopen(made.c_str(), "w")) std::fclose(f);
    return made;
  }();
  kr::Ref<KRURLRef> url = kr::adopt(KRURLCreateFromFileSystemRepresentation(
      nullptr, reinterpret_cast<const uint8_t*>(path.data()), static_cast<KRIndex>(path.size()), false));
  IconRef held = 0;
  if (_GetIconRefFromURL(url, 0, &held) != 0) {
    state.SkipWithError("no icon reference for the document");
    return;
  }
  for (auto _ : state) {
    IconRef ref = 0;
    benchmark::DoNotOptimize(_GetIconRefFromURL(url, 0, &ref));
    (void)ReleaseIconRef(ref);  // the measured loop keeps the count balanced; its status is not measured
  }
  (void)ReleaseIconRef(held);  // the measured loop keeps the count balanced; its status is not measured
}
BENCHMARK(BM_GetIconRefFromURLOnCachedFacts);
// The cached icon reference of a binding object: the object behind the
// handle and its handle under the process-wide lock (no allocation).
void BM_CachedIconRefOfBindingObject(benchmark::State& state) {
  static QBBindingRef object = _QBBindingCreateWithJWX(nullptr, KRSTR("public.plain-text"));
  (void)_QBBindingGetIconRef(object);
  measure(state, [&] { benchmark::DoNotOptimize(_QBBindingGetIconRef(object)); });
}
BENCHMARK(BM_CachedIconRefOfBindingObject);

// A sidebar type from the code table (no allocation).
void BM_SidebarVariantTypeOfCode(benchmark::State& state) {
  measure(state, [&] { benchmark::DoNotOptimize(GetSidebarVariantType(0x6864736B /* 'hdsk' */, nullptr, nullptr, 2)); });
}
BENCHMARK(BM_SidebarVariantTypeOfCode);

// A store of count applications in a temporary folder, each claiming an
// extension of its own with an icon file, the built-in types declared; made
// the database this process's contexts open.
class DocumentStore {
 public:
  explicit DocumentStore(int count) : db_(typestest::defaultSessionKey()), factory_(db_) {
    char pattern[] = "/tmp/qb-bench-icons-XXXXXX";
    root_ = mkdtemp(pattern);
    (void)db_.loadPellmark();
    const QBContainerID container = factory_.mountedRootContainer();
    for (int i = 0; i < count; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "App%05d", i);
      tablestest::BundleSpec spec;
      spec.identifier = std::string("com.example.") + name;
      spec.path = root_ + "/" + name + ".app";
      spec.name = name;
      spec.extensions = {};
      spec.schemes = {};
      spec.withService = false;
      spec.withStrings = false;
      spec.container = container;
      std::filesystem::create_directories(spec.path + "/Contents/Resources");
      const struct timeval stored[2] = {{699999000 + 978307200, 0}, {699999000 + 978307200, 0}};
      utimes(spec.path.c_str(), stored);
      const QBBundleID app = factory_.add(spec);
      QBClaimData record{};
      record.flags = kQBClaimFlagDocumentType;
      record.rank = kQBHandlerRankDefault;
      record.roles = kQBRolesViewer;
      record.bundle = app;
      record.iconFiles = db_.string(std::string(name) + ".icns");
      char extension[32];
      std::snprintf(extension, sizeof extension, "ext%05d", i);
      record.bindingList = factory_.bindingList(kQBBindingMapExtension, {extension});
      VXStoreUnitID unit = 0;
      if (_QBClaimAdd(db_, &record, &unit) == 0)
        (void)_QBBindingListActivate(db_, record.bindingList, QBClaimData::bindableIdentifier(unit));
    }
    local_ = std::make_unique<dbtest::LocalDatabaseScope>(db_);
  }
  ~DocumentStore() {
    local_.reset();
    std::filesystem::remove_all(root_);
  }

 private:
  typestest::TypeDatabase db_;
  tablestest::BundleFactory factory_;
  std::string root_;
  std::unique_ptr<dbtest::LocalDatabaseScope> local_;
};

// The first icon resource of a document: the claim-level binding of its
// extension and the claim's icon in its bundle, taken by the consumer
// (target ≤ 3 µs, flat in the number of applications).
void BM_FirstIconResourceOfDocument(benchmark::State& state) {
  static std::map<int64_t, std::unique_ptr<DocumentStore>> stores;
  const int count = int(state.range(0));
  stores.clear();  // one store is the process's database at a time
  stores[count] = std::make_unique<DocumentStore>(count);
  char extension[32];
  std::snprintf(extension, sizeof extension, "ext%05d", count / 2);
  kr::Ref<KRStringRef> ext = S(extension);
  Binding* document = BindingManager::FindOrRegister(new FileInfoBinding(ext, 0, 0), false);
  bool found = false;
  auto take = [&](const IconResource& resource, bool* stop) {
    found = !resource.empty();
    *stop = true;
    return true;
  };
  measure(state, [&] {
    IconResourceOptions options;
    document->enumerateIconResources(options, IconResourceBlock(take));
  });
  if (!found) state.SkipWithError("the document's claim gave no icon resource");
  BindingManager::Release(document, false);
  stores.clear();
}
BENCHMARK(BM_FirstIconResourceOfDocument)->Arg(200)->Arg(2000)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace
