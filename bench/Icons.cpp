// Icon bindings: retain and release by handle, interning a binding equal to
// a registered one, the cached flattened form and reading a flattened file
// binding.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "AllocationCounting.h"
#include "Quaybell/icons/Binding.h"
#include "Quaybell/icons/BindingManager.h"
#include "Quaybell/icons/IconRefs.h"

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
    ReleaseIconRef(ref);
  }
  ReleaseIconRef(held);
}
BENCHMARK(BM_GetIconRefFromURLOnCachedFacts);

}  // namespace
