// Binding-evaluation benchmarks: one comparison of two candidates, decided
// early (by the handler rank), late (by the identifiers) or not at all (two
// copies whose cached paths tie), in stores of 200, 2,000 and 10,000
// bundles; and the bounded selection of the best 32 of 200 candidates. None
// allocates.
//
// Then whole evaluations over the synthetic worlds of 200, 2,000 and 10,000
// applications (records, claims and binding maps as registration writes them,
// the built-in types declared, the user's defaults set): the default handler
// of the most claimed type and all its handlers (the world's own 14, 156 and
// 833), the default application of a document of that type (its type worked
// out from the file, one lstat, measured alone beside it), and the default
// handler from 1 and 15 threads. Last, the public calls of a client on the
// same worlds served in this process, their applications real folders: the
// handler queries and the application proxy of an identifier. The counter
// "allocations" counts what an evaluation takes from the general heap; the
// results themselves come from the evaluation pool.
#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "AllocationCounting.h"
#include "Quaybell/database/QBContext.h"
#include "Kelvane/KRURL.h"
#include "Source/tables/BundleFixtures.h"
#include "Source/tables/ScratchDatabase.h"
#include "Quaybell/binding/QBDefaultHandlerQueries.h"
#include "Quaybell/proxies/QBApplicationProxy.h"
#include "Source/binding/WorldStore.h"
#include "Source/tables/ServedStore.h"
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

// The synthetic world of `count` applications (bench/worlds, seed 1) in a
// store, as registration writes it (WorldStore.h): the handler lists are
// the world's own, growing with it (14, 156 and 833 handlers of the most
// claimed type at 200, 2,000 and 10,000 applications), and its defaults set.
class RegisteredStore {
 public:
  explicit RegisteredStore(int count)
      : world_(qbworld::makeWorld(1, count)),
        store_(db_, world_, [](int) { return std::string(); }),
        context_{kr::Ref<_QBDatabase>(db_.get())} {
    if (!store_.ok()) {
      std::fprintf(stderr, "bench Binding: the world of %d applications did not fit the store\n", count);
      std::abort();
    }
  }
  QBContext* context() { return &context_; }
  // The most claimed type and the number of its handlers.
  std::string topType() const { return qbworld::typeIdentifier(world_.mostClaimed[0]); }
  int topHandlers() const { return world_.handlerCount[size_t(world_.mostClaimed[0])]; }

 private:
  typestest::TypeDatabase db_;
  qbworld::World world_;
  worldtest::WorldStore store_;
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

// The applications' folders are not on this machine: the evaluations read
// the store only (the node check is skipped). Each caller passes a type
// identifier of its own, as callers on different threads do.
Quaybell::BindingEvaluator typeEvaluator(RegisteredStore& s) {
  kr::Ref<KRStringRef> type = kr::makeString(s.topType());
  Quaybell::BindingEvaluator e = Quaybell::BindingEvaluator::CreateWithJWX(type.get(), nullptr);
  e.setOptions(kQBBindSkipNodeCheck);
  return e;
}

// The most claimed type's default: the user's, found by a nested evaluation.
void BM_TypeDefaultHandler(benchmark::State& state) {
  RegisteredStore& s = registered(int(state.range(0)));
  const Quaybell::BindingEvaluator evaluator = typeEvaluator(s);
  (void)getBestBinding(s.context(), evaluator, nullptr);  // warm: the pool holds its blocks
  measure(state, [&] { benchmark::DoNotOptimize(getBestBinding(s.context(), evaluator, nullptr)); });
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TypeDefaultHandler)->Arg(200)->Arg(2000)->Arg(10000);
BENCHMARK(BM_TypeDefaultHandler)->Arg(10000)->Threads(1)->Threads(15)->UseRealTime();

// Every handler of the most claimed type, a full evaluation each time.
void BM_TypeAllHandlers(benchmark::State& state) {
  RegisteredStore& s = registered(int(state.range(0)));
  Quaybell::BindingEvaluator evaluator = typeEvaluator(s);
  evaluator.setLimit(UINT64_MAX);
  size_t handlers = evaluateBindings(s.context(), evaluator, nullptr).size();
  if (handlers != size_t(s.topHandlers())) state.SkipWithError("the world's handlers are not all listed");
  measure(state, [&] {
    BindingList all = evaluateBindings(s.context(), evaluator, nullptr);
    handlers = all.size();
    benchmark::DoNotOptimize(all.data());
  });
  state.counters["handlers"] = double(handlers);
  state.counters["per handler"] = benchmark::Counter(double(handlers), benchmark::Counter::kIsIterationInvariantRate |
                                                                           benchmark::Counter::kInvert);
}
BENCHMARK(BM_TypeAllHandlers)->Arg(200)->Arg(2000)->Arg(10000);

// The public calls as a client makes them: the world with its applications
// as real folders (made once per program, removed at exit), served by a
// read service in this process, the client's mapping made before the
// clock. The list of all handlers and the default of the most claimed type,
// each asked again and again as callers do (the node of every handler
// checked each time); the default from 1 and 15 threads.
class ServedWorld {
 public:
  explicit ServedWorld(int count)
      : world_(qbworld::makeWorld(1, count)),
        store_(db_, world_, [this](int i) { return folderOf(i); }),
        type_(kr::makeString(qbworld::typeIdentifier(world_.mostClaimed[0]))) {
    if (!store_.ok() || !served_.start(db_)) {
      std::fprintf(stderr, "bench Binding: the served world of %d applications could not start\n", count);
      std::abort();
    }
  }
  KRStringRef type() const { return type_.get(); }
  int handlers() const { return world_.handlerCount[size_t(world_.mostClaimed[0])]; }
  // The bundle identifier of the application the user chose for the most
  // claimed type.
  std::string chosenApplication() const { return qbworld::bundleIdentifier(world_.defaults.front().application); }

