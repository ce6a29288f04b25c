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
