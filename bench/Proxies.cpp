// The older interface's plug-in look-ups over stores of 200, 2,000 and
// 10,000 plug-ins served by a read service in this process, each query
// opening its own context as a client's does: a plug-in proxy by identifier
// (one proxy, and an identifier bound to eight plug-ins, whose cost per
// proxy is the difference), and a query dictionary naming an extension
// point of ten plug-ins (candidates from binding map 12). The points carry an
// SDK dictionary, as registered ones do.
//
// The workspace's queries over stores of 200, 2,000 and 10,000 registered
// applications, likewise served: is an application installed, the proxy of
// an identifier, the applications of a URL (one handler, and a scheme of
// eight, whose cost per handler is the difference), the first query of a
// client whose database is not mapped yet, a request to the read service,
// and opening a URL through the workspace with the request path's open
// replaced by one that answers at once (what the workspace and the open
// core add to a launch).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "Quaybell/binding/QBDefaultHandlerQueries.h"
#include "Quaybell/database/QBDatabaseContext.h"
#include "Quaybell/database/QBDReadServiceClient.h"
#include "Quaybell/proxies/QBApplicationWorkspace+Open.h"
#include "Quaybell/proxies/QBApplicationWorkspace+Queries.h"
#include "Quaybell/proxies/QBApplicationWorkspace+URLQueries.h"
#include "Quaybell/session/QBSessionASN.h"
#include "Source/tables/BundleFixtures.h"
#include "Source/types/TypeTestSupport.h"
#include "database/QBDReadServiceClient.h"
#include "open/QBOpenRoutingCalls.h"
#include "tables/QBRegistrationServices.h"
#include "Quaybell/proxies/QBHookwellProxy.h"
#include "Quaybell/proxies/QBPlugInQueryWithQueryDictionary.h"
#include "Quaybell/tables/QBExtensionPointData.h"
#include "Quaybell/tables/QBPlist.h"
#include "Source/records/UnitNodeFixture.h"
#include "Source/tables/ServedStore.h"

