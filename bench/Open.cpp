// Open-core benchmarks. Event library: a wrapper once resolved against a
// direct call of the library's function, and an "odoc" event of 10 bookmarks
// built, flattened and unflattened, through the wrappers as the open core
// does (libOV opened from the build's platform root). Transport: an event
// sent to a running process, until its handler has it. The local open call's
// own work for one plain document. The handler search of one document, and
// opening a document in its running application, over stores of 200, 2,000
// and 10,000 applications. Annotating and sending one event. A document opened in the fixture
// application over real processes (tests/Source/open/OpenWorld.h): running,
// until its handler has the event; not running, until the launched
// application's handler has it, beside the launch of the same application
// alone with an initial event (the spawn it costs anyway).
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "Kelvane/KRBookmark.h"
#include "Kelvane/KRData.h"
#include "Kelvane/KRString.h"
#include "Kelvane/KRURL.h"
#include "open/QBOrvaneEventsLibrary.h"
#include "HandlerSearchStore.h"
#include "SessionBenchDaemon.h"
#include "Source/tables/BundleFixtures.h"
#include "Source/tables/NodeExtrasTestSupport.h"
#include "Source/tables/ScratchDatabase.h"
#include "open/QBOpenRoutingCalls.h"
#include "open/QBInitialEventCalls.h"
#include "open/QBOpenStuffCallLocal.h"
#include "open/QBHandlerSearch.h"
#include "Quaybell/open/QBOpen.h"
#include "Quaybell/session/QBSessionASN.h"

#include <map>
#include <memory>
#include <sys/stat.h>

#include "Quaybell/tables/QBAlias.h"
#include "Quaybell/tables/QBContainerData.h"
#include "open/QBReportingCalls.h"
#include "Quaybell/base/QBCallerIdentity.h"
#include "Quaybell/launch/QBOpen2Options.h"
#include "Quaybell/open/QBEventAnnotation.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRNumber.h"
#include "open/QBOpenCompletionSupport.h"
#include "DWQ/DWQConnection.h"
#include "Platform/Security/SigningTestSupport.h"
#include "Quaybell/open/QBRemoteOpenCall.h"
#include "Quaybell/session/QBAgentConnection.h"
#ifdef QB_QBAGENT_PROGRAM
#include "Source/session/AgentProcess.h"
#endif
#include "Source/open/OpenWorld.h"

#include <fstream>


