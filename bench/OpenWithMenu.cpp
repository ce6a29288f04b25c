// Open-with menu benchmarks over stores of 200, 2,000 and 10,000 registered
// applications on a local volume, 20 of which claim the documents' type
// (every other one claims a type of its own), with the desktop UI library
// loaded and no icons: the item array for one document and for two, and the
// chooser panel's judgement of an application it judged before and of one
// it has not judged yet.
#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "Kelvane/KRURL.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/tables/QBAlias.h"
#include "Quaybell/tables/QBContainerData.h"
#include "Source/tables/BundleFixtures.h"
#include "Source/types/TypeTestSupport.h"
#include "binding/QBOpenWithMenu.h"

namespace {

namespace owm = Quaybell::OpenWithMenu;

// Times the building of an open-with menu and the panel's verdict on one application. MenuStore
// fills a database with types, applications and claims, store() keeps one such database per size
// for the life of the program, and documents() supplies the URLs to open. Each benchmark combines
// those documents with menuOptions() in an owm::State, passes the store's context along, and
// checks the last result after its loop. The number of candidates stays at twenty whatever the
// size, so a slower figure for a larger store comes from the store and not from a longer menu.
constexpr int kCandidates = 20;

// The folder is made on the first call, and later calls return the same path.
std::string scratchFolder() {
  static const std::string folder = [] {
    char path[] = "/tmp/qb-bench-openwith-XXXXXX";
    if (!mkdtemp(path)) std::abort();
    // The exit handler is registered before folder finishes construction, so folder is destroyed
    // before the handler runs. The handler therefore reads this heap string, which is never freed.
    // Being static, it can also be used without a capture, which atexit's plain function pointer
    // would not allow.
    static const std::string* const removed = new std::string(path);  // outlives the static below
    std::atexit([] { (void)std::system(("rm -rf '" + *removed + "'").c_str()); });
    return std::string(path);
  }();
  return folder;
}

std::string writeFile(const std::string& name) {
  const std::string path = scratchFolder() + "/" + name;
  if (FILE* f = std::fopen(path.c_str(), "w")) {
    std::fputs("text\n", f);
    std::fclose(f);
  }
  return path;
}

// Applications are folders, so their callers pass true for directory, while documents keep the
// default.
kr::Ref<KRURLRef> fileURL(const std::string& path, bool directory = false) {
  return kr::adopt(KRURLCreateWithFileSystemPath(nullptr, kr::makeString(path).get(), kKRURLPOSIXPathStyle, directory));
}

// A database of count applications plus one more for the panel. The constructor does all the
// filling, and the benchmarks afterwards take just the context and the judged path.
class MenuStore {
 public:
  explicit MenuStore(int count) : factory_(db_), context_{kr::Ref<_QBDatabase>(db_.get())} {
    using typestest::declaration;
    (void)db_.declare(declaration("public.data").get(), typestest::kPellmarkFlags, 0);
    (void)db_.declare(declaration("public.directory").get(), typestest::kPellmarkFlags, 0);
    (void)db_.declare(declaration("public.folder", {"public.directory"}).get(), typestest::kPellmarkFlags, 0);
    (void)db_.declare(declaration("com.orvane.package", {"public.directory"}).get(), typestest::kPellmarkFlags, 0);
    (void)db_.declare(
        declaration("com.orvane.application", {"com.orvane.package"}, {{"public.filename-extension", {"app"}}}).get(),
        typestest::kPellmarkFlags, 0);
    (void)db_.declare(
        declaration("com.example.menudoc", {"public.data"}, {{"public.filename-extension", {"menudoc"}}}).get(),
        typestest::kPellmarkFlags, 0);
    // Must come before the first add, which copies container_ into each application's spec.
    container_ = factory_.mountedRootContainer();
    // 200 applications give a stride of 10, so numbers 0, 10 and so on up to 190 are candidates.
    // count must be at least kCandidates, or the stride is zero and the remainder below divides by
    // zero.
    const int stride = count / kCandidates;
    for (int i = 0; i < count; ++i) {
      char identifier[40], path[64];
      std::snprintf(identifier, sizeof identifier, "com.example.Editor%05d", i);
      std::snprintf(path, sizeof path, "/Applications/Editor%05d.app", i);
      // The second test matters when count is not a multiple of twenty: with 210 the stride is
      // still 10, and number 200 would become a twenty-first candidate.
      const bool candidate = i % stride == 0 && i / stride < kCandidates;
      // The candidates lie on disk, since the menu names each by its node.
      std::string where = path;
      if (candidate) {
        where = scratchFolder() + path;
        ::mkdir((scratchFolder() + "/Applications").c_str(), 0755);
        ::mkdir(where.c_str(), 0755);
      }
      QBBundleID unit = add(identifier, where);
      // Application 1 of 200 claims com.example.owncom.example.Editor00001, a type no document
      // here has. Candidate ranks cycle through 1, 2 and 3, so numbers 0, 10, 20 and 30 get 1, 2,
      // 3 and 1. The temporary string behind c_str() lives until the call returns.
      claim(unit, candidate ? "com.example.menudoc" : (std::string("com.example.own") + identifier).c_str(),
            candidate ? QBHandlerRank(1 + (i / stride) % 3) : QBHandlerRank(kQBHandlerRankOwner));
      if (candidate && !firstCandidate_) firstCandidate_ = unit;
    }
    // An application on disk that can open the documents, findable by its
    // node as registration records it, for the panel's fresh judgement.
    judgedPath_ = scratchFolder() + "/Judged.app";
    ::mkdir(judgedPath_.c_str(), 0755);
    const QBBundleID judged = add("com.example.Judged", judgedPath_);
    // This makes a twenty-first claimant of the documents' type, which the menu's expected item
    // count includes.
    claim(judged, "com.example.menudoc", kQBHandlerRankAlternate);
    // The folder has to exist by now, since the volume and inode numbers are read from the disk.
    kr::Ref<FSNode> node = FSNode::nodeWithPath(kr::makeString(judgedPath_).get(), kFSNodeFlagIsDirectory, nullptr);
    uint64_t volume = 0, inode = 0;
    if (!node || !node->getVolumeIdentifier(&volume, nullptr) || !node->getFileIdentifier(&inode, nullptr)) std::abort();
    // The container takes the real folder's volume number and the record below takes its inode, so
    // the stored pair agrees with what the node reports.
    _QBContainerSetMounted(db_, container_, volume);
    // Copied after claim has updated the record. The write below replaces the whole record, so a
    // copy taken earlier would erase the claim.
    QBBundleData data = *_QBBundleGet(db_, judged);
    data.base.bookmark = _QBAliasAddURL(db_, fileURL(judgedPath_, true).get(), nullptr);
    data._inoBundle = inode;
    (void)_VXStoreWriteToUnit(db_.store(), db_.schema().bundleTable, judged, 0, sizeof data, &data);
  }
  QBContext* context() { return &context_; }
  const std::string& judgedPath() const { return judgedPath_; }

