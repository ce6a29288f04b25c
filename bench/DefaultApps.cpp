// Default-application benchmarks over stores of 200, 2,000 and 10,000
// applications (the built-in types declared, every application a claim of
// its own, 4 of them the synthesized web-browser claim):
// - the category lookups by type identifier and by subordinate claim;
// - a query answer with the state of N applications loaded: a stale one
//   (the group full: no binding, nothing stored) and one inside its open
//   window (its binding replaced by a constant, the entry stored in memory;
//   the save is not on the request path);
// - the viable web browsers in binding order, with the categories on.
// The counter "allocations" counts what one iteration takes from the heap.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "AllocationCounting.h"
#include "Kelvane/KRString.h"
#include "Kelvane/KRURL.h"
#include "Platform/TestSupport.h"
#include "Quaybell/database/QBContext.h"
#include "Source/records/UnitNodeFixture.h"
#include "Source/tables/BundleFixtures.h"
#include "Source/types/TypeTestSupport.h"
#include "binding/QBDefaultAppCategory.h"
#include "binding/QBDefaultApplicationQueryBackend.h"
#include "binding/QBViableDefaultApps.h"

namespace {

using benchalloc::measure;
using kr::Ref;

int slotOf(int64_t count) { return count == 200 ? 0 : count == 2000 ? 1 : 2; }

struct Applications {
  typestest::TypeDatabase db;
  testsupport::TempDir dir;
  QBContext context{Ref<_QBDatabase>(db.get())};
  explicit Applications(int count) {
    (void)db.loadPellmark();
    QBBundleBaseData head{};
    recordstest::giveNode(db, head);
    tablestest::BundleFactory factory(db);
    for (int i = 0; i < count; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "app%05d", i);
      tablestest::BundleSpec spec;
      spec.identifier = std::string("com.example.") + name;
      spec.path = (dir.path() / (std::string(name) + ".app")).string();
      std::filesystem::create_directories(spec.path);
      spec.name = name;
      spec.alternateNames = {};
      spec.extensions = {std::string("ext") + name};
      spec.schemes = {};
      spec.withService = false;
      spec.withStrings = false;
      spec.container = head.container;
      const QBBundleID unit = factory.add(spec);
      // The folder's time as registered, so that the evaluation finds the
      // bundle up to date and registers nothing again.
      const QBBundleData* data = _QBBundleGet(db, unit);
      const timespec times[2] = {{time_t(data->_mtime + 978307200), 0}, {time_t(data->_mtime + 978307200), 0}};
      (void)::utimensat(AT_FDCWD, spec.path.c_str(), times, 0);
      if (i % (count / 4) == 0)
        (void)factory.claim(unit, kQBClaimFlagDocumentType | kQBClaimFlagDefaultAppsClaim, kQBBindingMapJWX,
                            {"com.orvane.default-app.web-browser"}, false);
    }
  }
};

Applications& applications(int64_t count) {
  static Applications* stores[3] = {};
  Applications*& slot = stores[slotOf(count)];
  if (!slot) slot = new Applications(int(count));
  return *slot;
}

void BM_CategoryLookupByTypeIdentifier(benchmark::State& state) {
  Ref<KRStringRef> type = kr::makeString("com.orvane.default-app.mail-client");
  measure(state, [&] { benchmark::DoNotOptimize(QBDefaultAppCategoryGetInfoFromTypeIdentifier(type.get())); });
}
void BM_CategoryLookupBySubordinateClaim(benchmark::State& state) {
  Ref<KRStringRef> scheme = kr::makeString("mailto");
  measure(state, [&] {
    benchmark::DoNotOptimize(
        QBDefaultAppCategoryGetInfoForSubordinateClaim(kQBDefaultAppSubordinateClaimURLScheme, scheme.get()));
  });
}

class ConstantEvaluator final : public QBDefaultApplicationQueryDefaultAppEvaluator {
 public:
  explicit ConstantEvaluator(Ref<KRURLRef> url) : url_(std::move(url)) {}
  Ref<KRURLRef> URLOfDefaultAppForCategory(QBDefaultAppCategory) override { return url_; }

