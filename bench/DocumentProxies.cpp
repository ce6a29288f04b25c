// A document proxy's handler among 200, 2,000 and 10,000 registered
// applications, one of which claims "public.mpeg": the document query for a
// name and that type, stopped after its first application proxy (the
// handler), against the application proxy made for an identifier. Target:
// no more than the application proxy's own figures.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>

#include "Quaybell/database/QBDatabaseContext.h"
#include "Quaybell/proxies/QBApplicationProxy.h"
#include "Quaybell/proxies/QBDocumentProxy.h"
#include "Source/records/UnitNodeFixture.h"
#include "Source/tables/BundleFixtures.h"
#include "Source/tables/ServedStore.h"
#include "Source/types/TypeTestSupport.h"
#include "database/QBDatabaseContext.h"
#include "tables/QBRegistrationServices.h"

namespace {

// count applications over the built-in types; the middle one claims
// "public.mpeg" as its owner.
struct Applications {
  typestest::TypeDatabase db{typestest::defaultSessionKey()};
  std::string claimant;
  explicit Applications(int count) {
    // The bundles are as registered: lookups never re-register the shared
    // folder (the node check gives the absent answer).
    Quaybell::RegistrationServices registration = Quaybell::Hooks<Quaybell::RegistrationServices>::get();
    registration._QBNodeHasChanged = Quaybell::RegistrationServices{}._QBNodeHasChanged;
    (void)Quaybell::Hooks<Quaybell::RegistrationServices>::install(registration);
    (void)db.loadPellmark();
    tablestest::BundleFactory make(db);
    QBContainerID container = 0;
    (void)_QBContainerAdd(db, &container,
                          QBContainerData{kQBContainerFlagLocal, kQBContainerStateMounted, 0, 700000000, 1, 0, 0});
    for (int i = 0; i < count; ++i) {
      tablestest::BundleSpec spec;
      spec.identifier = "com.example.App" + std::to_string(i);
      spec.path = "/tmp";
      spec.container = container;
      spec.name = "App" + std::to_string(i);
      spec.alternateNames = {};
      spec.extensions = {};
      spec.schemes = {};
      spec.withService = false;
      spec.withStrings = false;
      const QBBundleID unit = make.add(spec);
      if (i != count / 2) continue;
      claimant = spec.identifier;
      const VXStoreUnitID claim = make.claim(unit, kQBClaimFlagDocumentType, kQBBindingMapJWX, {"public.mpeg"});
      QBClaimData data = *_QBClaimGet(db, claim);
      data.rank = kQBHandlerRankOwner;
      data.roles = kQBRolesViewer | kQBRolesEditor;
      (void)_VXStoreWriteToUnit(db.store(), db.schema().claimTable, claim, 0, sizeof data, &data);
      QBBundleData bundle = *_QBBundleGet(db, unit);
      bundle.claims = make.numbers({uint32_t(claim)});
      (void)_VXStoreWriteToUnit(db.store(), db.schema().bundleTable, unit, 0, sizeof bundle, &bundle);
    }
  }
};

Applications& applications(int count) {
  static std::map<int, std::unique_ptr<Applications>> made;
  std::unique_ptr<Applications>& slot = made[count];
  if (!slot) slot = std::make_unique<Applications>(count);
  return *slot;
}

// The first application the document query yields, or null.
QBApplicationProxy::Ref documentHandler(const _QBDocumentProxyBindingQuery& query) {
  QBApplicationProxy::Ref first;
  query._enumerateWithDWQConnection(nullptr, [&](const _QBQueryResult* result, const RZError*) {
    first = QBApplicationProxy::Ref(rz::cast<QBApplicationProxy>(result));
    return false;
  });
  return first;
}

void BM_DocumentProxyHandler(benchmark::State& state) {
  Applications& apps = applications(int(state.range(0)));
  tablestest::ServedStore served;
  if (!served.start(apps.db)) return state.SkipWithError("no read service");
  QBDocumentProxy::Ref proxy = QBDocumentProxy::documentProxyForName(KRSTR("clip.mpg"), KRSTR("public.mpeg"), nullptr);
  _QBDocumentProxyBindingQuery::Ref query = _QBDocumentProxyBindingQuery::initWithDocumentProxy(proxy.get(), 0, nullptr);
  QBApplicationProxy::Ref first = documentHandler(*query);
  if (!first || !KREqual(first->bundleIdentifier(), kr::makeString(apps.claimant).get()))
    return state.SkipWithError("the claimant is not the handler");
  _QBDatabaseContextSetDetachProxyObjects(state.range(1) != 0);
  for (auto _ : state) benchmark::DoNotOptimize(documentHandler(*query));
  _QBDatabaseContextSetDetachProxyObjects(true);
}
BENCHMARK(BM_DocumentProxyHandler)
    ->ArgNames({"apps", "detach"})
    ->ArgsProduct({{200, 2000, 10000}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

// The application proxy for the claimant's identifier in a context of its
// own, as the document query makes one.
void BM_ApplicationProxyForIdentifierServed(benchmark::State& state) {
  Applications& apps = applications(int(state.range(0)));
  tablestest::ServedStore served;
  if (!served.start(apps.db)) return state.SkipWithError("no read service");
  kr::Ref<KRStringRef> identifier = kr::makeString(apps.claimant);
  _QBDatabaseContextSetDetachProxyObjects(state.range(1) != 0);
  for (auto _ : state) {
    Quaybell::Database::Context context;
    benchmark::DoNotOptimize(QBApplicationProxy::applicationProxyForIdentifier(identifier.get(), context));
  }
  _QBDatabaseContextSetDetachProxyObjects(true);
}
BENCHMARK(BM_ApplicationProxyForIdentifierServed)
    ->ArgNames({"apps", "detach"})
    ->ArgsProduct({{200, 2000, 10000}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);


}  // namespace

// ---- The default web browser, from an entitled client to another process ----
// A real qbd under a temporary root, with two registered browsers. A signed
// copy of this program holding the change-handlers entitlement is the
// client: per command it makes one browser the default through the
// workspace's setter and says when it called and when the completion ran
// (the steady clock, which all processes share). The change is durable
// when the completion runs (qbd writes the preferences before it replies);
// target 2 ms. This process is the other one: it reads the default as any
// client does until it names the new browser; target: within the store's
// save latency (0.5 s) + 1 ms. Both run under each value of
// "newDefaultApps2024" (flag 1: the browser category; flag 0: the "http"
// and "https" handlers and "public.html").

#include <chrono>
#include <sstream>
#include <thread>

#include "Platform/Security/SigningTestSupport.h"
#include "Quaybell/proxies/QBApplicationWorkspace.h"
#include "Quaybell/records/QBApplicationRecord.h"
#include "Source/database/DaemonProcessSupport.h"
#include "Source/proxies/ProxyWorld.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kBrowserSetterRole = "browser-setter";
const char* const kBrowsers[] = {"com.example.BenchBrowserA", "com.example.BenchBrowserB"};

const char* flagsFor(int64_t flag) {
  return flag ? "Quaybell/newDefaultApps2024" : "Quaybell/newDefaultApps2024=0";
}

long long steadyNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The client role: "set <flag> <identifier>" answers "<called> <completed>
// <code>", the code 0 on success.
int runBrowserSetter() {
  const QBApplicationWorkspace& ws = *QBApplicationWorkspace::defaultWorkspace();
  dbprocess::serveCommands([&](const std::string& command, std::istringstream& words) {
    if (command != "set") return;
    int flag = 0;
    std::string identifier;
    words >> flag >> identifier;
    ::setenv("QB_FEATURE_FLAGS", flagsFor(flag), 1);
    kr::Ref<const RZError> error;
    kr::Ref<QBApplicationRecord> record =
        QBApplicationRecord::initWithBundleIdentifier(kr::makeString(identifier).get(), false, &error);
    if (!record) return dbprocess::say("-1 -1 " + std::to_string(error ? error->code() : -1));
    std::mutex lock;
    std::condition_variable done;
    long long completed = -1, code = 0;
    const long long called = steadyNanoseconds();
    ws.setDefaultWebBrowserToApplicationRecord(record.get(), [&](bool ok, const RZError* failure) {
      std::lock_guard<std::mutex> guard(lock);
      completed = steadyNanoseconds();
      code = ok ? 0 : failure ? failure->code() : -1;
      done.notify_all();
    });
    std::unique_lock<std::mutex> guard(lock);
    done.wait_for(guard, std::chrono::seconds(10), [&] { return completed >= 0; });
    dbprocess::say(std::to_string(called) + " " + std::to_string(completed) + " " + std::to_string(code));
  });
  return 0;
}

// The trust anchor of the signed client, in the environment before qbd
// starts; then qbd, the browsers and the client, made once.
struct BrowserWorld {
  signtest::TestTrustStore trust;
  std::unique_ptr<dbprocess::Child> client;
  BrowserWorld() {
    proxytest::ProxyWorld& world = proxytest::ProxyWorld::shared();
    if (!world.serving()) return;
    for (const char* name : {"BenchBrowserA", "BenchBrowserB"})
      if (!world.registerApplication(proxytest::AppSpec{
              .name = name, .documentTypes = {{"public.html", "Default"}}, .schemes = {"http", "https"}}))
        return;
    _QBContextInvalidate();
    kr::Ref<KRDictionaryRef> entitlements =
        signtest::entitlements({{"com.orvane.private.quaybell.changedefaulthandlers", KRSTR("*")}});
    const fs::path bundle = signtest::makeBundle(trust.dir.path(), "BrowserSetter", "com.example.BrowserSetter",
                                                 fs::read_symlink("/proc/self/exe"));
    if (signtest::sign(bundle, trust.trusted.privateKeyPEM, "ABCDE12345", entitlements.get()) != 0) return;
    auto made = std::make_unique<dbprocess::Child>(kBrowserSetterRole, std::vector<std::string>{}, std::nullopt,
                                                   signtest::bundleExecutable(bundle).string());
    if (made->running() && made->waitFor("ready", std::chrono::seconds(20))) client = std::move(made);
  }
};
BrowserWorld& browserWorld() {
  static BrowserWorld* world = new BrowserWorld;
  return *world;
}

// The default browser as this process reads it ("" for none).
std::string currentBrowser() {
  kr::Ref<const RZError> error;
  kr::Ref<const QBApplicationRecord> current = QBApplicationWorkspaceDefaultApps().defaultApplicationForCategory(1, &error);
  return current && current->bundleIdentifier() ? std::string(kr::utf8(current->bundleIdentifier())) : "";
}

struct BrowserChange {
  long long called = -1, completed = -1, seen = -1;
};

// The client makes identifier the default; this process then waits (at most
// 10 s) until it reads it, when watch is set.
std::optional<BrowserChange> changeBrowser(dbprocess::Child& client, int64_t flag, const char* identifier, bool watch) {
  BrowserChange change;
  long long code = -1;
  std::istringstream reply(client.ask("set " + std::to_string(flag) + " " + identifier));
  reply >> change.called >> change.completed >> code;
  if (code != 0 || change.completed < 0) return std::nullopt;
  if (!watch) return change;
  const long long limit = steadyNanoseconds() + 10'000'000'000LL;
  while (steadyNanoseconds() < limit) {
    if (currentBrowser() == identifier) {
      change.seen = steadyNanoseconds();
      return change;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  return std::nullopt;
}

// The setter's call to its completion: the browser set durably.
void BM_WorkspaceDefaultBrowserSetDurably(benchmark::State& state) {
  BrowserWorld& world = browserWorld();
  if (!world.client) return state.SkipWithError("no qbd, browsers or signed client");
  testsupport::ScopedEnv flags("QB_FEATURE_FLAGS", flagsFor(state.range(0)));
  int64_t i = 0;
  for (auto _ : state) {
    std::optional<BrowserChange> change = changeBrowser(*world.client, state.range(0), kBrowsers[i++ % 2], false);
    if (!change) return state.SkipWithError("the client's change failed");
    state.SetIterationTime(double(change->completed - change->called) / 1e9);
  }
}
BENCHMARK(BM_WorkspaceDefaultBrowserSetDurably)
    ->ArgName("flag")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// The setter's call to the moment this process reads the new browser; the
// counters say how long after the client's completion that was.
void BM_WorkspaceDefaultBrowserSeenInAnotherProcess(benchmark::State& state) {
  BrowserWorld& world = browserWorld();
  if (!world.client) return state.SkipWithError("no qbd, browsers or signed client");
  testsupport::ScopedEnv flags("QB_FEATURE_FLAGS", flagsFor(state.range(0)));
  (void)currentBrowser();  // maps the store outside the timing
  int64_t i = 0;
  double afterCompletion = 0, worst = 0;
  for (auto _ : state) {
    std::optional<BrowserChange> change = changeBrowser(*world.client, state.range(0), kBrowsers[i++ % 2], true);
    if (!change) return state.SkipWithError("the change failed or was never seen here");
    const double late = double(std::max(0LL, change->seen - change->completed)) / 1e6;
    afterCompletion += late;
    worst = std::max(worst, late);
    state.SetIterationTime(double(change->seen - change->called) / 1e9);
  }
  state.counters["after_completion_ms"] = benchmark::Counter(afterCompletion, benchmark::Counter::kAvgIterations);
  state.counters["worst_after_completion_ms"] = worst;
}
BENCHMARK(BM_WorkspaceDefaultBrowserSeenInAnotherProcess)
    ->ArgName("flag")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(30)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (const char* role = std::getenv("QBDB_TEST_ROLE"))
    return std::string(role) == kBrowserSetterRole ? runBrowserSetter() : 2;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

