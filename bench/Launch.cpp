// Launch benchmarks: the environment of a launched application built from
// 100 variables (60 inherited, 40 requested, filtered by an allowed set),
// and the job label of an unbundled identity (with a bundle identifier and
// without a UUID, and from an executable name with one). Each reports the
// allocations it made per iteration.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "AllocationCounting.h"
#include "Kelvane/Kelvane.h"
#include "launch/QBLaunchEnvironment.h"
#include "launch/QBLaunchRequest.h"

namespace {

using benchalloc::measure;

void BM_LaunchEnvironment100Variables(benchmark::State& state) {
  std::vector<std::string> strings;
  for (int i = 0; i < 60; ++i) strings.push_back("INHERITED_VARIABLE_" + std::to_string(i) + "=/some/value/" + std::to_string(i));
  std::vector<const char*> inherited;
  for (const std::string& s : strings) inherited.push_back(s.c_str());
  inherited.push_back(nullptr);
  kr::Ref<KRMutableDictionaryRef> requested =
      kr::adopt(KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  kr::Ref<KRMutableSetRef> allowed = kr::adopt(KRSetCreateMutable(nullptr, 0, &kKRTypeSetCallBacks));
  for (int i = 0; i < 40; ++i) {
    const kr::Ref<KRStringRef> name = kr::makeString("REQUESTED_VARIABLE_" + std::to_string(i));
    KRDictionarySetValue(requested.get(), name.get(), kr::makeString("value " + std::to_string(i)).get());
    KRSetAddValue(allowed.get(), name.get());
  }
  for (int i = 0; i < 60; i += 2)
    KRSetAddValue(allowed.get(), kr::makeString("INHERITED_VARIABLE_" + std::to_string(i)).get());
  QBLaunchEnvironmentSources s;
  s.inherited = inherited.data();
  s.allowed = allowed.get();
  s.requested = requested.get();
  s.bundleIdentifier = KRSTR("com.example.Bench");
  s.version = KRSTR("1.0");
  measure(state, [&] { benchmark::DoNotOptimize(kr::adopt(_QBLaunchEnvironmentFromSources(s))); });
}
BENCHMARK(BM_LaunchEnvironment100Variables);

void BM_JobLabelWithIdentifier(benchmark::State& state) {
  measure(state, [] {
    benchmark::DoNotOptimize(kr::adopt(_QBCopyLaunchJobLabel(KRSTR("com.example.Bench"), nullptr, false)));
  });
}
BENCHMARK(BM_JobLabelWithIdentifier);

void BM_JobLabelFromExecutableName(benchmark::State& state) {
  measure(state, [] {
    benchmark::DoNotOptimize(
        kr::adopt(_QBCopyLaunchJobLabel(nullptr, KRSTR("/Applications/Bench Tool.app/Contents/HaldenOS/Bench Tool"), true)));
  });
}
BENCHMARK(BM_JobLabelFromExecutableName);

}  // namespace
