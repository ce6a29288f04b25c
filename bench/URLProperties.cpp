// Display names: a name request of an unchanged ASCII name and of a name
// that needs bidirectional marks, the first name of a plain file of
// captured facts (the factory, the constructor and the request), the
// look-alike test of an extension, and building the skeleton set of a
// database of 5,000 extensions. The property provider: a provider key already
// in a URL's cache, the type identifier key against the type evaluation it
// wraps, and names of distinct URLs asked from one thread and from 15.
#include <benchmark/benchmark.h>

#include <string>

#include "AllocationCounting.h"
#include "Quaybell/database/QBSchema.h"
#include "Source/urlproperties/DisplayNameTestSupport.h"
#include "urlproperties/QBDisplayNameCharacters.h"
#include "urlproperties/QBDisplayNameConstructor.h"
#include "urlproperties/QBDisplayNameFactories.h"
#include "urlproperties/QBStringLocalizer.h"
#include "Source/urlproperties/LocalizerFixtures.h"
#include "Quaybell/tables/QBBundleTable.h"
#include "tables/QBLocalizedString.h"

#include <filesystem>
#include <stdlib.h>
#include "urlproperties/QBURLPropertyProvider.h"

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "Kelvane/KRURLResources.h"
#include "Quaybell/urlproperties/QBURLProperties.h"
#include "Quaybell/database/QBSession.h"
#include "filesystem/FSNode.h"
#include "types/JWTypeEvaluator.h"

#include <unicode/uspoof.h>

namespace {

using displaynametest::ExtensionDatabase;
using displaynametest::mimicNamed;
using displaynametest::str;

ExtensionDatabase& smallDatabase() {
  static auto* db = new ExtensionDatabase({"txt", "pdf", "jpg", "exe", "app", "png", "html", "zip"});
  return *db;
}

kr::Ref<_QBDisplayNameConstructor> constructorFor(std::u16string_view name, bool hidden) {
  kr::Ref<FSMimic> node = mimicNamed(name, {.hiddenExtension = hidden});
  Quaybell::Database::Context context(smallDatabase().context());
  return _QBDisplayNameConstructor::initWithContextIfNeeded(context, node.get(), false, nullptr, str(name).get(), true);
}

void BM_UnchangedASCIIName(benchmark::State& state) {
  kr::Ref<_QBDisplayNameConstructor> c = constructorFor(u"quarterly report.pdf", false);
  Quaybell::Database::Context context(smallDatabase().context());
  benchalloc::measure(state, [&] { benchmark::DoNotOptimize(c->unlocalizedNameWithContextIfNeeded(context, false)); });
}
BENCHMARK(BM_UnchangedASCIIName);

void BM_HiddenExtensionASCIIName(benchmark::State& state) {
  kr::Ref<_QBDisplayNameConstructor> c = constructorFor(u"quarterly report.pdf", true);
  Quaybell::Database::Context context(smallDatabase().context());
  benchalloc::measure(state, [&] { benchmark::DoNotOptimize(c->unlocalizedNameWithContextIfNeeded(context, false)); });
}
BENCHMARK(BM_HiddenExtensionASCIIName);

void BM_NameWithBiDiMarks(benchmark::State& state) {
  kr::Ref<_QBDisplayNameConstructor> c = constructorFor(u"\u05D3\u05D5\u05D7 \u05E8\u05D1\u05E2\u05D5\u05E0\u05D9.pdf", false);
  Quaybell::Database::Context context(smallDatabase().context());
  benchalloc::measure(state, [&] { benchmark::DoNotOptimize(c->unlocalizedNameWithContextIfNeeded(context, false)); });
}
BENCHMARK(BM_NameWithBiDiMarks);

void BM_ConstructASCIIName(benchmark::State& state) {
  kr::Ref<FSMimic> node = mimicNamed(u"quarterly report.pdf");
  kr::Ref<KRStringRef> name = str(u"quarterly report.pdf");
  Quaybell::Database::Context context(smallDatabase().context());
  const QBBundleClass none = kQBBundleClassNull;
  for (auto _ : state)
    benchmark::DoNotOptimize(
        _QBDisplayNameConstructor::initWithContextIfNeeded(context, node.get(), false, &none, name.get(), true));
}
BENCHMARK(BM_ConstructASCIIName);

// The single factory on captured facts with an open database, then the name.
void BM_FirstLocalizedNameOfPlainFile(benchmark::State& state) {
  kr::Ref<FSMimic> node = mimicNamed(u"quarterly report.pdf", {.hiddenExtension = true});
  Quaybell::Database::Context context(smallDatabase().context());
  for (auto _ : state) {
    kr::Ref<_QBDisplayNameConstructor> c =
        Quaybell::displaynames::displayNameConstructorWithContextIfNeeded(context, node.get(), nullptr);
    benchmark::DoNotOptimize(c->unlocalizedNameWithContextIfNeeded(context));
  }
}
BENCHMARK(BM_FirstLocalizedNameOfPlainFile);

void BM_LookAlikeTest(benchmark::State& state) {
  QBContext* context = smallDatabase().context();
  (void)_QBDNCLooksLikeKnownExtension(context, KRSTR("exe"));  // the skeleton set is cached
  kr::Ref<KRStringRef> extension = str(u"\u0435\u0445\u0435");
  for (auto _ : state) benchmark::DoNotOptimize(_QBDNCLooksLikeKnownExtension(context, extension.get()));
}
BENCHMARK(BM_LookAlikeTest);

void BM_SkeletonSetOf5000Extensions(benchmark::State& state) {
  static ExtensionDatabase* db = [] {
    auto* made = new ExtensionDatabase({});
    for (int i = 0; i < 5000; ++i) {
      const std::string extension = "x" + std::to_string(i) + (i % 3 == 0 ? "\u00E9" : "");
      (void)_QBBindableActivate(made->db(), 0x40 | 2, kQBBindingMapExtension,
                                _VXCopyStringForCharacters(made->db()->store(), extension.data(),
                                                           static_cast<uint32_t>(extension.size())),
                                nullptr, 0);
    }
    return made;
  }();
  for (auto _ : state) {
    state.PauseTiming();
    _QBSchemaClearAllCaches(db->db()->schema());
    state.ResumeTiming();
    USpoofChecker* checker = nullptr;
    benchmark::DoNotOptimize(_QBDNCGetExtensionSkeletons(db->context(), &checker));
    if (checker) uspoof_close(checker);
  }
}
BENCHMARK(BM_SkeletonSetOf5000Extensions)->Unit(benchmark::kMillisecond)->Iterations(5);

// ---- The property provider ---------------------------------------------------------

// A folder of plain files for the provider benchmarks, removed at exit.
const std::string& itemsFolder() {
  static const std::string* folder = [] {
    char pattern[] = "/tmp/qb-bench-urlprops-XXXXXX";
    auto* made = new std::string(mkdtemp(pattern) ? pattern : "/tmp");
    for (int i = 0; i < 64; ++i) std::ofstream(*made + "/item " + std::to_string(i) + ".txt") << "x";
    std::atexit([] { std::filesystem::remove_all(*folder); });
    // Contexts of the process open the scratch database, as a client maps
    // the daemon's.
    _QBSetLocalDatabase(smallDatabase().db());
    _QBRegisterFilePropertyProvider();
    return made;
  }();
  return *folder;
}

kr::Ref<KRURLRef> itemURL(int i) {
  const std::string path = itemsFolder() + "/item " + std::to_string(i % 64) + ".txt";
  return kr::adopt(KRURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const uint8_t*>(path.data()),
                                                           KRIndex(path.size()), false));
}

