// The launch engine's own steps. Target: the launch-modifier dictionary of a
// request in at most 1 µs.
#include "Kelvane/KRDictionary.h"
#include "launch/QBLaunchModifiers.h"

#include <benchmark/benchmark.h>

namespace {

void BM_LaunchModifiers(benchmark::State& state) {
  const QBLaunchFlags flags = kQBLaunchAsync | kQBLaunchHide | kQBLaunchNoRecents | kQBLaunchNewInstance;
  for (auto _ : state) {
    KRMutableDictionaryRef modifiers = Quaybell::Launch::createLaunchModifiers(flags, 42, nullptr);
    benchmark::DoNotOptimize(modifiers);
    KRRelease(modifiers);
  }
}
BENCHMARK(BM_LaunchModifiers);

}  // namespace
