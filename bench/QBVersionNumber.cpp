// Version numbers: parsing Info-dictionary texts, comparing, hashing, packing.
#include "Quaybell/base/QBVersionNumber.h"

#include <benchmark/benchmark.h>

#include "Kelvane/KRString.h"

namespace {

// Times parsing of version texts from C strings and string objects, then comparison, hashing with
// packing, and conversion back to text. The parse and compare benchmarks cycle through these five
// texts by an index modulo 5, so that literal and the array sizes must change along with the list.
const char* const kTexts[] = {"10.15.7", "1.2", "Version 3", "2024.11.1234", "1.0b3"};

void BM_ParseCString(benchmark::State& state) {
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(Quaybell::VersionNumber::FromCString(kTexts[i++ % 5]));
  }
}
BENCHMARK(BM_ParseCString);

void BM_ParseString(benchmark::State& state) {
  kr::Ref<KRStringRef> strings[5];
  for (int i = 0; i < 5; ++i) strings[i] = kr::makeString(kTexts[i]);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(_QBGetVersionFromString(strings[i++ % 5]));
  }
}
BENCHMARK(BM_ParseString);

void BM_Compare(benchmark::State& state) {
  QBVersionNumber versions[5];
  for (int i = 0; i < 5; ++i) versions[i] = Quaybell::VersionNumber::FromCString(kTexts[i]);
  size_t i = 0;
  for (auto _ : state) {
    // Compares neighbours and wraps around: at i = 4 the pair is versions[4] and versions[0].
    benchmark::DoNotOptimize(_QBVersionNumberCompare(versions[i % 5], versions[(i + 1) % 5]));
    ++i;
  }
}
BENCHMARK(BM_Compare);

void BM_HashAndPack(benchmark::State& state) {
  const QBVersionNumber v = _QBMakeVersionNumber(10, 15, 7);
  for (auto _ : state) {
    // Hash and packing share one iteration, so the reported time is their sum.
    benchmark::DoNotOptimize(_QBVersionNumberHash(v));
    benchmark::DoNotOptimize(_QBMakeDYLDVersionFromVersionNumber(v));
  }
}
BENCHMARK(BM_HashAndPack);

void BM_CopyStringRepresentation(benchmark::State& state) {
  const QBVersionNumber v = _QBMakeVersionNumber(10, 15, 7);
  for (auto _ : state) {
    // The reference ends with each pass, so releasing the text is timed along with making it.
    kr::Ref<KRStringRef> text = Quaybell::VersionNumber::copyStringRepresentation(v);
    benchmark::DoNotOptimize(text.get());
  }
}
BENCHMARK(BM_CopyStringRepresentation);

}  // namespace