const Quaybell::URLPropertyProvider::FileProperty& entryFor(KRStringRef key) {
  for (const auto& entry : Quaybell::URLPropertyProvider::getPropertyTable())
    if (KREqual(entry.key, key)) return entry;
  std::abort();
}

void BM_CachedProviderKey(benchmark::State& state) {
  kr::Ref<KRURLRef> url = itemURL(0);
  KRTypeRef value = nullptr;
  if (!KRURLCopyResourcePropertyForKey(url.get(), _kKRURLLocalizedNameComponentsKey, &value, nullptr)) {
    state.SkipWithError("the components could not be computed");
    return;
  }
  if (value) KRRelease(value);
  benchalloc::measure(state, [&] {
    KRTypeRef cached = nullptr;
    benchmark::DoNotOptimize(KRURLCopyResourcePropertyForKey(url.get(), _kKRURLLocalizedNameComponentsKey, &cached,
                                                             nullptr));
    if (cached) KRRelease(cached);
  });
}
BENCHMARK(BM_CachedProviderKey);

// The type evaluation of a node whose facts are read, and the type identifier
// key's preparer around it (the same node, the key cleared from the cache
// each time).
kr::Ref<FSNode> itemNode(int i) {
  kr::Ref<KRURLRef> url = itemURL(i);
  return FSNode::nodeWithURL(url.get(), kFSNodeFlagNoCacheExpiry, nullptr);
}

void BM_TypeLookup(benchmark::State& state) {
  kr::Ref<FSNode> node = itemNode(2);
  QBContext* context = smallDatabase().context();
  for (auto _ : state) {
    Quaybell::TypeEvaluator evaluator(*node);
    std::optional<Quaybell::TypeEvaluator::Result> result = evaluator.evaluateType(context, nullptr);
    benchmark::DoNotOptimize(result ? result->getTypeIdentifier(context) : nullptr);
  }
}
BENCHMARK(BM_TypeLookup);

