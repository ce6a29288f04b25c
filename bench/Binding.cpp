// Binding-evaluation benchmarks: one comparison of two candidates, decided
// early (by the handler rank), late (by the identifiers) or not at all (two
// copies whose cached paths tie), in stores of 200, 2,000 and 10,000
// bundles; and the bounded selection of the best 32 of 200 candidates. None
// allocates.
//
// Then whole evaluations over stores of 200, 2,000 and 10,000 registered
// applications (records, claims and binding maps as registration writes them,
// the built-in types declared): the default handler of a type and all its
// handlers (8 claim the type itself, 8 its parent, every application a type
// of its own), the default application of a document file (its type worked
// out from the file, one lstat, measured alone beside it), and the default
// handler from 1 and 15 threads. The counter "allocations" counts what an
// evaluation takes from the general heap; the results themselves come from
// the evaluation pool.
#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>

#include "AllocationCounting.h"
#include "Quaybell/database/QBContext.h"
#include "Kelvane/KRURL.h"
#include "Source/tables/BundleFixtures.h"
#include "Source/tables/ScratchDatabase.h"
#include "Source/types/TypeTestSupport.h"
#include "binding/BindingAdmission.h"
#include "binding/BindingRun.h"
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

// A store of registered applications spread over its whole range: 8 claim
// "public.plain-text", 8 its parent "public.text", and every one a type of
// its own, so what a lookup finds stays the same whatever the store's size.
class RegisteredStore {
 public:
  static constexpr int kOwnClaimants = 8;
  static constexpr int kParentClaimants = 8;

  explicit RegisteredStore(int count) : factory_(db_), context_{kr::Ref<_QBDatabase>(db_.get())} {
    (void)db_.loadPellmark();
    for (int i = 0; i < count; ++i) {
      char identifier[40], path[64];
      std::snprintf(identifier, sizeof identifier, "com.example.Editor%05d", i);
      std::snprintf(path, sizeof path, "/Applications/Editor%05d.app", i);
      tablestest::BundleSpec spec;
      spec.identifier = identifier;
      spec.path = path;
      spec.name = identifier + 12;
      spec.alternateNames = {};
      spec.extensions = {};
      spec.schemes = {};
      spec.withService = false;
      const QBBundleID unit = factory_.add(spec);
      std::vector<uint32_t> claims;
      const int stride = count / (kOwnClaimants + kParentClaimants);
      const int slot = i % stride == 0 ? i / stride : -1;
      if (slot >= 0 && slot < kOwnClaimants)
        claims.push_back(claim(unit, "public.plain-text", QBHandlerRank(1 + slot % 3)));
      else if (slot >= kOwnClaimants && slot < kOwnClaimants + kParentClaimants)
        claims.push_back(claim(unit, "public.text", QBHandlerRank(1 + slot % 3)));
      claims.push_back(claim(unit, (std::string("com.example.own") + identifier).c_str(), kQBHandlerRankOwner));
      QBBundleData data = *_QBBundleGet(db_, unit);
      data.claims = factory_.numbers(claims);
      (void)_VXStoreWriteToUnit(db_.store(), db_.schema().bundleTable, unit, 0, sizeof data, &data);
    }
  }
  QBContext* context() { return &context_; }

 private:
  VXStoreUnitID claim(QBBundleID bundle, const char* type, QBHandlerRank rank) {
    const VXStoreUnitID unit = factory_.claim(bundle, kQBClaimFlagDocumentType, kQBBindingMapJWX, {type});
    QBClaimData data = *_QBClaimGet(db_, unit);
    data.rank = rank;
    data.roles = kQBRolesViewer | kQBRolesEditor;
    (void)_VXStoreWriteToUnit(db_.store(), db_.schema().claimTable, unit, 0, sizeof data, &data);
    return unit;
  }

  typestest::TypeDatabase db_;
  tablestest::BundleFactory factory_;
  QBContext context_;
};

