// The older interface's plug-in look-ups over stores of 200, 2,000 and
// 10,000 plug-ins served by a read service in this process, each query
// opening its own context as a client's does: a plug-in proxy by identifier
// (one proxy, and an identifier bound to eight plug-ins, whose cost per
// proxy is the difference), and a query dictionary naming an extension
// point of ten plug-ins (candidates from binding map 12). The points carry an
// SDK dictionary, as registered ones do.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>

#include "Quaybell/database/QBDatabaseContext.h"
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

}  // namespace