 private:
  std::string folderOf(int i) {
    const std::filesystem::path folder = folders_.path() / (qbworld::appName(i) + ".app");
    std::filesystem::create_directories(folder);
    return folder.string();
  }
  testsupport::TempDir folders_;
  testsupport::ScopedEnv notify_{"QB_NOTIFY_DIR", folders_.path().c_str()};
  typestest::TypeDatabase db_;
  qbworld::World world_;
  worldtest::WorldStore store_;
  tablestest::ServedStore served_;
  kr::Ref<KRStringRef> type_;
};

// One served world at a time: asking for another ends the one before.
ServedWorld& served(int count) {
  static std::mutex lock;
  static std::unique_ptr<ServedWorld> world;
  static int current = 0;
  std::lock_guard<std::mutex> guard(lock);
  if (current != count) {
    world.reset();
    world = std::make_unique<ServedWorld>(count);
    current = count;
  }
  return *world;
}

void BM_PublicAllHandlers(benchmark::State& state) {
  ServedWorld& w = served(int(state.range(0)));
  kr::Ref<KRArrayRef> first = kr::adopt(QBCopyAllRoleHandlersForContentType(w.type(), kQBRolesAll));
  if (!first || KRArrayGetCount(first.get()) != w.handlers()) state.SkipWithError("the world's handlers are not listed");
  measure(state, [&] {
    KRArrayRef all = QBCopyAllRoleHandlersForContentType(w.type(), kQBRolesAll);
    benchmark::DoNotOptimize(all);
    if (all) KRRelease(all);
  });
  state.counters["handlers"] = double(w.handlers());
}
BENCHMARK(BM_PublicAllHandlers)->Arg(200)->Arg(2000)->Arg(10000);

void BM_PublicDefaultHandler(benchmark::State& state) {
  ServedWorld& w = served(int(state.range(0)));
  KRStringRef first = QBCopyDefaultRoleHandlerForContentType(w.type(), kQBRolesAll);
  if (!first) state.SkipWithError("the type has no default");
  else KRRelease(first);
  measure(state, [&] {
    KRStringRef handler = QBCopyDefaultRoleHandlerForContentType(w.type(), kQBRolesAll);
    benchmark::DoNotOptimize(handler);
    if (handler) KRRelease(handler);
  });
}
BENCHMARK(BM_PublicDefaultHandler)->Arg(200)->Arg(2000)->Arg(10000);
BENCHMARK(BM_PublicDefaultHandler)->Arg(10000)->Threads(1)->Threads(15)->UseRealTime();

// The application proxy of an identifier as callers make it: no context of
// theirs (the call opens one), its record resolved and detached as a
// thread's proxies are by default.
void BM_PublicApplicationProxyForIdentifier(benchmark::State& state) {
  ServedWorld& w = served(int(state.range(0)));
  kr::Ref<KRStringRef> identifier = kr::makeString(w.chosenApplication());
  QBApplicationProxy::Ref first = QBApplicationProxy::applicationProxyForIdentifier(identifier.get());
  if (!first || !first->correspondingApplicationRecord()) {
    state.SkipWithError("the application has no record");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(QBApplicationProxy::applicationProxyForIdentifier(identifier.get()));
}
BENCHMARK(BM_PublicApplicationProxyForIdentifier)->Arg(200)->Arg(2000)->Arg(10000);

// A document of the worlds' most claimed type (the same at every size of
// seed 1) in a scratch folder, removed at exit.
const std::string& documentPath() {
  static const std::string path = [] {
    char folder[] = "/tmp/qb-bench-binding-XXXXXX";
    if (!mkdtemp(folder)) std::abort();
    const qbworld::World small = qbworld::makeWorld(1, 200);
    std::string file = std::string(folder) + "/notes." + qbworld::typeExtension(small.mostClaimed[0]);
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
