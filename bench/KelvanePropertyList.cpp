// Property-list parsing: a typical Info dictionary (about 4.6 KB as XML,
// 2.3 KB as binary) read whole in each form, and the lazy top-level reads of
// the binary form.
#include "Kelvane/KRPropertyList.h"
#include "Kelvane/Kelvane.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace {

// Times whole and partial parsing of one Info dictionary in its stored forms. Each benchmark loads
// its bytes through fixture(), which hands over a data object the caller must release, and does so
// before the loop so that file reading is not timed. A failed load or parse aborts the program, so
// no figure comes from failed work.
KRDataRef fixture(const char* name) {
  std::string path = __FILE__;
  // Replaces the file name in __FILE__, so bench/KelvanePropertyList.cpp leads to
  // bench/../tests/fixtures/plist/Info.plist. A relative __FILE__ resolves against the working
  // directory.
  path = path.substr(0, path.rfind('/')) + "/../tests/fixtures/plist/" + name;
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A file that cannot be opened also ends up here, as it yields no bytes.
  if (bytes.empty()) std::abort();
  return KRDataCreate(nullptr, reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<KRIndex>(bytes.size()));
}

void parseWhole(benchmark::State& state, const char* name) {
  KRDataRef data = fixture(name);
  for (auto _ : state) {
    KRPropertyListRef plist = KRPropertyListCreateWithData(nullptr, data, kKRPropertyListImmutable, nullptr, nullptr);
    if (!plist) std::abort();
    KRRelease(plist);
  }
  // The rate depends on the input's size: at equal time per parse, 4.6 KB of XML shows twice the
  // rate of 2.3 KB of binary. Compare the forms by time.
  state.SetBytesProcessed(state.iterations() * KRDataGetLength(data));
  KRRelease(data);
}

void BM_ParseInfoXML(benchmark::State& state) { parseWhole(state, "Info.plist"); }
void BM_ParseInfoBinary(benchmark::State& state) { parseWhole(state, "Info.bplist"); }

void BM_TopLevelKeysBinary(benchmark::State& state) {
  KRDataRef data = fixture("Info.bplist");
  for (auto _ : state) {
    KRSetRef keys = _KRPropertyListCopyTopLevelKeys(nullptr, data, 0, nullptr, nullptr);
    if (!keys) std::abort();
    KRRelease(keys);
  }
  KRRelease(data);
}

// Two keys, as a record asking for a bundle's identifier and document types.
void BM_FilteredBinary(benchmark::State& state) {
  KRDataRef data = fixture("Info.bplist");
  const void* names[] = {KRSTR("KRBundleIdentifier"), KRSTR("KRBundleDocumentTypes")};
  // Built once outside the loop, so only the filtered read is timed.
  KRSetRef keys = KRSetCreate(nullptr, names, 2, &kKRTypeSetCallBacks);
  for (auto _ : state) {
    KRPropertyListRef plist = nullptr;
    if (!_KRPropertyListCreateFiltered(nullptr, data, 0, keys, &plist, nullptr)) std::abort();
    KRRelease(plist);
  }
  KRRelease(keys);
  KRRelease(data);
}

}  // namespace

BENCHMARK(BM_ParseInfoXML);
BENCHMARK(BM_ParseInfoBinary);
BENCHMARK(BM_TopLevelKeysBinary);
BENCHMARK(BM_FilteredBinary);