namespace {

void useBuiltRoot() {
  static const bool done = [] {
    setenv("QB_ROOT", QB_PLATFORM_ROOT, 1);
    Quaybell::Open::resetOrvaneEventsLibraryForTesting();
    return true;
  }();
  (void)done;
}

void BM_OVWrapperResolved(benchmark::State& state) {
  useBuiltRoot();
  OVDesc desc{kOVTypeNull, nullptr};
  if (OVCreateDesc(kOVTypeBookmark, "abcd", 4, &desc)) return state.SkipWithError("no event library");
  for (auto _ : state) benchmark::DoNotOptimize(OVGetDescDataSize(&desc));
  (void)OVDisposeDesc(&desc);
}
BENCHMARK(BM_OVWrapperResolved);

void BM_OVDirectCall(benchmark::State& state) {
  useBuiltRoot();
  OVDesc desc{kOVTypeNull, nullptr};
  if (OVCreateDesc(kOVTypeBookmark, "abcd", 4, &desc)) return state.SkipWithError("no event library");
  auto direct = reinterpret_cast<decltype(&OVGetDescDataSize)>(__KRLookupOrvaneEventsFunction("OVGetDescDataSize"));
  auto* volatile call = direct;  // called as the library's own function, not inlined
  for (auto _ : state) benchmark::DoNotOptimize(call(&desc));
  (void)OVDisposeDesc(&desc);
}
BENCHMARK(BM_OVDirectCall);

// Bookmark data of a real file, as the open core puts into "odoc" events.
std::vector<uint8_t> bookmarkOfAFile() {
  char folder[] = "/tmp/qbbench.XXXXXX";
  if (!mkdtemp(folder)) return {};
  const std::string path = std::string(folder) + "/Quarterly report.txt";
  if (FILE* f = std::fopen(path.c_str(), "w")) std::fclose(f);
  kr::Ref<KRStringRef> text = kr::makeString(path);
  kr::Ref<KRURLRef> url = kr::adopt(KRURLCreateWithFileSystemPath(nullptr, text.get(), kKRURLPOSIXPathStyle, false));
  kr::Ref<KRDataRef> bookmark = kr::adopt(
      KRURLCreateBookmarkData(nullptr, url.get(), kKRURLBookmarkCreationMinimalBookmarkMask, nullptr, nullptr, nullptr));
  std::remove(path.c_str());
  rmdir(folder);
  if (!bookmark) return {};
  const uint8_t* bytes = KRDataGetBytePtr(bookmark.get());
  return std::vector<uint8_t>(bytes, bytes + KRDataGetLength(bookmark.get()));
}

void BM_OdocOf10BookmarksBuildFlattenUnflatten(benchmark::State& state) {
  useBuiltRoot();
  const std::vector<uint8_t> bookmark = bookmarkOfAFile();
  if (bookmark.empty()) return state.SkipWithError("no bookmark");
  const uint32_t psn[2] = {0, 0x2345};
  std::vector<char> buffer;
  for (auto _ : state) {
    OVDesc target{kOVTypeNull, nullptr}, event{kOVTypeNull, nullptr}, list{kOVTypeNull, nullptr};
    OSStatus status = OVCreateDesc(kOVTypeProcessSerialNumber, psn, sizeof psn, &target);
    if (!status)
      status = OVCreateOrvaneEvent(kOVTypeEvent, OV_FOURCC('o', 'd', 'o', 'c'), &target, kOVAutoGenerateReturnID, 0,
                                   &event);
    if (!status) status = OVCreateList(nullptr, 0, false, &list);
    for (int n = 0; n < 10 && !status; ++n) {
      OVDesc item{kOVTypeNull, nullptr};
      status = OVCreateDesc(kOVTypeBookmark, bookmark.data(), OVSize(bookmark.size()), &item);
      if (!status) status = OVPutDesc(&list, 0, &item);
      (void)OVDisposeDesc(&item);
    }
    if (!status) status = OVPutParamDesc(&event, kOVKeyDirectObject, &list);
    const OVSize size = OVSizeOfFlattenedDesc(&event);
    buffer.resize(size_t(size > 0 ? size : 0));
    OVSize written = 0;
    if (!status) status = OVFlattenDesc(&event, buffer.data(), size, &written);
    OVDesc back{kOVTypeNull, nullptr};
    if (!status) status = _OVUnflattenDescFromBytes(buffer.data(), written, &back);
    if (status) state.SkipWithError("event not made");
    benchmark::DoNotOptimize(back.dataHandle);
    (void)OVDisposeDesc(&back);
    (void)OVDisposeDesc(&list);
    (void)OVDisposeDesc(&event);
    (void)OVDisposeDesc(&target);
  }
  state.counters["bookmarkBytes"] = double(bookmark.size());
}
BENCHMARK(BM_OdocOf10BookmarksBuildFlattenUnflatten);

// ---- An event to a running process ------------------------------------------
// This process sends a "qbts"/"ping" event without a reply to a child (this
// program again) whose handler writes the time it ran to a pipe; both read
// CLOCK_MONOTONIC, so the time is taken whole: flattening, the kept
// connection, the child's unflattening, its "tokn" from the kernel and the
// handler's dispatch. The first send (the look-up through quaybelld and the
// connection) is made before timing.

constexpr const char* kEventReceiverVariable = "QB_BENCH_OV_RECEIVER_FD";
constexpr OVEventClass kBenchClass = OV_FOURCC('q', 'b', 't', 's');
constexpr OVEventID kBenchPing = OV_FOURCC('p', 'i', 'n', 'g');

int gReceiverFD = -1;

OSErr benchHandler(const OrvaneEvent*, OrvaneEvent*, void*) {
  const int64_t at = sessionbench::monotonicNow();
  if (::write(gReceiverFD, &at, sizeof at) != sizeof at) std::_Exit(0);
  return 0;
}

// The child: installs its handler (which starts and registers its listener),
// writes 0, and waits for events until its parent goes.
[[noreturn]] void runEventReceiver(int fd) {
  gReceiverFD = fd;
  const int64_t ready = 0;
  if (OVInstallEventHandler(kBenchClass, kBenchPing, &benchHandler, nullptr, false) != 0 ||
      ::write(fd, &ready, sizeof ready) != sizeof ready)
    std::_Exit(1);
  for (;;) ::pause();
}


// The receiving child, started once.
const sessionbench::TimingChild& eventReceiver() {
  useBuiltRoot();
  sessionbench::daemon();
  static const sessionbench::TimingChild child(kEventReceiverVariable, "bench_Open");
  return child;
}

void BM_EventToARunningProcessUntilItsHandlerHasIt(benchmark::State& state) {
  const sessionbench::TimingChild& receiver = eventReceiver();
  if (!receiver.ready()) return state.SkipWithError("the receiving process did not install its handler");
  const int32_t pid = receiver.pid();
  OVDesc target{kOVTypeNull, nullptr}, event{kOVTypeNull, nullptr};
  if (OVCreateDesc(kOVTypeKernelProcessID, &pid, sizeof pid, &target) != 0 ||
      OVCreateOrvaneEvent(kBenchClass, kBenchPing, &target, kOVAutoGenerateReturnID, 0, &event) != 0 ||
      OVPutParamPtr(&event, kOVKeyDirectObject, kOVTypeUTF8Text, "ping", 4) != 0)
    return state.SkipWithError("no event library");
  int64_t heard = 0;
  if (OVSendMessage(&event, nullptr, kOVSendNoReply | kOVSendDontAnnotate, 120) != 0 || !receiver.read(&heard))
    state.SkipWithError("the first event did not arrive");
  for (auto _ : state) {
    const int64_t sent = sessionbench::monotonicNow();
    if (OVSendMessage(&event, nullptr, kOVSendNoReply | kOVSendDontAnnotate, 120) != 0 || !receiver.read(&heard)) {
      state.SkipWithError("the event did not arrive");
      break;
    }
    state.SetIterationTime(double(heard - sent) / 1e9);
  }
  (void)OVDisposeDesc(&event);
  (void)OVDisposeDesc(&target);
}
BENCHMARK(BM_EventToARunningProcessUntilItsHandlerHasIt)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The local open call's own work for one plain document: the request
// copied and checked, the item made a node and registered as a document,
// its handler recorded (a fake search), the per-handler step building the
// handler's open-documents event and the error report; over a served scratch
// database where the handler is a registered application, with nothing
// launched (a fake launch) or sent.
void BM_LocalOpenOfOnePlainDocument(benchmark::State& state) {
  useBuiltRoot();  // the event the handler is launched with
  testsupport::TempDir dir;
  tablestest::ScratchDatabase db;
  tablestest::BundleSpec spec;
  spec.path = (dir.path() / "Viewer.app").string();
  std::filesystem::create_directory(spec.path);
  const tablestest::BundleFactory factory(db);
  spec.container = factory.mountedRootContainer();
  const QBBundleID handler = factory.add(spec);
  if (!handler) return state.SkipWithError("the handler could not be registered");
  nodeextras::ServedDatabase served;
  served.start(db);
  Quaybell::Open::RoutingCalls calls;
  calls.findHandler = [handler](QBOpenState* s, KRIndex i) {
    const kr::Ref<KRMutableArrayRef> entries = kr::adopt(KRArrayCreateMutable(nullptr, 1, nullptr));
    KRArrayAppendValue(entries.get(), reinterpret_cast<const void*>(uintptr_t(i)));
    KRDictionarySetValue(s->handlers.get(), reinterpret_cast<const void*>(uintptr_t(handler)), entries.get());
    return OSStatus(0);
  };
  calls.launch = [](QBContext*, QBBundleID, const FSNode*, QBLaunchFlags, const _QBOpen2Options*, int64_t, KRArrayRef,
                    const void*, const void*, KRArrayRef, KRDictionaryRef, const audit_token_t*, QBLaunchPSN* outPSN,
                    kr::Ref<const RZError>*) {
    if (outPSN) *outPSN = QBLaunchPSN{0, 1};
    return OSStatus(0);
  };
  Quaybell::Open::setRoutingCalls(std::move(calls));
  const std::string path = (dir.path() / "a.txt").string();
  if (FILE* f = std::fopen(path.c_str(), "w")) {
    std::fputs("x", f);
    std::fclose(f);
  }
  const kr::Ref<KRURLRef> doc =
      kr::adopt(KRURLCreateWithFileSystemPath(nullptr, kr::makeString(path).get(), kKRURLPOSIXPathStyle, false));
  const kr::Ref<KRMutableArrayRef> items = kr::adopt(KRArrayCreateMutable(nullptr, 1, &kKRTypeArrayCallBacks));
  KRArrayAppendValue(items.get(), doc.get());
  const kr::Ref<_QBLauncherOptions> launcher = _QBLauncherOptions::initWithSelf();
  kr::Ref<const RZError> error;
  for (auto _ : state) {
    const bool opened = _QBOpenStuffCallLocal(items.get(), 14, nullptr, nullptr, nullptr, nullptr, launcher.get(),
                                              nullptr, 0, nullptr, nullptr, &error);
    if (!opened) return state.SkipWithError("the open failed");
  }
  Quaybell::Open::setRoutingCalls({});
}
BENCHMARK(BM_LocalOpenOfOnePlainDocument)->Unit(benchmark::kMicrosecond);

// Handler search over stores of N registered applications
// (HandlerSearchStore.h). The session is a table of running applications
// (none, or the handler itself); nothing is launched or sent.


void BM_FindHandlerOfADocument(benchmark::State& state) {
  HandlerSearchStore& store = handlerSearchStore(int(state.range(0)));
  if (!store.handler) return state.SkipWithError("the handler could not be registered");
  nodeextras::ServedDatabase served;
  served.start(store.db);
  BenchSession::handlerRuns = false;
  const Quaybell::Open::RunningApplicationLookups previous = Quaybell::Open::setRunningApplicationLookups(&kBenchSession);
  QBOpenState s;
  kr::Ref<const RZError> error;
  if (!_QBContextInitReturningError(&s.context, &error)) return state.SkipWithError("no database");
  s.handlers = kr::adopt(KRDictionaryCreateMutable(nullptr, 0, nullptr, &kKRTypeDictionaryValueCallBacks));
  s.handlerAppNodes = kr::adopt(KRDictionaryCreateMutable(nullptr, 0, nullptr, &kKRTypeDictionaryValueCallBacks));
  s.launcherOptions = _QBLauncherOptions::initWithSelf();
  s.roleMask = 14;
  s.nodes = kr::adopt(KRArrayCreateMutable(nullptr, 1, &kKRTypeArrayCallBacks));
  s.urls = kr::adopt(KRArrayCreateMutable(nullptr, 1, &kKRTypeArrayCallBacks));
  const kr::Ref<FSNode> node = FSNode::alloc()->initWithURL(
      kr::adopt(KRURLCreateWithFileSystemPath(nullptr, kr::makeString(store.document).get(), kKRURLPOSIXPathStyle,
                                              false))
          .get(),
      0, &error);
  KRArrayAppendValue(s.nodes.get(), node.get());
  KRArrayAppendValue(s.urls.get(), node->URL());
  for (auto _ : state) {
    if (_QBFindHandler(&s, 0) != 0) {
      state.SkipWithError("no handler");
      break;
    }
    KRDictionaryRemoveAllValues(s.handlers.get());
  }
  state.SetItemsProcessed(state.iterations());
  _QBContextDestroy(&s.context);
  Quaybell::Open::setRunningApplicationLookups(&previous);
}
BENCHMARK(BM_FindHandlerOfADocument)->Arg(200)->Arg(2000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// Opening a document in its running application, our own work up to the
// sent event: the routing, the local open with the real handler search
// (which finds the running copy), the launch answering that the application
// runs, and the event handed to the sender (a fake that sends nothing).
void BM_OpenADocumentInItsRunningApplication(benchmark::State& state) {
  useBuiltRoot();
  HandlerSearchStore& store = handlerSearchStore(int(state.range(0)));
  if (!store.handler) return state.SkipWithError("the handler could not be registered");
  nodeextras::ServedDatabase served;
  served.start(store.db);
  RunningHandler running(store);
  const kr::Ref<KRURLRef> doc = kr::adopt(
      KRURLCreateWithFileSystemPath(nullptr, kr::makeString(store.document).get(), kKRURLPOSIXPathStyle, false));
  const kr::Ref<KRMutableArrayRef> items = kr::adopt(KRArrayCreateMutable(nullptr, 1, &kKRTypeArrayCallBacks));
  KRArrayAppendValue(items.get(), doc.get());
  kr::Ref<const RZError> error;
  QBLaunchPSN psn{};
  for (auto _ : state) {
    if (!_QBOpenStuff(items.get(), 14, nullptr, nullptr, nullptr, &psn, 1, nullptr, nullptr, &error)) {
      state.SkipWithError("the open failed");
      break;
    }
  }
  if (running.sent == 0 || psn.low != 9) state.SkipWithError("no event was sent to the running application");
}
BENCHMARK(BM_OpenADocumentInItsRunningApplication)->Arg(200)->Arg(2000)->Arg(10000)->Unit(benchmark::kMicrosecond);
// Annotating and sending one open event: the request's stamps (activation,
// user info), one sandbox annotation of a file item merged in, the sender's
// checks (sandbox, quarantine, agent) and the send without a reply to the
// running receiver. The timed part is the call alone (a fresh copy of the
// event each time, as each open makes its own); the receiver's arrival is
// awaited outside it, so nothing piles up.
void BM_AnnotateAndSendOneEvent(benchmark::State& state) {
  const sessionbench::TimingChild& receiver = eventReceiver();
  if (!receiver.ready()) return state.SkipWithError("the receiving process did not install its handler");
  Quaybell::Open::RoutingCalls calls;
  Quaybell::Open::installReportingCalls(calls);
  Quaybell::Open::setRoutingCalls(std::move(calls));
  const int32_t pid = receiver.pid();
  OVDesc target{kOVTypeNull, nullptr}, event{kOVTypeNull, nullptr}, items{kOVTypeNull, nullptr};
  const std::string file = "file:///etc/hostname";
  if (OVCreateDesc(kOVTypeKernelProcessID, &pid, sizeof pid, &target) != 0 ||
      OVCreateOrvaneEvent(kBenchClass, kBenchPing, &target, kOVAutoGenerateReturnID, 0, &event) != 0 ||
      OVCreateList(nullptr, 0, false, &items) != 0 ||
      OVPutPtr(&items, 0, kOVTypeFileURL, file.data(), OVSize(file.size())) != 0 ||
      OVPutParamDesc(&event, kOVKeyDirectObject, &items) != 0)
    return state.SkipWithError("no event library");
  OVDesc annotations{kOVTypeNull, nullptr};
  QBApplicationParameters_V1 params{};
  params.version = 1;
  params.initialEvent = &event;
  if (!_QBCreateAnnotations(nullptr, &params, _QBGetAuditTokenForSelf(), &annotations, nullptr))
    return state.SkipWithError("no annotations");
  kr::Ref<_QBOpen2Options> options = _QBOpen2Options::init();
  const void* keys[] = {KRSTR("k")};
  const void* values[] = {KRSTR("v")};
  kr::Ref<KRDictionaryRef> userInfo = kr::adopt(
      KRDictionaryCreate(nullptr, keys, values, 1, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  options->setUserInfo(rz::object(userInfo.get()));
  int64_t heard = 0;
  for (auto _ : state) {
    OVDesc copy{kOVTypeNull, nullptr};
    (void)OVDuplicateDesc(&event, &copy);
    const int64_t start = sessionbench::monotonicNow();
    const bool sent = _QBAnnotateAndSendOrvaneEventWithOptions(&copy, &annotations, nullptr, 0,
                                                               rz::handle<KRTypeRef>(options.get()), nullptr);
    const int64_t end = sessionbench::monotonicNow();
    (void)OVDisposeDesc(&copy);
    if (!sent || !receiver.read(&heard)) {
      state.SkipWithError("the event was not sent or did not arrive");
      break;
    }
    state.SetIterationTime(double(end - start) / 1e9);
  }
  (void)OVDisposeDesc(&annotations);
  (void)OVDisposeDesc(&items);
  (void)OVDisposeDesc(&event);
  (void)OVDisposeDesc(&target);
  Quaybell::Open::setRoutingCalls({});
}
BENCHMARK(BM_AnnotateAndSendOneEvent)->UseManualTime()->Unit(benchmark::kMicrosecond);
// ---- A document opened in the fixture application ------------------------------------------
// The fixture writes the CLOCK_MONOTONIC time at which its handler ran, one
// line per event, to the file QB_FIXTURE_EVENT_TIMES names. Each timing is
// from the call until that time; the handler search and annotate-and-send are
// the tests' fakes (the real ones are not built yet), the rest is the real
// open, launch, routing and transport. These run last: their world replaces
// the session daemon of the benchmarks above for the rest of the process.

// The times the fixture has written so far.
std::vector<int64_t> handlerTimes(const std::string& file) {
  std::ifstream in(file);
  std::vector<int64_t> times;
  for (int64_t t = 0; in >> t;) times.push_back(t);
  return times;
}

// The time of the next handler run after `count` earlier ones, or 0 after
// ten seconds.
int64_t nextHandlerTime(const std::string& file, size_t count) {
  const int64_t deadline = sessionbench::monotonicNow() + 10'000'000'000;
  while (sessionbench::monotonicNow() < deadline) {
    const std::vector<int64_t> times = handlerTimes(file);
    if (times.size() > count) return times[count];
    ::usleep(50);
  }
  return 0;
}

struct FixtureBench {
  FixtureBench()
      : times((world.path() / "times").string()), timesEnv("QB_FIXTURE_EVENT_TIMES", times.c_str()) {
    // A process keeps the session it first used: the world's processes take
    // the one this process already has (the benchmarks above set it).
    if (!sessionBefore.empty()) ::setenv("QB_SECURITY_SESSION", sessionBefore.c_str(), 1);
    if (!world.ready()) return;
    Quaybell::Open::setRoutingCalls(opentest::fixtureRouting(world.fixtureUnit()));
    // The launch engine's initial event through the event library (installed
    // when the open core's file is linked in, which this program does not
    // otherwise need).
    Quaybell::Open::installInitialEventCalls();
    const std::string path = world.document("a.txt").string();
    doc = kr::adopt(KRURLCreateWithFileSystemPath(nullptr, kr::makeString(path).get(), kKRURLPOSIXPathStyle, false));
    items = kr::adopt(KRArrayCreateMutable(nullptr, 1, &kKRTypeArrayCallBacks));
    KRArrayAppendValue(items.get(), doc.get());
  }
  // A benchmark that stops early (an open that failed) leaves no fixture
  // running either.
  ~FixtureBench() {
    if (world.ready()) world.endFixtures();
    Quaybell::Open::setRoutingCalls({});
  }
  // Opens the document (synchronously) and waits for the handler; the time
  // from the call until the handler ran, in seconds, or a negative number.
  double openAndWait() {
    const size_t before = handlerTimes(times).size();
    QBApplicationParameters_V1 params{};
    params.version = 1;
    params.flags = 0x8000000;
    kr::Ref<const RZError> error;
    const int64_t start = sessionbench::monotonicNow();
    if (!_QBOpenStuffCallLocal(items.get(), 14, nullptr, &params, nullptr, nullptr, launcher.get(), nullptr, 0,
                               nullptr, nullptr, &error))
      return -1;
    const int64_t ran = nextHandlerTime(times, before);
    return ran ? double(ran - start) / 1e9 : -1;
  }

  // qbd says that it serves at the default log level, which the benchmarks
  // above turn down.
  testsupport::ScopedEnv logLevel{"QB_LOG_LEVEL", nullptr};
  std::string sessionBefore = std::getenv("QB_SECURITY_SESSION") ? std::getenv("QB_SECURITY_SESSION") : "";
  opentest::OpenWorld world;
  std::string times;
  testsupport::ScopedEnv timesEnv;
  kr::Ref<KRURLRef> doc;
  kr::Ref<KRMutableArrayRef> items;
  kr::Ref<_QBLauncherOptions> launcher = _QBLauncherOptions::initWithSelf();
};

void BM_DocumentOpenedInARunningApplicationUntilItsHandlerHasIt(benchmark::State& state) {
  FixtureBench bench;
  if (!bench.world.ready()) return state.SkipWithError("the world did not start");
  if (bench.openAndWait() < 0) return state.SkipWithError("the fixture was not launched");
  for (auto _ : state) {
    const double took = bench.openAndWait();
    if (took < 0) return state.SkipWithError("the document did not arrive");
    state.SetIterationTime(took);
  }
}
BENCHMARK(BM_DocumentOpenedInARunningApplicationUntilItsHandlerHasIt)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// Each iteration ends the fixture first (not timed).
void BM_DocumentOpenedInAStoppedApplicationUntilItsHandlerHasIt(benchmark::State& state) {
  FixtureBench bench;
  if (!bench.world.ready()) return state.SkipWithError("the world did not start");
  for (auto _ : state) {
    bench.world.endFixtures();
    const double took = bench.openAndWait();
    if (took < 0) return state.SkipWithError("the document did not arrive");
    state.SetIterationTime(took);
  }
  bench.world.endFixtures();
}
BENCHMARK(BM_DocumentOpenedInAStoppedApplicationUntilItsHandlerHasIt)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(40);

// What the per-handler step asks first of a running application: the launch
// engine finds it running (-10652), the reuse of a running instance.
void BM_LaunchOfTheRunningApplicationFindsIt(benchmark::State& state) {
  FixtureBench bench;
  if (!bench.world.ready()) return state.SkipWithError("the world did not start");
  if (bench.openAndWait() < 0) return state.SkipWithError("the fixture was not launched");
  kr::Ref<FSNode> node =
      FSNode::nodeWithPath(kr::makeString(bench.world.fixtureBundle().string()).get(), 0, nullptr);
  for (auto _ : state) {
    QBLaunchPSN psn;
    if (_QBLaunch(bench.world.context(), bench.world.fixtureUnit(), node.get(), 0x8000000, nullptr, 0, nullptr,
                  nullptr, nullptr, nullptr, nullptr, nullptr, &psn, nullptr) != -10652)
      return state.SkipWithError("the running application was not found");
  }
  bench.world.endFixtures();
}
BENCHMARK(BM_LaunchOfTheRunningApplicationFindsIt)->Unit(benchmark::kMicrosecond);

// The spawn: the same application launched alone by the launch engine with
// an initial "oapp", until its handler has it.
void BM_LaunchOfTheApplicationAloneUntilItsHandlerHasItsEvent(benchmark::State& state) {
  FixtureBench bench;
  if (!bench.world.ready()) return state.SkipWithError("the world did not start");
  kr::Ref<FSNode> node =
      FSNode::nodeWithPath(kr::makeString(bench.world.fixtureBundle().string()).get(), 0, nullptr);
  OVDesc event{kOVTypeNull, nullptr};
  if (!node || OVCreateOrvaneEvent(OV_FOURCC('a', 'e', 'v', 't'), OV_FOURCC('o', 'a', 'p', 'p'), nullptr,
                                   kOVAutoGenerateReturnID, 0, &event) != 0)
    return state.SkipWithError("no event library");
  for (auto _ : state) {
    bench.world.endFixtures();
    const size_t before = handlerTimes(bench.times).size();
    QBLaunchPSN psn;
    const int64_t start = sessionbench::monotonicNow();
    if (_QBLaunch(bench.world.context(), bench.world.fixtureUnit(), node.get(), 0x8000000, nullptr, 0, nullptr, &event,
                  nullptr, nullptr, nullptr, nullptr, &psn, nullptr) != 0)
      return state.SkipWithError("the launch failed");
    const int64_t ran = nextHandlerTime(bench.times, before);
    if (!ran) return state.SkipWithError("the event did not arrive");
    state.SetIterationTime(double(ran - start) / 1e9);
  }
  (void)OVDisposeDesc(&event);
  bench.world.endFixtures();
}
BENCHMARK(BM_LaunchOfTheApplicationAloneUntilItsHandlerHasItsEvent)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(40);

// A caller's options dictionary of the common keys turned into the request's
// options and its launch flags (the target is 3 µs).
void BM_OptionsDictionary(benchmark::State& state) {
  const int64_t one = 1;
  const kr::Ref<KRNumberRef> running = kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt64Type, &one));
  const kr::Ref<KRURLRef> referrer = kr::adopt(KRURLCreateWithString(nullptr, KRSTR("https://example.com/"), nullptr));
  const void* keys[] = {_kQBOpenOptionPreferRunningInstanceKey, _kQBOpenOptionAllowErrorUIKey,
                        _kQBOpenOptionForegroundLaunchKey,      _kQBOpenOptionWaitForApplicationToCheckInKey,
                        _kQBOpenOptionBackgroundLaunchReasonKey, KRSTR("_kQBOpenOptionReferrerURLKey"),
                        _kQBOpenOptionLaunchOutOfProcessKey,     _kQBOpenOptionIncludeCurrentEnvironmentValuesKey};
  const void* values[] = {running.get(),   kKRBooleanTrue, kKRBooleanTrue, kKRBooleanFalse,
                          KRSTR("scheduled"), referrer.get(), kKRBooleanFalse, kKRBooleanTrue};
  const kr::Ref<KRDictionaryRef> options = kr::adopt(KRDictionaryCreate(
      nullptr, keys, values, 8, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  for (auto _ : state) {
    kr::Ref<_QBOpen2Options> made = _QBOpen2Options::open2OptionsFromOptionsDictionary(options.get());
    benchmark::DoNotOptimize(made.get());
    benchmark::DoNotOptimize(Quaybell::Open::launchFlagsFromOptionsDictionary(options.get()));
  }
}
BENCHMARK(BM_OptionsDictionary)->Unit(benchmark::kMicrosecond);
#ifdef QB_QBAGENT_PROGRAM
// A remote open call through qbagent (signed as the UI agent), without the
// open itself: the call archived and sent as command 3, the agent's checks
// of the peer and decoding, a local open with nothing to open, the outputs
// archived back and decoded. The agent serves on a service base of the
// benchmark's own.
void BM_RemoteOpenCallThroughQbagent(benchmark::State& state) {
  testsupport::TempDir base;
  testsupport::ScopedEnv baseEnv("QBD_SERVICE_BASE", base.path().c_str());
  signtest::TestTrustStore trust;
  const std::filesystem::path bundle =
      signtest::makeBundle(trust.dir.path(), "QBAgent", "com.orvane.stratabase.uiagent", QB_QBAGENT_PROGRAM);
  if (signtest::sign(bundle, trust.trusted.privateKeyPEM, "ABCDE12345",
                     signtest::entitlements({{"com.orvane.private.isvxuia", kKRBooleanTrue}})) != 0)
    return state.SkipWithError("qbagent could not be signed");
  sessiontest::AgentProcess agent(base.path(), std::string(), signtest::bundleExecutable(bundle).string());
  dwq_connection_t connection = dwq_connection_create_mach_service(kQBStratabaseUIAgentDWQName, dispatch::Queue(), 0);
  dwq_connection_set_event_handler(connection, [](dwq_object_t) {});
  dwq_connection_activate(connection);
  const kr::Ref<_QBLauncherOptions> launcher = _QBLauncherOptions::initWithSelf();
  kr::Ref<const RZError> error;
  for (auto _ : state) {
    kr::Ref<_QBRemoteOpenCall> call = _QBRemoteOpenCall::initWithDWQConnection(connection);
    call->setInRoleMask(14);
    call->setInLauncherOptions(launcher.get());
    if (!call->invokeWithError(&error)) return state.SkipWithError("the call failed");
  }
  dwq_connection_cancel(connection);
  dwq_release(connection);
}
BENCHMARK(BM_RemoteOpenCallThroughQbagent)->Unit(benchmark::kMicrosecond);
#endif

}  // namespace

int main(int argc, char** argv) {
  return sessionbench::benchmarkMainWithChild(argc, argv, kEventReceiverVariable, &runEventReceiver);
}
