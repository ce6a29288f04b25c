// Plug-in table benchmarks: finding the extension point of an identifier
// among 2,000 declared ones (by text, which looks the string up, and by
// string identifier), each making no allocation; finding a plug-in by
// identifier in stores of 200, 2,000 and 10,000 applications of three
// plug-ins each; and the validity test of a plug-in whose parent declares no
// predicate, and one whose parent declares an eligibility predicate (its
// domain's answer cached).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "AllocationCounting.h"
#include "Kelvane/KRString.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/tables/QBContainerData.h"
#include "Quaybell/tables/QBExtensionPointData.h"
#include "Quaybell/tables/QBPlist.h"
#include "Quaybell/tables/QBPluginData.h"
#include "Source/base/PredicateTestSupport.h"
#include "Source/tables/ScratchDatabase.h"

namespace {

using benchalloc::measure;

// Fills scratch databases with made-up extension points and plug-ins, then times look-ups and
// validity tests on entries known to be in them. The large stores are built on first use and kept,
// because the benchmark library can call a benchmark function several times while it settles the
// iteration count. The timed bodies are passed to measure, after the set-up is done. The
// eligibility benchmark uses no shared store: it makes its own small database, and an answers
// folder that must be in place before the first validity test.
struct ExtensionPointStore {
  tablestest::ScratchDatabase db;
  // The same identifier is held twice, as text here and as the database's string id in
  // askedString. 1234 is below 2,000, so it names a point that was added.
  kr::Ref<KRStringRef> asked = kr::makeString("com.example.point.1234");
  VXStringID askedString = 0;
  ExtensionPointStore() {
    for (int i = 0; i < 2000; ++i) {
      QBExtensionPointData data{};
      data.identifier = db.string(("com.example.point." + std::to_string(i)).c_str());
      data.name = data.identifier;
      data.platform = 1;
      data.parent = uint32_t(i % 7);
      data.version = _QBMakeVersionNumber(1, 0, 0);
      (void)_QBExtensionPointAdd(db, data);
    }
    askedString = db.string("com.example.point.1234");
  }
};

ExtensionPointStore& extensionPoints() {
  static ExtensionPointStore* s = new ExtensionPointStore;
  return *s;
}

void BM_ExtensionPointFindWithIdentifier(benchmark::State& state) {
  ExtensionPointStore& s = extensionPoints();
  measure(state, [&] {
    QBExtensionPointID unit = 0;
    benchmark::DoNotOptimize(_QBExtensionPointFindWithIdentifier(s.db, s.asked.get(), 1, 0, &unit, nullptr));
    benchmark::DoNotOptimize(unit);
  });
}
BENCHMARK(BM_ExtensionPointFindWithIdentifier);

void BM_ExtensionPointFindWithStringID(benchmark::State& state) {
  ExtensionPointStore& s = extensionPoints();
  measure(state, [&] {
    QBExtensionPointID unit = 0;
    // Platform and parent repeat what the constructor gave point 1234: platform 1, and parent 1234
    // % 7 = 2.
    benchmark::DoNotOptimize(_QBExtensionPointFindWithStringID(s.db, s.askedString, 1, 1234 % 7, &unit, nullptr));
    benchmark::DoNotOptimize(unit);
  });
}
BENCHMARK(BM_ExtensionPointFindWithStringID);

// Applications of three plug-ins each on one mounted volume, their plug-ins
// spread over 100 extension points; the asked plug-in belongs to the middle
// application.
struct PluginStore {
  tablestest::ScratchDatabase db;
  QBContainerID container = 0;
  kr::Ref<KRStringRef> asked;
  QBPluginID plain = 0, predicated = 0;
  explicit PluginStore(int applications) {
    (void)_QBContainerAdd(db, &container,
                          QBContainerData{kQBContainerFlagLocal, kQBContainerStateMounted, 0, 700000000, 1, 0, 0});
    for (int i = 0; i < applications; ++i) {
      QBBundleData app{};
      app._clas = kQBBundleClassApplication;
      app.base.container = container;
      const QBBundleID parent = db.addUnit(db.schema().bundleTable, app);
      for (int j = 0; j < 3; ++j) {
        const std::string identifier = "com.example.app" + std::to_string(i) + ".extension" + std::to_string(j);
        QBPluginData data{};
        data.base.container = container;
        data.base.platform = 1;
        data.identifier = db.string(identifier);
        data.base.exactIdentifier = data.identifier;
        data.uuid = db.string("UUID-" + identifier);
        // Applications 100 apart share a point, so the plug-ins per point grow with the store: 6
        // at 200 applications, 60 at 2,000 and 300 at 10,000.
        data.extensionPointName = db.string("com.example.point" + std::to_string(i % 100));
        data.rawExtensionPointIdentifier = data.extensionPointName;
        data.parent = parent;
        const QBPluginID unit = _QBPluginAdd(db, data);
        // Picks the second plug-in of the middle application: with 200 applications,
        // com.example.app100.extension1. asked and plain are set nowhere else, so with no
        // applications they would keep their initial values.
        if (i == applications / 2 && j == 1) {
          asked = kr::makeString(identifier);
          plain = unit;
        }
      }
    }
  }
};

PluginStore& plugins(int applications) {
  static std::map<int, std::unique_ptr<PluginStore>> stores;
  // Indexing adds an empty slot for a count not seen before, and the reference lets the next line
  // fill it. Stores sit behind pointers, so references handed out earlier stay valid.
  std::unique_ptr<PluginStore>& store = stores[applications];
  if (!store) store = std::make_unique<PluginStore>(applications);
  return *store;
}

void BM_PluginFindWithIdentifier(benchmark::State& state) {
  PluginStore& s = plugins(int(state.range(0)));
  measure(state, [&] {
    QBPluginID unit = 0;
    benchmark::DoNotOptimize(_QBPluginFindWithInfo(s.db, nullptr, s.asked.get(), 0, nullptr, &unit, nullptr));
  });
  // Counts plug-ins, not applications: 600 for Arg(200).
  state.counters["plug-ins"] = double(state.range(0) * 3);
}
BENCHMARK(BM_PluginFindWithIdentifier)->Arg(200)->Arg(2000)->Arg(10000);

void BM_PluginIsValid(benchmark::State& state) {
  PluginStore& s = plugins(2000);
  const QBPluginData* data = _QBGetPlugin(s.db, s.plain);
  measure(state, [&] { benchmark::DoNotOptimize(_QBPluginIsValid(s.db, s.plain, data, {}, 0, nullptr)); });
}
BENCHMARK(BM_PluginIsValid);

// The parent declares an install predicate over domain 122, whose answer
// (from an answers file of the benchmark's own) the eligibility cache holds
// after the first question.
void BM_PluginIsValidWithEligibilityPredicate(benchmark::State& state) {
  // The initializer runs on the first call only, however often the function is called. The
  // environment variable and the server setting it changes stay in force afterwards.
  static const std::filesystem::path folder = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "qbbench-XXXXXX").string();
    // mkdtemp writes the final name over the X's in the string's own buffer, so pattern names the
    // real folder from here on.
    if (!mkdtemp(pattern.data())) std::abort();
    // The stream is a temporary closed at the end of this statement, so the file is written out
    // before any question is asked.
    std::ofstream(std::filesystem::path(pattern) / "answers.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>122</key>"
           "<integer>4</integer></dict></plist>\n";
    setenv("QB_ELIGIBILITY_DIR", pattern.c_str(), 1);
    __QBDefaultsGetSharedInstance()->setHasServer(false);
    return std::filesystem::path(pattern);
  }();
  tablestest::ScratchDatabase db;
  QBContainerID container = 0;
  (void)_QBContainerAdd(db, &container,
                        QBContainerData{kQBContainerFlagLocal, kQBContainerStateMounted, 0, 700000000, 1, 0, 0});
  // The predicate accepts the answer 4 for domain 122 and the answers file gives 4, so the parent
  // is eligible. If one changes, the other must follow.
  kr::Ref<const kr::Object> info = predicatetest::plistValue(
      "<dict><key>QBEligibilityInstallPredicate</key><dict><key>Conditions</key><dict><key>122</key><array>"
      "<integer>4</integer></array></dict></dict></dict>");
  QBBundleData app{};
  app._clas = kQBBundleClassApplication;
  app.base.container = container;
  app._plistContentFlags = kQBPlistContentHasInstallOrUninstallPredicate;
  app.base.infoDictionary = _QBPlistAdd(db, static_cast<KRDictionaryRef>(static_cast<KRTypeRef>(info.get())));
  QBPluginData data{};
  data.base.container = container;
  data.base.platform = 1;
  data.parent = db.addUnit(db.schema().bundleTable, app);
  // Added straight to the table without identifier or extension point: the test takes the plug-in
  // by unit, and nothing here looks it up by name.
  const QBPluginID unit = db.addUnit(db.schema().pluginTable, data);
  const QBPluginData* stored = _QBGetPlugin(db, unit);
  // This untimed first test puts the domain's answer in the cache and makes sure the figure is for
  // a valid plug-in.
  if (!_QBPluginIsValid(db, unit, stored, {}, 0, nullptr)) state.SkipWithError("the parent is not eligible");
  measure(state, [&] { benchmark::DoNotOptimize(_QBPluginIsValid(db, unit, stored, {}, 0, nullptr)); });
  std::error_code ignored;
  // Later calls do not make the folder again and rely on the cached answer. With an error_code,
  // remove_all reports failure without throwing, and a missing folder is no error.
  std::filesystem::remove_all(folder, ignored);
}
BENCHMARK(BM_PluginIsValidWithEligibilityPredicate);

}  // namespace
