// Hot paths of the Kelvane file layer: a resource value answered from the
// URL's cache (should take tens of nanoseconds), the same value fetched with
// a fresh stat, a cache-only read of a value derived from cached facts, and
// comparing two bookmarks without file access, and resolving a path's links
// with and without a RealPathScope (one bundle registration's pattern: the
// same bundle's paths asked again and again).
#include "Kelvane/KRArray.h"
#include "Kelvane/KRBookmark.h"
#include "Kelvane/KRData.h"
#include "Kelvane/KRSafePath.h"
#include "Kelvane/KRString.h"
#include "Kelvane/KRURL.h"
#include "Kelvane/KRURLResources.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

namespace {

// Times reads of a URL's resource values and a comparison of bookmarks, against one real file in a
// temporary folder. The benchmarks share a single Fixture, built by the first call of fixture()
// and destroyed at normal exit, so whatever one of them leaves cached on the URL is there for the
// next. Setup stays outside the timed loops, and each value copied is released within its
// iteration.
struct Fixture {
  std::string dir, file;
  kr::Ref<KRURLRef> url;
  Fixture() {
    std::string pattern = "/var/tmp/qbbench.XXXXXX";
    // mkdtemp writes the real name over the six X's, so the pattern must be a writable string and
    // holds the folder's path only afterwards.
    if (!mkdtemp(pattern.data())) std::abort();
    dir = pattern;
    file = dir + "/Item.txt";
    std::ofstream(file) << "contents";
    url = kr::adopt(KRURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const uint8_t*>(file.data()),
                                                            KRIndex(file.size()), FALSE));
  }
  ~Fixture() {
    // The file goes first because rmdir removes only an empty folder.
    unlink(file.c_str());
    rmdir(dir.c_str());
  }
};

Fixture& fixture() {
  // Initialisation of a local static is thread-safe, so the four-thread benchmark still gets one
  // folder if its threads arrive here together.
  static Fixture f;
  return f;
}

void BM_CachedResourceValue(benchmark::State& state) {
  KRURLRef url = fixture().url;
  KRTypeRef v = nullptr;
  // An untimed read, so that the loop's first iteration already finds the size cached.
  KRURLCopyResourcePropertyForKey(url, kKRURLFileSizeKey, &v, nullptr);
  KRRelease(v);
  for (auto _ : state) {
    KRURLCopyResourcePropertyForKey(url, kKRURLFileSizeKey, &v, nullptr);
    benchmark::DoNotOptimize(v);
    KRRelease(v);
  }
}
BENCHMARK(BM_CachedResourceValue);

void BM_CachedResourceValueManyThreads(benchmark::State& state) {
  KRURLRef url = fixture().url;
  KRTypeRef v = nullptr;
  for (auto _ : state) {
    KRURLCopyResourcePropertyForKey(url, kKRURLIsDirectoryKey, &v, nullptr);
    benchmark::DoNotOptimize(v);
    KRRelease(v);
  }
}
BENCHMARK(BM_CachedResourceValueManyThreads)->Threads(4);

void BM_FreshStatBackedValue(benchmark::State& state) {
  KRURLRef url = fixture().url;
  KRTypeRef v = nullptr;
  for (auto _ : state) {
    // Without this clear only the first copy could need the file system. The clear itself is timed
    // too.
    KRURLClearResourcePropertyCacheForKey(url, kKRURLFileSizeKey);
    KRURLCopyResourcePropertyForKey(url, kKRURLFileSizeKey, &v, nullptr);
    benchmark::DoNotOptimize(v);
    KRRelease(v);
  }
}
BENCHMARK(BM_FreshStatBackedValue);

void BM_ValueFromCachedFactsOnly(benchmark::State& state) {
  KRURLRef url = fixture().url;
  KRTypeRef v = nullptr;
  // Caches facts through a different key from the one the loop asks for, so the loop's answer has
  // to be derived.
  KRURLCopyResourcePropertyForKey(url, kKRURLIsDirectoryKey, &v, nullptr);
  KRRelease(v);
  for (auto _ : state) {
    _KRURLCopyResourcePropertyForKeyFromCache(url, kKRURLIsRegularFileKey, &v);
    benchmark::DoNotOptimize(v);
    KRRelease(v);
  }
}
BENCHMARK(BM_ValueFromCachedFactsOnly);

void BM_BookmarkCompare(benchmark::State& state) {
  // The bookmarks are created separately, so the loop compares two data objects rather than one
  // with itself.
  kr::Ref<KRDataRef> a = kr::adopt(KRURLCreateBookmarkData(nullptr, fixture().url, 0, nullptr, nullptr, nullptr));
  kr::Ref<KRDataRef> b = kr::adopt(KRURLCreateBookmarkData(nullptr, fixture().url, 0, nullptr, nullptr, nullptr));
  for (auto _ : state) benchmark::DoNotOptimize(_KRURLBookmarkDataCompare(a, b));
}
BENCHMARK(BM_BookmarkCompare);

// The real path of the fixture's file, asked as a bundle registration asks
// the paths of its bundle: each iteration is one registration's scope (with
// range 1) asking the same path eight times, or eight plain resolutions.
void BM_RealPathEightTimes(benchmark::State& state) {
  const std::string& file = fixture().file;
  for (auto _ : state) {
    std::optional<kr::paths::RealPathScope> scope;
    if (state.range(0)) scope.emplace();
    for (int i = 0; i < 8; ++i) benchmark::DoNotOptimize(kr::paths::realPath(file));
  }
}
BENCHMARK(BM_RealPathEightTimes)->Arg(0)->Arg(1);

}  // namespace