void BM_TypeIdentifierKey(benchmark::State& state) {
  kr::Ref<FSNode> node = itemNode(2);
  kr::Ref<KRURLRef> url = itemURL(1);
  KRTypeRef ignored = nullptr;
  (void)KRURLCopyResourcePropertyForKey(url.get(), kKRURLNameKey, &ignored, nullptr);
  if (ignored) KRRelease(ignored);
  _KRURLFileCacheRef cache = __KRURLResourceInfoPtr(url.get());
  const auto& entry = entryFor(kKRURLTypeIdentifierKey);
  for (auto _ : state) {
    Quaybell::Database::Context context(smallDatabase().context());
    Quaybell::URLPropertyProvider::State callState;
    benchmark::DoNotOptimize(entry.prepare(context, node.get(), cache, kKRURLTypeIdentifierKey, callState, nullptr));
    _KRURLFileCacheClearPropertyValueForKey(cache, kKRURLTypeIdentifierKey);
  }
}
BENCHMARK(BM_TypeIdentifierKey);

// A key of a new URL object each time (nothing cached), from one thread and
// from 15 at once: the name components (which open a database context per
// call) and the effective icon (the provider's frame alone: a node per call,
// the shared idle node taken with a try-lock).
void askDistinctURLs(benchmark::State& state, KRStringRef key) {
  (void)itemsFolder();
  int i = state.thread_index() * 1000;
  for (auto _ : state) {
    kr::Ref<KRURLRef> url = itemURL(i++);
    KRTypeRef value = nullptr;
    benchmark::DoNotOptimize(KRURLCopyResourcePropertyForKey(url.get(), key, &value, nullptr));
    if (value) KRRelease(value);
  }
  state.SetItemsProcessed(state.iterations());
}
void BM_ComponentsOfDistinctURLs(benchmark::State& state) {
  askDistinctURLs(state, _kKRURLLocalizedNameComponentsKey);
}
BENCHMARK(BM_ComponentsOfDistinctURLs)->Threads(1)->Threads(15)->UseRealTime();
void BM_EffectiveIconOfDistinctURLs(benchmark::State& state) { askDistinctURLs(state, kKRURLEffectiveIconKey); }
BENCHMARK(BM_EffectiveIconOfDistinctURLs)->Threads(1)->Threads(15)->UseRealTime();

}  // namespace

// ---- The string localizer -------------------------------------------------------------

namespace {

// A bundle with "en" and "de" InfoPlist strings in a scratch folder that lives
// for the process.
const std::filesystem::path& localizerBundle() {
  static const std::filesystem::path path = [] {
    char pattern[] = "/tmp/qbbench-localizer-XXXXXX";
    std::filesystem::path root = mkdtemp(pattern);
    localizertest::FixtureBundle bundle(root / "Bench.app", {{"KRBundleDevelopmentRegion", "en"}});
    bundle.strings("en", "InfoPlist", {{"KRBundleName", "Bench"}, {"KRBundleDisplayName", "Bench Display"}})
        .strings("de", "InfoPlist", {{"KRBundleName", "Prüfstand"}});
    return bundle.path;
  }();
  return path;
}

}  // namespace

// A lookup whose localization is cached: the table is parsed and kept.
void BM_CachedLocalizerLookup(benchmark::State& state) {
  kr::Ref<KRStringRef> path = kr::makeString(localizerBundle().string());
  kr::Ref<KRURLRef> url = kr::adopt(KRURLCreateWithFileSystemPath(nullptr, path.get(), kKRURLPOSIXPathStyle, true));
  _QBStringLocalizer::Ref localizer = _QBStringLocalizer::initWithBundleURL(url.get(), KRSTR("InfoPlist"));
  _QBStringLocalizerPrewarmAllLocalizations(localizer.get());
  benchmark::DoNotOptimize(localizer->localizedStringWithString(KRSTR("KRBundleName"), nullptr));
  benchalloc::measure(state, [&] {
    benchmark::DoNotOptimize(localizer->localizedStringWithString(KRSTR("KRBundleName"), nullptr));
  });
}
BENCHMARK(BM_CachedLocalizerLookup);

// A registered bundle's stored localized name among N bundles: the fast
// path reads the database only.
void BM_BundleNameFastPath(benchmark::State& state) {
  tablestest::ScratchDatabase db;
  auto addBundle = [&](const std::string& name) {
    return localizertest::addNamedBundle(db, name, {{"en", name + " Display"}, {"de", name + " Anzeige"}});
  };
  for (int64_t i = 1; i < state.range(0); ++i) (void)addBundle("Filler" + std::to_string(i));
  const QBBundleID unit = addBundle("Calculator");
  if (!unit) {
    state.SkipWithError("the bundle was not added");
    return;
  }
  kr::Ref<FSMimic> node = mimicNamed(u"Calculator.app", {.directory = true});
  kr::Ref<KRArrayRef> preferred = localizertest::list({"de"});
  if (!_QBBundleGetLocalizedName(db, unit, nullptr, node.get(), preferred.get(), false)) {
    state.SkipWithError("no fast-path name");
    return;
  }
  benchalloc::measure(state, [&] {
    benchmark::DoNotOptimize(_QBBundleGetLocalizedName(db, unit, nullptr, node.get(), preferred.get(), false));
  });
}
BENCHMARK(BM_BundleNameFastPath)->Arg(1)->Arg(100)->Arg(10000);
