// Alias matching without file access: bookmark against bookmark and against a
// path, over bookmarks of real items made as the registration code makes them.
#include "Quaybell/filesystem/QBAliasMatching.h"

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "Kelvane/KRString.h"
#include "Kelvane/KRURL.h"
#include "filesystem/FSNodeBookmark.h"

namespace {

// Times the matching calls that take alias data alone, with all file access done beforehand. The
// first benchmark to call items() creates a scratch folder with an application and a plain file
// and makes their bookmarks; later ones share that object, which removes the folder at exit.
// Strings and data a benchmark needs are built before its loop, so the loop holds little more than
// the match itself.
struct Items {
  std::string folder;
  kr::Ref<KRDataRef> app, sameApp, other;
  Items() {
    // mkdtemp writes the generated name over the X's, so the pattern has to be a writable string.
    std::string pattern = "/var/tmp/qbbench.XXXXXX";
    if (!mkdtemp(pattern.data())) std::abort();
    folder = pattern;
    std::filesystem::create_directories(folder + "/Applications/Tool.app/Contents");
    std::ofstream(folder + "/Applications/Other") << "x";
    app = bookmark(folder + "/Applications/Tool.app");
    // A second bookmark of the same item, so that the match compares two separately made data
    // objects, not one with itself.
    sameApp = bookmark(folder + "/Applications/Tool.app");
    other = bookmark(folder + "/Applications/Other");
  }
  ~Items() {
    // With an error code remove_all reports failure without throwing, which in a destructor would
    // end the program.
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }
  static kr::Ref<KRDataRef> bookmark(const std::string& path) {
    kr::Ref<KRURLRef> url = kr::adopt(
        KRURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const uint8_t*>(path.data()), KRIndex(path.size()), false));
    kr::Ref<KRDataRef> data = kr::adopt(KRURLCreateBookmarkData(
        nullptr, url, 0x20000000, FSNodeBookmarks::bookmarkDataPropertiesToInclude(), nullptr, nullptr));
    if (!data) std::abort();
    return data;
  }
};

Items& items() {
  static Items i;
  return i;
}

void BM_AliasMatchesAlias_Same(benchmark::State& state) {
  Items& i = items();
  for (auto _ : state) benchmark::DoNotOptimize(_QBAliasMatchesAlias_NoIO(i.app, i.sameApp));
}
BENCHMARK(BM_AliasMatchesAlias_Same);

void BM_AliasMatchesAlias_Different(benchmark::State& state) {
  Items& i = items();
  for (auto _ : state) benchmark::DoNotOptimize(_QBAliasMatchesAlias_NoIO(i.app, i.other));
}
BENCHMARK(BM_AliasMatchesAlias_Different);

void BM_AliasDataMatchesPath_Equal(benchmark::State& state) {
  Items& i = items();
  // The trailing slash is deliberate input: the bookmark was made from the path without one.
  kr::Ref<KRStringRef> path = kr::makeString(i.folder + "/Applications/Tool.app/");
  for (auto _ : state) benchmark::DoNotOptimize(_QBAliasDataMatchesPath_NoIO(i.app, path, kQBAliasPathMatchEqual));
}
BENCHMARK(BM_AliasDataMatchesPath_Equal);

void BM_AliasDataMatchesPath_AliasBelowPath(benchmark::State& state) {
  Items& i = items();
  kr::Ref<KRStringRef> path = kr::makeString(i.folder + "/Applications");
  for (auto _ : state)
    benchmark::DoNotOptimize(_QBAliasDataMatchesPath_NoIO(i.app, path, kQBAliasPathMatchAliasAtOrBelowPath));
}
BENCHMARK(BM_AliasDataMatchesPath_AliasBelowPath);

void BM_AliasDataMatchesPath_PathForm(benchmark::State& state) {
  Items& i = items();
  std::string p = i.folder + "/Applications/Tool.app";
  // The alias here is the bare bytes of a path, not a bookmark, and the path asked about lies one
  // level below it.
  kr::Ref<KRDataRef> alias = kr::adopt(KRDataCreate(nullptr, reinterpret_cast<const uint8_t*>(p.data()), KRIndex(p.size())));
  kr::Ref<KRStringRef> path = kr::makeString(p + "/Contents");
  for (auto _ : state)
    benchmark::DoNotOptimize(_QBAliasDataMatchesPath_NoIO(alias, path, kQBAliasPathMatchPathAtOrBelowAlias));
}
BENCHMARK(BM_AliasDataMatchesPath_PathForm);

}  // namespace