 private:
  QBBundleID add(const char* identifier, const std::string& path) {
    tablestest::BundleSpec spec;
    spec.identifier = identifier;
    spec.path = path;
    // Skips the twelve characters of "com.example.", so com.example.Editor00010 is named
    // Editor00010. Every identifier passed in must start with that prefix.
    spec.name = std::string(identifier + 12);
    // Registration also binds the bundle's file name, which lookups by node
    // use.
    spec.alternateNames = {path.substr(path.rfind('/') + 1)};
    spec.extensions = {};
    spec.schemes = {};
    spec.withService = false;
    spec.container = container_;
    return factory_.add(spec);
  }
  // Links both ways: the factory makes a claim unit for the bundle, its rank and roles are patched
  // in, and the bundle's record is then pointed at it.
  void claim(QBBundleID bundle, const std::string& type, QBHandlerRank rank) {
    const VXStoreUnitID unit = factory_.claim(bundle, kQBClaimFlagDocumentType, kQBBindingMapJWX, {type});
    QBClaimData data = *_QBClaimGet(db_, unit);
    data.rank = rank;
    data.roles = kQBRolesViewer | kQBRolesEditor;
    (void)_VXStoreWriteToUnit(db_.store(), db_.schema().claimTable, unit, 0, sizeof data, &data);
    QBBundleData bundleData = *_QBBundleGet(db_, bundle);
    // The list is replaced, not extended, so a second claim for the same bundle would push the
    // first one out of it.
    bundleData.claims = factory_.numbers({unit});
    (void)_VXStoreWriteToUnit(db_.store(), db_.schema().bundleTable, bundle, 0, sizeof bundleData, &bundleData);
  }