RegisteredStore& registered(int count) {
  static std::mutex lock;
  static RegisteredStore* stores[3] = {};
  const int slot = count == 200 ? 0 : count == 2000 ? 1 : 2;
  std::lock_guard<std::mutex> guard(lock);
  if (!stores[slot]) stores[slot] = new RegisteredStore(count);
  return *stores[slot];
}

// The applications' nodes are not on this machine: the evaluations read the
// store only. Each caller passes a type identifier of its own, as callers on
// different threads do.
Quaybell::BindingEvaluator typeEvaluator() {
  kr::Ref<KRStringRef> type = kr::makeString("public.plain-text");
  Quaybell::BindingEvaluator e = Quaybell::BindingEvaluator::CreateWithJWX(type.get(), nullptr);
  e.setOptions(kQBBindSkipNodeCheck);
  return e;
}

void BM_TypeDefaultHandler(benchmark::State& state) {
  RegisteredStore& s = registered(int(state.range(0)));
  const Quaybell::BindingEvaluator evaluator = typeEvaluator();
  (void)getBestBinding(s.context(), evaluator, nullptr);  // warm: the pool holds its blocks
  measure(state, [&] { benchmark::DoNotOptimize(getBestBinding(s.context(), evaluator, nullptr)); });
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TypeDefaultHandler)->Arg(200)->Arg(2000)->Arg(10000);
BENCHMARK(BM_TypeDefaultHandler)->Arg(10000)->Threads(1)->Threads(15)->UseRealTime();

void BM_TypeAllHandlers(benchmark::State& state) {
  RegisteredStore& s = registered(int(state.range(0)));
  const Quaybell::BindingEvaluator evaluator = typeEvaluator();
  size_t handlers = evaluateBindings(s.context(), evaluator, nullptr).size();
  measure(state, [&] {
    BindingList all = evaluateBindings(s.context(), evaluator, nullptr);
    handlers = all.size();
    benchmark::DoNotOptimize(all.data());
  });
  state.counters["handlers"] = double(handlers);
}
BENCHMARK(BM_TypeAllHandlers)->Arg(200)->Arg(2000)->Arg(10000);

// A document file of a scratch folder, removed at exit.
const std::string& documentPath() {
  static const std::string path = [] {
    char folder[] = "/tmp/qb-bench-binding-XXXXXX";
    if (!mkdtemp(folder)) std::abort();
    std::string file = std::string(folder) + "/notes.txt";
    if (FILE* f = std::fopen(file.c_str(), "w")) {
      std::fputs("notes\n", f);
      std::fclose(f);
    }
    static std::string removed[2] = {file, folder};
    std::atexit([] {
      ::unlink(removed[0].c_str());
      ::rmdir(removed[1].c_str());
    });
    return file;
  }();
  return path;
}

void BM_DocumentURLDefaultApplication(benchmark::State& state) {
  RegisteredStore& s = registered(int(state.range(0)));
  kr::Ref<KRURLRef> url = kr::adopt(KRURLCreateFromFileSystemRepresentation(
      nullptr, reinterpret_cast<const uint8_t*>(documentPath().c_str()), KRIndex(documentPath().size()), false));
  bool bound = false;
  measure(state, [&] {
    Quaybell::BindingEvaluator evaluator = Quaybell::BindingEvaluator::CreateWithURL(url.get());
    evaluator.setOptions(kQBBindSkipNodeCheck);
    bound = getBestBinding(s.context(), evaluator, nullptr).has_value();
  });
  if (!bound) state.SkipWithError("the document bound to nothing");
}
BENCHMARK(BM_DocumentURLDefaultApplication)->Arg(200)->Arg(2000)->Arg(10000);

// The one lstat the document's evaluation is allowed on top.
void BM_DocumentLstat(benchmark::State& state) {
  const std::string& path = documentPath();
  struct stat info;
  for (auto _ : state) benchmark::DoNotOptimize(::lstat(path.c_str(), &info));
}
BENCHMARK(BM_DocumentLstat);

}  // namespace
