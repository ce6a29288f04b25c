// The launch engine's own steps. Targets: the launch-modifier dictionary of a
// request in at most 1 µs; the running-instance part of admission (over a
// session table of 50 applications, none at the launched path, as a launch
// that spawns sees it) well inside the 50 µs of the whole admission.
#include "Kelvane/KRDictionary.h"
#include "Source/launch/FakeSessionTable.h"
#include "launch/QBLaunchAdmission.h"
#include "launch/QBLaunchModifiers.h"

#include <string>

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

void BM_RunningInstanceDecision(benchmark::State& state) {
  launchtest::FakeSessionTable table;
  table.install();
  table.putOtherApplications(100, 50);
  Quaybell::Launch::RunningInstanceQuestion q;
  q.hasBundleData = true;
  q.multipleInstancesProhibited = true;
  q.bundleIdentifier = KRSTR("com.example.tool");
  q.bundlePath = KRSTR("/Apps/Tool.app");
  q.executablePath = KRSTR("/Apps/Tool.app/Tool");
  for (auto _ : state) {
    QBASNRef out = nullptr;
    benchmark::DoNotOptimize(Quaybell::Launch::decideRunningInstance(q, &out));
  }
}
BENCHMARK(BM_RunningInstanceDecision);

}  // namespace