  // Declared before factory_ and context_, which are constructed from it; members are initialized
  // in declaration order.
  typestest::TypeDatabase db_;
  tablestest::BundleFactory factory_;
  QBContext context_;
  QBContainerID container_ = 0;
  QBBundleID firstCandidate_ = 0;
  std::string judgedPath_;
};

// Builds a store on its first use and never frees it. Callers fetch it before their timed loop, so
// filling 10,000 applications stays out of the figures.
MenuStore& store(int count) {
  static std::mutex lock;
  static MenuStore* stores[3] = {};
  // Any size other than 200 and 2,000 lands in the last slot, so a fourth size would be handed
  // whichever store was built there first. Add a slot along with a new size.
  const int slot = count == 200 ? 0 : count == 2000 ? 1 : 2;
  std::lock_guard<std::mutex> guard(lock);
  // Repeated calls just raise the library's reference count.
  if (!::dlopen(QB_DESKCRAFT_LIBRARY, RTLD_NOW | RTLD_GLOBAL)) std::abort();
  if (!stores[slot]) stores[slot] = new MenuStore(count);
  return *stores[slot];
}

// count may be at most 2, the size of the arrays below.
kr::Ref<KRArrayRef> documents(int count) {
  static const std::string paths[2] = {writeFile("notes.menudoc"), writeFile("other.menudoc")};
  const void* urls[2];
  // urls carries bare pointers, so held owns the URLs until the array is made. Without it each
  // would be released at the end of its turn of the loop.
  kr::Ref<KRURLRef> held[2];
  for (int i = 0; i < count; ++i) {
    held[i] = fileURL(paths[i]);
    urls[i] = held[i].get();
  }
  return kr::adopt(KRArrayCreate(nullptr, urls, count, &kKRTypeArrayCallBacks));
}

// The contextual menu without the store item, whose application is looked
// up in the default service domain, outside this benchmark's store.
owm::Options menuOptions() {
  owm::Options options = owm::kOptionsForContextualApplicationSelection;
  options.showWickmartMenuItem = 0;
  return options;
}

void BM_OpenWithMenu(benchmark::State& state) {
  MenuStore& s = store(int(state.range(0)));
  kr::Ref<KRArrayRef> inputs = documents(int(state.range(1)));
  size_t items = 0;
  for (auto _ : state) {
    // Built anew in each iteration, so the figure covers preparing the state as well as the menu.
    owm::State construction(inputs.get(), 14, menuOptions(), nullptr, {}, nullptr);
    kr::Ref<const RZError> error;
    kr::Ref<KRArrayRef> menu = owm::getOpenWithMenu(construction, &error, s.context());
    items = menu ? size_t(KRArrayGetCount(menu.get())) : 0;
    benchmark::DoNotOptimize(menu.get());
  }
  // The candidates, the judged application among them, one separator, the
  // separator and the Other item.
  if (items != size_t(kCandidates + 1 + 3)) {
    // 20 candidates, the judged application and 3 further items make 24 at every store size. A
    // null menu is reported as 0 items.
    state.SkipWithError(("the menu holds " + std::to_string(items) + " items").c_str());
    return;
  }
  state.counters["items"] = double(items);
}
BENCHMARK(BM_OpenWithMenu)->ArgNames({"apps", "documents"})->Args({200, 1})->Args({2000, 1})->Args({10000, 1})
    ->Args({200, 2})->Args({2000, 2})->Args({10000, 2})->Unit(benchmark::kMicrosecond);

// The delegate starts with the application in its list of known good ones and is kept for the
// whole loop, so the figure is that of a repeated question.
void BM_PanelShouldEnableJudgedApplication(benchmark::State& state) {
  MenuStore& s = store(int(state.range(0)));
  kr::Ref<KRArrayRef> inputs = documents(1);
  owm::State construction(inputs.get(), 14, menuOptions(), nullptr, {}, nullptr);
  kr::Ref<KRURLRef> app = fileURL(s.judgedPath(), true);
  const void* known[] = {app.get()};
  kr::Ref<KRArrayRef> knownGood = kr::adopt(KRArrayCreate(nullptr, known, 1, &kKRTypeArrayCallBacks));
  // The delegate is given the address of construction, which is declared earlier and so outlives
  // it.
  kr::Ref<owm::_QBOpenWithPanelDelegate> judge = owm::_QBOpenWithPanelDelegate::initWithState(&construction, knownGood.get());
  bool enabled = false;
  for (auto _ : state) enabled = judge->shouldEnableURL(s.context(), app.get());
  if (!enabled) state.SkipWithError("the application was not enabled");
}
BENCHMARK(BM_PanelShouldEnableJudgedApplication)->Arg(200)->Arg(2000)->Arg(10000);

// A delegate remembers nothing here: each iteration gets a new one without a known list, and the
// question is its first.
void BM_PanelShouldEnableNewApplication(benchmark::State& state) {
  MenuStore& s = store(int(state.range(0)));
  kr::Ref<KRArrayRef> inputs = documents(1);
  owm::State construction(inputs.get(), 14, menuOptions(), nullptr, {}, nullptr);
  kr::Ref<KRURLRef> app = fileURL(s.judgedPath(), true);
  bool enabled = false;
  for (auto _ : state) {
    state.PauseTiming();
    kr::Ref<owm::_QBOpenWithPanelDelegate> judge = owm::_QBOpenWithPanelDelegate::initWithState(&construction, nullptr);
    state.ResumeTiming();
    enabled = judge->shouldEnableURL(s.context(), app.get());
    state.PauseTiming();
    // Released while the clock is stopped; otherwise the delegate would be destroyed at the end of
    // the loop body, inside the measured time.
    judge = nullptr;
    state.ResumeTiming();
  }
  if (!enabled) state.SkipWithError("the application was not enabled");
}
BENCHMARK(BM_PanelShouldEnableNewApplication)->Arg(200)->Arg(2000)->Arg(10000);

}  // namespace
