// The older interface's plug-in look-ups over stores of 200, 2,000 and
// 10,000 plug-ins served by a read service in this process, each query
// opening its own context as a client's does: a plug-in proxy by identifier
// (one proxy, and an identifier bound to eight plug-ins, whose cost per
// proxy is the difference), and a query dictionary naming an extension
// point of ten plug-ins (candidates from binding map 12).
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>

#include "Quaybell/database/QBDatabaseContext.h"
#include "Quaybell/proxies/QBHookwellProxy.h"
#include "Quaybell/proxies/QBPlugInQueryWithQueryDictionary.h"
#include "Quaybell/tables/QBExtensionPointData.h"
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
    for (int p = 0; p < count / kPerPoint; ++p) {
      QBExtensionPointData point{};
      point.identifier = db.string("com.example.point" + std::to_string(p));
      point.platform = 1;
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
