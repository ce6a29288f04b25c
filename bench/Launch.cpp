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

// ---- Reuse of a running instance --------------------------------------------
// Target: at most 150 µs for the reuse of a running, unstopped instance
// against a real quaybelld: its type read (and the restore type), its
// stopped state, the throttled state cleared and the bring-forward request
// (no window server here, so the request goes to the session).
#include "Kelvane/KRNumber.h"
#include "Quaybell/session/QBApplicationCheckIn.h"
#include "Quaybell/session/QBApplicationInformation.h"
#include "SessionBenchDaemon.h"
#include "launch/QBLaunchCompletion.h"

#include <signal.h>
#include <sys/wait.h>

namespace {

void BM_ReuseRunningInstance(benchmark::State& state) {
  sessionbench::daemon();
  const pid_t child = ::fork();
  if (child == 0) {
    for (;;) ::pause();
  }
  kr::Ref<KRMutableDictionaryRef> info =
      kr::adopt(KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  KRDictionarySetValue(info.get(), _kQBApplicationTypeKey, _kQBApplicationForegroundTypeKey);
  KRDictionaryRef record = nullptr;
  const OSStatus announced =
      _RQENotifyServerSideAboutLaunchedApplication(kQBSessionCallerWithGraphicAccess, info.get(), -1, nullptr, child, true,
                                                   &record);
  kr::Ref<KRDictionaryRef> held = kr::adopt(record);
  KRTypeRef asn = held ? KRDictionaryGetValue(held.get(), _kQBASNKey) : nullptr;
  if (announced != 0 || !asn || KRGetTypeID(asn) != _QBASNGetTypeID()) {
    state.SkipWithError("quaybelld did not take the announcement");
  } else {
    Quaybell::Launch::ReuseRequest r;
    r.asn = static_cast<QBASNRef>(asn);
    for (auto _ : state) benchmark::DoNotOptimize(Quaybell::Launch::reuseRunningInstance(r));
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}
BENCHMARK(BM_ReuseRunningInstance)->Unit(benchmark::kMicrosecond);

}  // namespace

// ---- A launch against a bare start of the same program ------------------------
// Target: an asynchronous _QBLaunch of the fixture application (an
// unregistered executable: no record to check; the engine, the lifecycle
// stand-in and a real quaybelld) costs at most the
// fixture's bare fork + exec + exit plus 1 ms. Both runs end when the
// fixture has written its report and exited ("--no-checkin").
#include "Kelvane/KRArray.h"
#include "Quaybell/launch/QBLaunch.h"
#include "Quaybell/launch/QBOpen2Options.h"
#include "Source/launch/TaskmereFramework.h"
#include "filesystem/FSNode.h"
#include "launch/QBLaunchEngine.h"
#include "launch/QBLaunchSpawning.h"

#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include "System/StoppedSpawn.h"

namespace {

std::string launchReportPath() {
  static const std::string path = (std::filesystem::temp_directory_path() / ("qblaunchbench." + std::to_string(::getpid()))).string();
  return path;
}

// Waits until the process has exited (its pidfd turns readable); a process
// already gone and reaped counts as exited.
void waitForExit(pid_t pid) {
  const int pidfd = int(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return;
  pollfd p{pidfd, POLLIN, 0};
  (void)::poll(&p, 1, 10000);
  ::close(pidfd);
}

void BM_FixtureBareForkExecExit(benchmark::State& state) {
  const std::string report = launchReportPath();
  for (auto _ : state) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execl(QB_LAUNCH_FIXTURE, QB_LAUNCH_FIXTURE, "--report", report.c_str(), "--no-checkin", nullptr);
      ::_exit(127);
    }
    ::waitpid(pid, nullptr, 0);
  }
}
BENCHMARK(BM_FixtureBareForkExecExit)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The lifecycle stand-in's stopped spawn of /bin/true from a process with
// range(0) MiB of touched memory (a launcher with the store mapped has its
// pages), until the continued child has exited. The child runs on the
// launcher's memory: the cost does not grow with the launcher's size.
void BM_StoppedSpawnFromALauncherWithTouchedMemory(benchmark::State& state) {
  const size_t bytes = size_t(state.range(0)) << 20;
  void* memory = bytes ? ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) : nullptr;
  if (memory == MAP_FAILED) return state.SkipWithError("no memory");
  for (size_t at = 0; at < bytes; at += 4096) static_cast<char*>(memory)[at] = 1;
  sys::SpawnRequest request;
  request.executablePath = "/bin/true";
  request.arguments = {"true"};
  request.stopped = true;
  for (auto _ : state) {
    const sys::SpawnResult result = sys::spawn(request);
    if (!result.ok()) {
      state.SkipWithError("the spawn failed");
      break;
    }
    (void)::syscall(SYS_pidfd_send_signal, result.pidfd, SIGCONT, nullptr, 0u);
    ::waitpid(result.pid, nullptr, 0);
    ::close(result.pidfd);
  }
  if (memory) ::munmap(memory, bytes);
}
BENCHMARK(BM_StoppedSpawnFromALauncherWithTouchedMemory)->Arg(0)->Arg(256)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_LaunchFixtureAsync(benchmark::State& state) {
  sessionbench::daemon();
  if (!launchtest::useTaskmere()) {
    state.SkipWithError("no lifecycle framework");
    return;
  }
  const std::string report = launchReportPath();
  kr::Ref<FSNode> node = FSNode::nodeWithFileSystemRepresentation(QB_LAUNCH_FIXTURE, 0, nullptr);
  kr::Ref<KRMutableArrayRef> arguments = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
  for (const char* a : {"--report", report.c_str(), "--no-checkin"})
    KRArrayAppendValue(arguments.get(), kr::makeString(a).get());
  kr::Ref<_QBOpen2Options> options = _QBOpen2Options::defaultOptions();
  pid_t spawned = 0;
  const Quaybell::Launch::TaskmereLauncher real = Quaybell::Launch::defaultTaskmereLauncher();
  Quaybell::Launch::setTaskmereLauncherForTesting([&](const Quaybell::Launch::TaskmereLaunch& l) {
    Quaybell::Launch::TaskmereOutcome out = real(l);
    spawned = out.pid;
    return out;
  });
  for (auto _ : state) {
    QBLaunchPSN psn;
    const OSStatus status = _QBLaunch(nullptr, 0, node.get(), kQBLaunchAsync | kQBLaunchNewInstance, options.get(), 0,
                                      arguments.get(), nullptr, nullptr, nullptr, nullptr, nullptr, &psn, nullptr);
    if (status != 0) {
      state.SkipWithError("the launch failed");
      break;
    }
    waitForExit(spawned);
  }
  Quaybell::Launch::setTaskmereLauncherForTesting({});
}
BENCHMARK(BM_LaunchFixtureAsync)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
