// Launch benchmarks: the environment of a launched application built from
// 100 variables (60 inherited, 40 requested, filtered by an allowed set),
// and the job label of an unbundled identity (with a bundle identifier and
// without a UUID, and from an executable name with one). Each reports the
// allocations it made per iteration.
//
// Admission: the whole of the engine's admission (entry, every refusal,
// translocation, the self and instance checks) for a registered application
// in a scratch database, over a session table of 50 other applications, as
// a launch that goes on to spawn sees it. Target: at most 50 µs.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "AllocationCounting.h"
#include "Kelvane/Kelvane.h"
#include "launch/QBLaunchEnvironment.h"
#include "launch/QBLaunchRequest.h"

#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "Quaybell/database/QBContext.h"
#include "Quaybell/launch/QBOpen2Options.h"
#include "Source/launch/FakeSessionTable.h"
#include "Source/tables/ScratchDatabase.h"
#include "filesystem/FSNode.h"
#include "launch/QBLaunchEngine.h"
#include "launch/QBLaunchInstances.h"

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

void BM_LaunchAdmission(benchmark::State& state) {
  namespace fs = std::filesystem;
  char pattern[] = "/tmp/qbbench-admission-XXXXXX";
  const fs::path dir = ::mkdtemp(pattern);
  fs::create_directories(dir / "Tool.app/Contents/HaldenOS");
  std::ofstream(dir / "Tool.app/Contents/HaldenOS/Tool") << "x";
  launchtest::FakeSessionTable table;
  table.install();
  table.putOtherApplications(100, 50);
  tablestest::ScratchDatabase db;
  QBContext context{kr::Ref<_QBDatabase>(db.get())};
  QBBundleData data{};
  data._itemFlags = kQBBundleItemIsApplication;
  data._inoBundle = 1;
  data._inoExec = 2;
  data.base.execPath = db.string("Contents/HaldenOS/Tool");
  data.base.exactIdentifier = db.string("com.example.Tool");
  data.base._sliceMask = kQBSliceMaskX86_64 | kQBSliceMaskARM64;
  const QBBundleID unit = db.addUnit(db.schema().bundleTable, data);
  kr::Ref<FSNode> node = FSNode::nodeWithPath(kr::makeString((dir / "Tool.app").string()).get(), 0, nullptr);
  kr::Ref<_QBOpen2Options> options = _QBOpen2Options::defaultOptions();
  const void* values[] = {KRSTR("document.txt")};
  kr::Ref<KRArrayRef> arguments = kr::adopt(KRArrayCreate(nullptr, values, 1, &kKRTypeArrayCallBacks));
  for (auto _ : state) {
    Quaybell::Launch::LaunchEngineState admission;
    admission.request.context = &context;
    admission.request.appNode = node.get();
    admission.request.launchFlags = kQBLaunchAsync;
    admission.request.arguments = arguments.get();
    admission.request.bundleUnitID = unit;
    admission.request.options = options.get();
    benchmark::DoNotOptimize(Quaybell::Launch::launchEngineAdmit(admission));
    if (admission.status != 0) state.SkipWithError("admission refused the benchmark's application");
  }
  Quaybell::Launch::clearLocallyLaunchedApplicationsForTesting();
  fs::remove_all(dir);
}
BENCHMARK(BM_LaunchAdmission);

}  // namespace