namespace {

constexpr int kPerPoint = 10;
constexpr int kShared = 8;

// count plug-ins over count / 10 extension points; "com.example.shared" is
// the identifier of eight more.
struct Store {
  tablestest::ScratchDatabase db;
  explicit Store(int count) {
    QBContainerID container = 0;
    (void)_QBContainerAdd(db, &container,
                          QBContainerData{kQBContainerFlagLocal, kQBContainerStateMounted, 0, 700000000, 1, 0, 0});
    const QBAliasID folder = recordstest::pathAlias(db, "/tmp");
    auto add = [&](const std::string& identifier, const std::string& point, int n) {
      QBPluginData data{};
      data.base.exactIdentifier = data.identifier = db.string(identifier);
      data.base.platform = 1;
      data.base._sliceMask = kQBSliceMaskX86_64 | kQBSliceMaskARM64;
      data.base.container = container;
      data.base.bookmark = folder;
      data.rawExtensionPointIdentifier = data.extensionPointName = db.string(point);
      char uuid[37];
      std::snprintf(uuid, sizeof uuid, "8A3C2B7E-0F61-4C9B-9D27-%012X", unsigned(n));
      data.uuid = db.string(uuid);
      (void)_QBPluginAdd(db, data);
    };
    // Each point carries an SDK dictionary, as registered points do, so that
    // a proxy merges it into its Info dictionary rather than logging its lack.
    const void* sdkKeys[] = {KRSTR("RZExtensionPointIdentifier")};
    const void* sdkValues[] = {KRSTR("com.example.point")};
    kr::Ref<KRDictionaryRef> sdk = kr::adopt(KRDictionaryCreate(nullptr, sdkKeys, sdkValues, 1,
                                                                &kKRTypeDictionaryKeyCallBacks,
                                                                &kKRTypeDictionaryValueCallBacks));
    const QBPlistID sdkUnit = _QBPlistAdd(db, sdk.get());
    for (int p = 0; p < count / kPerPoint; ++p) {
      QBExtensionPointData point{};
      point.identifier = db.string("com.example.point" + std::to_string(p));
      point.platform = 1;
      point.sdkDictionary = sdkUnit;
      (void)_QBExtensionPointAdd(db, point);
    }
    for (int i = 0; i < count; ++i)
      add("com.example.plugin" + std::to_string(i), "com.example.point" + std::to_string(i / kPerPoint), i);
    for (int i = 0; i < kShared; ++i) add("com.example.shared", "com.example.point0", count + i);
  }
};

Store& store(int count) {
  static std::map<int, std::unique_ptr<Store>> stores;
  std::unique_ptr<Store>& slot = stores[count];
  if (!slot) slot = std::make_unique<Store>(count);
  return *slot;
}

// Serves the store for one benchmark; the first query maps it outside the
// timing.
struct Served {
  tablestest::ServedStore served;
  Served(benchmark::State& state, Store& s) {
    if (!served.start(s.db)) state.SkipWithError("no read service");
    (void)QBHookwellProxy::hookwellProxyForIdentifier(KRSTR("com.example.plugin0"));
  }
};

// Runs the query per iteration; counts what it yields per iteration.
void runQuery(benchmark::State& state, const QBPlugInQuery* query, const char* counter) {
  int yielded = 0;
  for (auto _ : state)
    enumeratePluginsMatchingQuery(query, [&](const QBHookwellProxy* proxy, const RZError*, bool*) {
      benchmark::DoNotOptimize(proxy);
      ++yielded;
    });
  state.counters[counter] = benchmark::Counter(double(yielded), benchmark::Counter::kAvgIterations);
}

void BM_PluginProxyForIdentifier(benchmark::State& state) {
  Store& s = store(int(state.range(0)));
  Served served(state, s);
  kr::Ref<KRStringRef> asked = kr::makeString("com.example.plugin" + std::to_string(state.range(0) / 2));
  for (auto _ : state) benchmark::DoNotOptimize(QBHookwellProxy::hookwellProxyForIdentifier(asked.get()));
  state.counters["plug-ins"] = double(state.range(0));
}
BENCHMARK(BM_PluginProxyForIdentifier)->Arg(200)->Arg(2000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// The same on a thread whose records stay attached: the proxy's record
// resolves nothing ahead, which shows what resolving and detaching costs.
void BM_PluginProxyForIdentifierAttached(benchmark::State& state) {
  Store& s = store(int(state.range(0)));
  Served served(state, s);
  kr::Ref<KRStringRef> asked = kr::makeString("com.example.plugin" + std::to_string(state.range(0) / 2));
  _QBDatabaseContextSetDetachProxyObjects(false);
  for (auto _ : state) benchmark::DoNotOptimize(QBHookwellProxy::hookwellProxyForIdentifier(asked.get()));
  _QBDatabaseContextSetDetachProxyObjects(true);
}
BENCHMARK(BM_PluginProxyForIdentifierAttached)->Arg(2000)->Unit(benchmark::kMicrosecond);

void BM_PluginQueryForSharedIdentifier(benchmark::State& state) {
  Store& s = store(int(state.range(0)));
  Served served(state, s);
  kr::Ref<const QBPlugInQuery> query = QBPlugInQuery::pluginQueryWithIdentifier(KRSTR("com.example.shared"));
  runQuery(state, query.get(), "proxies");
}
BENCHMARK(BM_PluginQueryForSharedIdentifier)->Arg(200)->Arg(2000)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_PluginsByExtensionPoint(benchmark::State& state) {
  Store& s = store(int(state.range(0)));
  Served served(state, s);
  kr::Ref<KRStringRef> point = kr::makeString("com.example.point" + std::to_string(state.range(0) / kPerPoint / 2));
  const void* keys[] = {KRSTR("RZExtensionPointName")};
  const void* values[] = {point.get()};
  kr::Ref<KRDictionaryRef> dictionary = kr::adopt(
      KRDictionaryCreate(nullptr, keys, values, 1, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  kr::Ref<const QBPlugInQuery> query = QBPlugInQuery::pluginQueryWithQueryDictionary(dictionary.get(), {});
  runQuery(state, query.get(), "candidates");
}
BENCHMARK(BM_PluginsByExtensionPoint)->Arg(200)->Arg(2000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// ---- The workspace ----

constexpr int kSharedHandlers = 8;

// count applications "com.example.App<i>", each the one handler of its
// scheme "x-app<i>"; the first eight also handle "x-shared".
struct Applications {
  typestest::TypeDatabase db{typestest::defaultSessionKey()};
  explicit Applications(int count) {
    // The bundles are as registered: lookups never re-register the folder.
    Quaybell::RegistrationServices registration = Quaybell::Hooks<Quaybell::RegistrationServices>::get();
    registration._QBNodeHasChanged = Quaybell::RegistrationServices{}._QBNodeHasChanged;
    (void)Quaybell::Hooks<Quaybell::RegistrationServices>::install(registration);
    (void)db.loadPellmark();
    tablestest::BundleFactory make(db);
    QBBundleBaseData head{};
    recordstest::giveNode(db, head);
    char scratch[] = "/tmp/qb-bench-proxies.XXXXXX";
    const std::string folder = ::mkdtemp(scratch) ? scratch : "/tmp";
    for (int i = 0; i < count; ++i) {
      tablestest::BundleSpec spec;
      spec.identifier = "com.example.App" + std::to_string(i);
      spec.path = "/tmp";
      if (i < kSharedHandlers) {
        // The shared scheme's handlers are told apart by their bundle URLs.
        spec.path = folder + "/App" + std::to_string(i) + ".app";
        std::filesystem::create_directories(spec.path);
      }
      spec.container = head.container;
      spec.name = "App" + std::to_string(i);
      spec.alternateNames = {};
      spec.extensions = {};
      spec.schemes = {"x-app" + std::to_string(i)};
      if (i < kSharedHandlers) spec.schemes.push_back("x-shared");
      spec.withService = false;
      spec.withStrings = false;
      (void)make.add(spec);
    }
  }
};

Applications& applications(int count) {
  static std::map<int, std::unique_ptr<Applications>> made;
  std::unique_ptr<Applications>& slot = made[count];
  if (!slot) slot = std::make_unique<Applications>(count);
  return *slot;
}

// This process as a client that has not mapped the database yet.
void forgetTheMappedDatabase() {
  _QBContextInvalidate();
  QBResetDatabaseKnownAvailable(nullptr);
  Quaybell::MapDB::ReadClient::forDomain(nullptr).dropConnection(nullptr);
}

// Serves the applications for one benchmark; the first query maps them
// outside the timing.
struct ServedApplications {
  tablestest::ServedStore served;
  ServedApplications(benchmark::State& state, Applications& apps) {
    forgetTheMappedDatabase();
    if (!served.start(apps.db)) state.SkipWithError("no read service");
    if (!QBApplicationWorkspaceQueries().applicationIsInstalled(KRSTR("com.example.App0")))
      state.SkipWithError("the applications are not served");
  }
  ~ServedApplications() { forgetTheMappedDatabase(); }
};

kr::Ref<KRStringRef> middleApplication(int64_t count) {
  return kr::makeString("com.example.App" + std::to_string(count / 2));
}

void BM_WorkspaceApplicationIsInstalled(benchmark::State& state) {
  ServedApplications served(state, applications(int(state.range(0))));
  kr::Ref<KRStringRef> identifier = middleApplication(state.range(0));
  QBApplicationWorkspaceQueries ws;
  for (auto _ : state) benchmark::DoNotOptimize(ws.applicationIsInstalled(identifier.get()));
}
BENCHMARK(BM_WorkspaceApplicationIsInstalled)->ArgName("apps")->Arg(200)->Arg(2000)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_WorkspaceApplicationProxyForIdentifier(benchmark::State& state) {
  ServedApplications served(state, applications(int(state.range(0))));
  kr::Ref<KRStringRef> identifier = middleApplication(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(QBApplicationProxy::applicationProxyForIdentifier(identifier.get()));
}
BENCHMARK(BM_WorkspaceApplicationProxyForIdentifier)
    ->ArgName("apps")
    ->Arg(200)
    ->Arg(2000)
    ->Arg(10000)
    ->Unit(benchmark::kMicrosecond);

// handlers 1: the middle application's own scheme; 8: the shared scheme.
void BM_WorkspaceApplicationsForURL(benchmark::State& state) {
  ServedApplications served(state, applications(int(state.range(0))));
  const std::string scheme = state.range(1) == 1 ? "x-app" + std::to_string(state.range(0) / 2) : "x-shared";
  kr::Ref<KRURLRef> url = kr::adopt(KRURLCreateWithString(nullptr, kr::makeString(scheme + ":item").get(), nullptr));
  QBApplicationWorkspaceURLQueries ws;
  KRIndex listed = 0;
  for (auto _ : state) listed = KRArrayGetCount(ws.applicationsAvailableForOpeningURL(url.get()).get());
  state.counters["listed"] = double(listed);
}
BENCHMARK(BM_WorkspaceApplicationsForURL)
    ->ArgNames({"apps", "handlers"})
    ->ArgsProduct({{200, 2000, 10000}, {1, kSharedHandlers}})
    ->Unit(benchmark::kMicrosecond);

// The proxies alone of what the shared scheme lists, made from the same
// bundle URLs: the applications-for-a-URL figure less this is the cost of
// the look-up and the list.
void BM_WorkspaceProxiesOfTheSharedHandlers(benchmark::State& state) {
  ServedApplications served(state, applications(int(state.range(0))));
  kr::Ref<KRURLRef> url = kr::adopt(KRURLCreateWithString(nullptr, KRSTR("x-shared:item"), nullptr));
  kr::Ref<KRArrayRef> handlers = kr::adopt(QBCopyApplicationURLsForURL(url.get(), 0xE));
  const KRIndex count = handlers ? KRArrayGetCount(handlers.get()) : 0;
  for (auto _ : state)
    for (KRIndex i = 0; i < count; ++i)
      benchmark::DoNotOptimize(QBApplicationProxy::applicationProxyForBundleURL(
          static_cast<KRURLRef>(KRArrayGetValueAtIndex(handlers.get(), i))));
  state.counters["proxies"] = double(count);
}
BENCHMARK(BM_WorkspaceProxiesOfTheSharedHandlers)->ArgName("apps")->Arg(200)->Arg(2000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// The first question of a client: the database is mapped again first.
void BM_WorkspaceFirstQueryInAFreshClient(benchmark::State& state) {
  ServedApplications served(state, applications(int(state.range(0))));
  kr::Ref<KRStringRef> identifier = middleApplication(state.range(0));
  QBApplicationWorkspaceQueries ws;
  for (auto _ : state) {
    state.PauseTiming();
    forgetTheMappedDatabase();
    state.ResumeTiming();
    benchmark::DoNotOptimize(ws.applicationIsInstalled(identifier.get()));
  }
}
BENCHMARK(BM_WorkspaceFirstQueryInAFreshClient)->ArgName("apps")->Arg(200)->Arg(2000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// One round trip to the read service (refused: this program has no mapping
// entitlement, which the service checks first).
void BM_WorkspaceDaemonCall(benchmark::State& state) {
  ServedApplications served(state, applications(200));
  const void* member = KRSTR("com.example.App1");
  kr::Ref<KRSetRef> identifiers = kr::adopt(KRSetCreate(nullptr, &member, 1, &kKRTypeSetCallBacks));
  QBApplicationWorkspaceQueries ws;
  for (auto _ : state) {
    kr::Ref<const RZError> error;
    benchmark::DoNotOptimize(ws.hxoUUIDsForBundleIdentifiers(identifiers.get(), &error));
    if (!error) state.SkipWithError("no answer");
  }
}
BENCHMARK(BM_WorkspaceDaemonCall)->Unit(benchmark::kMicrosecond);

// openURL:configuration:error: whose request path answers at once with a
// serial number: the workspace's and the open core's own cost.
void BM_WorkspaceOpenURLWithoutTheLaunch(benchmark::State& state) {
  Quaybell::Open::RoutingCalls calls;
  Quaybell::Open::installRequestPathCalls(calls);
  calls.openStuffWithPreSanitizedURLs = [](KRArrayRef, QBRolesMask, const OVKeyDesc*, const QBApplicationParameters_V1*,
                                           _QBOpen2Options*, QBLaunchPSN* outPSNs, int64_t count, KRURLRef*,
                                           uint8_t* launched, kr::Ref<const RZError>*) {
    if (outPSNs && count > 0) outPSNs[0] = QBLaunchPSN{0, 4242};
    if (launched) *launched = 1;
    return true;
  };
  Quaybell::Open::setRoutingCalls(std::move(calls));
  kr::Ref<KRURLRef> url = kr::adopt(KRURLCreateWithString(nullptr, KRSTR("x-app1:item"), nullptr));
  QBApplicationWorkspaceOpen ws;
  for (auto _ : state) {
    kr::Ref<const RZError> error;
    kr::Ref<KRDictionaryRef> result = ws.openURL(url.get(), nullptr, &error);
    if (!result) {
      state.SkipWithError("the open failed");
      break;
    }
  }
  Quaybell::Open::RoutingCalls real;
  Quaybell::Open::installRequestPathCalls(real);
  Quaybell::Open::setRoutingCalls(std::move(real));
}
BENCHMARK(BM_WorkspaceOpenURLWithoutTheLaunch)->Unit(benchmark::kMicrosecond);

}  // namespace

// ---- Plug-in notices to a workspace observer ----
// From the notify layer's delivery of a plug-in notice to the observer's
// event on the callback queue: the registered notice resolves its UUID
// through the served store's extension records; the removal notice builds
// its proxy from the values; the posted one goes through the distributed
// notification centre of this process first.

#include <condition_variable>
#include <mutex>

#include "Kelvane/KRUUID.h"
#include "Ostrabase/RZDistributedNotificationCenter.h"
#include "Quaybell/proxies/QBApplicationWorkspace.h"
#include "Quaybell/proxies/QBApplicationWorkspaceRemoteObserver.h"

namespace {

class Waiter final : public QBApplicationWorkspaceObserver {
 public:
  static kr::Ref<Waiter> make() { return kr::Ref<Waiter>::adopt(new Waiter()); }
  QBWorkspaceObserverMethods implementedOptionalMethods() const override {
    return QBWorkspaceObserverPluginsDidInstall | QBWorkspaceObserverPluginsDidUninstall;
  }
  void pluginsDidInstall(KRArrayRef p) const override { arrived(p); }
  void pluginsDidUninstall(KRArrayRef p) const override { arrived(p); }
  // Waits for the next event; its proxy count, or -1 after a second.
  long next() const {
    std::unique_lock<std::mutex> guard(lock_);
    const bool got = changed_.wait_for(guard, std::chrono::seconds(1), [&] { return events_ > taken_; });
    if (!got) return -1;
    ++taken_;
    return last_;
  }

 private:
  void arrived(KRArrayRef p) const {
    std::lock_guard<std::mutex> guard(lock_);
    last_ = p ? long(KRArrayGetCount(p)) : 0;
    ++events_;
    changed_.notify_all();
  }
  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  mutable long events_ = 0, taken_ = 0, last_ = 0;
};

kr::Ref<KRDictionaryRef> dictionaryOf(KRTypeRef key, KRTypeRef value) {
  const void* keys[] = {key};
  const void* values[] = {value};
  return kr::adopt(
      KRDictionaryCreate(nullptr, keys, values, 1, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
}

kr::Ref<KRDictionaryRef> removalInfo() {
  const void* keys[] = {KRSTR("KRBundleIdentifier"), KRSTR("RZExtensionIdentifier"), KRSTR("KRBundleVersion"),
                        KRSTR("_QBBundlePath")};
  const void* values[] = {KRSTR("com.example.plugin1"), KRSTR("com.example.plugin1"), KRSTR("1"), KRSTR("/tmp/P.appex")};
  kr::Ref<KRDictionaryRef> entry = kr::adopt(
      KRDictionaryCreate(nullptr, keys, values, 4, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  return dictionaryOf(KRSTR("8A3C2B7E-0F61-4C9B-9D27-000000000001"), entry.get());
}

void runNotices(benchmark::State& state, const char* name, KRDictionaryRef info, bool post) {
  kr::Ref<Waiter> waiter = Waiter::make();
  QBApplicationWorkspace* ws = QBApplicationWorkspace::defaultWorkspace();
  ws->addObserver(waiter.get());
  kr::Ref<KRStringRef> notification = kr::makeString(name);
  long proxies = 0;
  for (auto _ : state) {
    if (post)
      (void)RZDistributedNotificationCenter::defaultCenter()->postNotificationName(notification.get(), nullptr, info);
    else
      QBApplicationWorkspaceNotificationCallback(ws, notification.get(), info, 0);
    proxies = waiter->next();
    if (proxies != 1) {
      state.SkipWithError("the observer got no plug-in");
      break;
    }
  }
  ws->removeObserver(waiter.get());
}

void BM_PluginRegisteredNoticeToObserver(benchmark::State& state) {
  Served served(state, store(int(state.range(0))));
  kr::Ref<KRDictionaryRef> info = dictionaryOf(KRSTR("8A3C2B7E-0F61-4C9B-9D27-000000000001"), KRSTR("x"));
  runNotices(state, "com.orvane.Quaybell.pluginsregistered", info.get(), false);
}
BENCHMARK(BM_PluginRegisteredNoticeToObserver)->Arg(200)->Arg(2000)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_PluginRemovalNoticeToObserver(benchmark::State& state) {
  kr::Ref<KRDictionaryRef> info = removalInfo();
  runNotices(state, "com.orvane.Quaybell.pluginsunregistered", info.get(), false);
}
BENCHMARK(BM_PluginRemovalNoticeToObserver)->Unit(benchmark::kMicrosecond);

void BM_PostedPluginRemovalToObserver(benchmark::State& state) {
  kr::Ref<KRDictionaryRef> info = removalInfo();
  runNotices(state, "com.orvane.Quaybell.pluginsunregistered", info.get(), true);
}
BENCHMARK(BM_PostedPluginRemovalToObserver)->Unit(benchmark::kMicrosecond);

}  // namespace