 private:
  Ref<KRURLRef> url_;
};

// The state of `count` applications, each with a full group of windows
// opened from `start`, in a state file kept in memory (its save is never
// due during a run).
struct QueryState {
  testsupport::TempDir dir;
  QBDefaultApplicationQueryServerStateManager manager;
  double now;
  std::unique_ptr<QBDefaultApplicationQueryBackend> backend;
  QBDefaultApplicationQueryApplication stale, fresh;
  QueryState(int count, double start)
      : manager(kr::adopt(KRURLCreateWithFileSystemPath(
                              nullptr, kr::makeString((dir.path() / "DefaultAppQueryState.plist").string()).get(),
                              kKRURLPOSIXPathStyle, false))
                    .get(),
                1e9),
        now(start) {
    Ref<KRURLRef> url = kr::adopt(KRURLCreateWithString(nullptr, KRSTR("file:///Applications/Browser.app/"), nullptr));
    (void)manager.modify([&](QBDefaultApplicationQueryState state) {
      for (int i = 0; i < count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "com.example.app%05d", i);
        state[name].insert_or_assign(
            "QBDefaultAppCategoryWebBrowser",
            QBDefaultApplicationQueryEntry({start, start + 7200, start + 14400, start + 21600}, start + 21600, i % 2));
      }
      return state;
    });
    backend = std::make_unique<QBDefaultApplicationQueryBackend>(
        std::make_shared<QBDefaultApplicationQueryServerDatastore>(manager), std::make_shared<ConstantEvaluator>(url),
        [this] { return now; });
    stale = {kr::makeString("com.example.app00001"), url};
    fresh = {kr::makeString("com.example.app00002"), url};
  }
};

QueryState& queryState(int64_t count) {
  static QueryState* states[3] = {};
  QueryState*& slot = states[slotOf(count)];
  if (!slot) slot = new QueryState(int(count), 800000000);
  return *slot;
}

void BM_QueryAnswerStale(benchmark::State& state) {
  QueryState& s = queryState(state.range(0));
  s.now = 800000000 + 30000;  // after the fourth window, within the year
  measure(state, [&] {
    benchmark::DoNotOptimize(s.backend->refreshQueryResultForApplication(s.stale, kQBDefaultAppCategoryWebBrowser));
  });
}

void BM_QueryAnswerInsideOpenWindow(benchmark::State& state) {
  QueryState& s = queryState(state.range(0));
  s.now = 800000000 + 21600 + 60;  // inside the fourth window
  measure(state, [&] {
    benchmark::DoNotOptimize(s.backend->refreshQueryResultForApplication(s.fresh, kQBDefaultAppCategoryWebBrowser));
  });
}

void BM_ViableWebBrowsersInBindingOrder(benchmark::State& state) {
  Applications& a = applications(state.range(0));
  testsupport::ScopedEnv flag("QB_FEATURE_FLAGS", "Quaybell/newDefaultApps2024");
  measure(state, [&] {
    benchmark::DoNotOptimize(
        Quaybell::DefaultApps::bundleUnitsClaimingDefaultAppCategory(&a.context, kQBDefaultAppCategoryWebBrowser));
  });
}

}  // namespace

BENCHMARK(BM_CategoryLookupByTypeIdentifier)->Arg(200)->Arg(2000)->Arg(10000);
BENCHMARK(BM_CategoryLookupBySubordinateClaim)->Arg(200)->Arg(2000)->Arg(10000);
BENCHMARK(BM_QueryAnswerStale)->Arg(200)->Arg(2000)->Arg(10000);
BENCHMARK(BM_QueryAnswerInsideOpenWindow)->Arg(200)->Arg(2000)->Arg(10000);
BENCHMARK(BM_ViableWebBrowsersInBindingOrder)->Arg(200)->Arg(2000)->Arg(10000);
