// Bundle proxy benchmarks among 200, 2,000 and 10,000 registered
// applications: the is-installed question's record lookup of an application
// by bundle identifier, and the application proxy made for an identifier in
// an open context (a new proxy, with its record, each time): with the
// records kept attached (detach 0, as inside a database-context access) and
// resolved and detached as they are made (detach 1, a thread's default).
#include <benchmark/benchmark.h>

#include <string>

#include "Quaybell/database/QBDatabaseContext.h"
#include "Quaybell/proxies/QBApplicationProxy.h"
#include "Quaybell/tables/QBBundleLookup.h"
#include "RegisteredApplications.h"

namespace {

kr::Ref<KRStringRef> middle(int64_t count) { return kr::makeString("com.example.App" + std::to_string(count / 2)); }

void BM_IsInstalledLookup(benchmark::State& state) {
  Applications& apps = applications(int(state.range(0)));
  kr::Ref<KRStringRef> identifier = middle(state.range(0));
  QBBundleID unit = 0;
  const QBBundleData* data = nullptr;
  if (_QBBundleFindWithInfo(&apps.context, 0, identifier.get(), false, kQBBundleClassApplication, 0,
                            QBVersionNumber{}, &unit, &data) != 0) {
    state.SkipWithError("the application is not found");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(_QBBundleFindWithInfo(&apps.context, 0, identifier.get(), false,
                                                   kQBBundleClassApplication, 0, QBVersionNumber{}, &unit, &data));
    benchmark::DoNotOptimize(data);
  }
}
BENCHMARK(BM_IsInstalledLookup)->ArgName("apps")->Arg(200)->Arg(2000)->Arg(10000);

void BM_ApplicationProxyForIdentifier(benchmark::State& state) {
  Applications& apps = applications(int(state.range(0)));
  kr::Ref<KRStringRef> identifier = middle(state.range(0));
  _QBDatabaseContextSetDetachProxyObjects(state.range(1) != 0);
  QBApplicationProxy::Ref first = QBApplicationProxy::applicationProxyForIdentifier(identifier.get(), &apps.context);
  if (!first || !first->correspondingApplicationRecord()) {
    state.SkipWithError("the application has no record");
    return;
  }
  for (auto _ : state)
    benchmark::DoNotOptimize(QBApplicationProxy::applicationProxyForIdentifier(identifier.get(), &apps.context));
  _QBDatabaseContextSetDetachProxyObjects(true);
}
BENCHMARK(BM_ApplicationProxyForIdentifier)
    ->ArgNames({"apps", "detach"})
    ->ArgsProduct({{200, 2000, 10000}, {0, 1}});

}  // namespace
