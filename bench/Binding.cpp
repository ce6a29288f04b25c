// Binding-evaluation benchmarks: one comparison of two candidates, decided
// early (by the handler rank), late (by the identifiers) or not at all (two
// copies whose cached paths tie), in stores of 200, 2,000 and 10,000
// bundles; and the bounded selection of the best 32 of 200 candidates. None
// allocates.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <deque>

#include "AllocationCounting.h"
#include "Quaybell/database/QBContext.h"
#include "Source/tables/ScratchDatabase.h"
#include "binding/BindingAdmission.h"
#include "binding/BindingSelection.h"
#include "binding/MallocZoneResource.h"
#include "binding/QBBindingComparison.h"
#include "tables/QBBindingServices.h"

namespace {

using benchalloc::measure;
using namespace Quaybell::BindingEvaluation;

struct Store {
  tablestest::ScratchDatabase db;
  std::deque<QBBundleData> bundles;
  std::deque<QBClaimData> claims;
  explicit Store(int count) {
    for (int i = 0; i < count; ++i) {
      char identifier[32];
      std::snprintf(identifier, sizeof identifier, "com.example.app%05d", i);
      QBBundleData& data = bundles.emplace_back();
      data._clas = kQBBundleClassApplication;
      data.identifier = db.string(identifier);
      data.base.version = QBVersionNumber{1, 0, 0, 0};
      QBClaimData& claim = claims.emplace_back();
      claim.rank = QBHandlerRank(i % 4);
      claim.roles = kQBRolesViewer;
    }
  }
  ExtendedBinding binding(int i) {
    return ExtendedBinding(QBBundleID(4 * (i + 1)), &bundles[size_t(i)], VXStoreUnitID(4 * (i + 1) + 2),
                           &claims[size_t(i)]);
  }
};

Store& store(int count) {
  static Store* stores[3] = {};
  const int slot = count == 200 ? 0 : count == 2000 ? 1 : 2;
  if (!stores[slot]) stores[slot] = new Store(count);
  return *stores[slot];
}

void BM_CompareDecidedByRank(benchmark::State& state) {
  Store& s = store(int(state.range(0)));
  ExtendedBinding a = s.binding(3), b = s.binding(2);  // ranks 3 and 2
  const ComparisonScope scope{s.db.get(), 0, false};
  measure(state, [&] { benchmark::DoNotOptimize(compareBindings(scope, a, b)); });
}
BENCHMARK(BM_CompareDecidedByRank)->Arg(200)->Arg(2000)->Arg(10000);

void BM_CompareDecidedByIdentifier(benchmark::State& state) {
  Store& s = store(int(state.range(0)));
  ExtendedBinding a = s.binding(5), b = s.binding(1);  // both rank 1
  const ComparisonScope scope{s.db.get(), 0, false};
  measure(state, [&] { benchmark::DoNotOptimize(compareBindings(scope, a, b)); });
}
BENCHMARK(BM_CompareDecidedByIdentifier)->Arg(200)->Arg(2000)->Arg(10000);

void BM_CompareUndecided(benchmark::State& state) {
  Store& s = store(int(state.range(0)));
  ExtendedBinding a = s.binding(7), b = s.binding(7);
  a.cachedPath = kr::makeString("/Applications/App.app");
  b.cachedPath = kr::makeString("/Applications/App.app");
  const ComparisonScope scope{s.db.get(), 0, false};
  measure(state, [&] { benchmark::DoNotOptimize(compareBindings(scope, a, b)); });
}
BENCHMARK(BM_CompareUndecided)->Arg(200)->Arg(2000)->Arg(10000);

void BM_SelectBest32Of200(benchmark::State& state) {
  Store& s = store(200);
  QBContext context{kr::Ref<_QBDatabase>(s.db.get())};
  Quaybell::BindingEvaluator evaluator = Quaybell::BindingEvaluator::CreateWithJWX(KRSTR("public.data"), nullptr);
  evaluator.setOptions(kQBBindSkipChecks);
  State evaluation(&context, evaluator);
  BindingList list(&Quaybell::MallocZoneResource::shared());
  list.reserve(200);
  for (int i = 0; i < 200; ++i) list.push_back(s.binding(i));
  for (ExtendedBinding& b : list) (void)isBindingOK(evaluation, b);  // admission is cached per binding
  measure(state, [&] { selectBest(evaluation, list, 32); });
}
BENCHMARK(BM_SelectBest32Of200);

}  // namespace
