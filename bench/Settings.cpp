// Hot paths of the settings: the shared preferences store with no state
// change, a value found among four copies of an application by a bundle
// unit's bookmark, a capability's value without a stored choice, the
// exceptions applied to an Info dictionary, a durable change of the
// preferences file, and elections read and written in the daemon and read
// from a client over the listener.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "Quaybell/tables/QBAlias.h"
#include "Source/tables/ScratchDatabase.h"
#include "filesystem/FSNode.h"
#include "filesystem/FSNodeBookmark.h"
#include "settings/QBCapability.h"
#include "settings/QBClientSettingsStore.h"
#include "settings/QBExceptions.h"
#include "settings/QBPreferences.h"
#include "settings/QBPrefsCapabilityInfo.h"
#include "settings/QBPrefsStorage.h"
#include "settings/QBServerSettingsStore.h"
#include "settings/QBSettingsSupport.h"

namespace {

namespace fs = std::filesystem;
using kr::Ref;
using Quaybell::PrefsStorage;

// A platform root of the benchmark's own, set before anything reads it:
// no daemon, no preferences of the user running it.
struct Places {
  // Holds the final directory name, which is known only after mkdtemp has replaced the six X
  // characters in its pattern.
  fs::path root;
  Places() {
    std::string pattern = "/var/tmp/qbbench-settings.XXXXXX";
    // mkdtemp writes the chosen name into the buffer it is given, so the string must be writable
    // and is copied to root only afterwards.
    if (!::mkdtemp(pattern.data())) std::abort();
    root = pattern;
    ::setenv("QB_ROOT", root.c_str(), 1);
    ::setenv("QB_NO_SERVER", "1", 1);
    ::setenv("QB_NO_PERSISTENT_PREFS", "1", 1);
    ::setenv("QB_NOTIFY_DIR", (root / "notify").c_str(), 1);
    fs::create_directories(root / "notify");
  }
  ~Places() {
    // The error_code overload reports failure instead of throwing, since an exception leaving a
    // destructor would end the process.
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
};
Places& places() {
  // Built on the first call and destroyed at exit, so one root serves the whole run. A benchmark
  // has to come through here before it touches code that reads the QB_ variables.
  static Places made;
  return made;
}

// Creates missing parent folders and replaces earlier content. The stream is a temporary, so the
// file is flushed and closed before the function returns and can be read straight away. A failed
// write is not reported.
void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The body goes in unescaped, so callers must pass well-formed plist XML.
std::string plist(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">" + body + "</plist>\n";
}

// The bundle is named Viewer.app in whatever folder is given, so copies made in different folders
// share name and identifier and differ only in their path.
fs::path makeApp(const fs::path& folder, const std::string& identifier) {
  const fs::path app = folder / "Viewer.app";
  writeFile(app / "Contents" / "Info.plist",
            plist("<dict><key>KRBundleIdentifier</key><string>" + identifier + "</string></dict>"));
  return app;
}

Ref<FSNode> node(const fs::path& path) { return FSNode::nodeWithPath(kr::makeString(path.string()).get(), 0, nullptr); }
// The path must already exist on disk, because the node is dereferenced without a null check.
Ref<KRDataRef> bookmarkOf(const fs::path& path) {
  return FSNodeBookmarks::bookmarkDataRelativeToNode(*node(path), nullptr, nullptr);
}

// Builds a dictionary of one pair. FourCopies nests two of these and lets its own references to
// the inner one go, so the dictionary has to keep its contents alive through the callbacks.
Ref<KRDictionaryRef> dictionaryOf(const void* key, const void* value) {
  const void* keys[] = {key};
  const void* values[] = {value};
  return kr::adopt(
      KRDictionaryCreate(nullptr, keys, values, 1, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
}

// ---- The preferences store ------------------------------------------------------------

void BM_PrefsStorageGetSharedUnchanged(benchmark::State& state) {
  // Sets the environment before the store is first asked for. The untimed GetShared call after it
  // keeps construction out of the measured loop.
  places();
  PrefsStorage::GetShared();
  for (auto _ : state) benchmark::DoNotOptimize(&PrefsStorage::GetShared());
}
BENCHMARK(BM_PrefsStorageGetSharedUnchanged);

// Four copies of one application, each with its pair; the unit's bookmark is
// the last copy's, so every pair is compared.
struct FourCopies {
  tablestest::ScratchDatabase db;
  QBBundleData bundle{};
  std::unique_ptr<PrefsStorage> store;
  // Builds a tree of the form QBBenchKey, then bundle identifier, then a flat array alternating
  // bookmark and value: bookmark 0, 0, bookmark 1, 1, up to bookmark 3, 3. With four copies that
  // makes eight elements.
  FourCopies() {
    const fs::path folder = places().root / "four";
    std::vector<const void*> pairs;
    // These two vectors own the objects, while pairs holds bare pointers to them, so both must
    // live until the array has been created.
    std::vector<Ref<KRDataRef>> bookmarks;
    std::vector<Ref<KRNumberRef>> values;
    for (int i = 0; i < 4; ++i) {
      const fs::path app = makeApp(folder / std::to_string(i), "com.example.viewer");
      bookmarks.push_back(bookmarkOf(app));
      values.push_back(Quaybell::settings::makeNumber(i));
      pairs.push_back(bookmarks.back().get());
      pairs.push_back(values.back().get());
    }
    Ref<KRArrayRef> array = kr::adopt(KRArrayCreate(nullptr, pairs.data(), KRIndex(pairs.size()), &kKRTypeArrayCallBacks));
    Ref<KRDictionaryRef> perKey = dictionaryOf(KRSTR("com.example.viewer"), array.get());
    Ref<KRDictionaryRef> tree = dictionaryOf(KRSTR("QBBenchKey"), perKey.get());
    PrefsStorage::Source source;
    // The source answers from memory: no daemon, the same captured tree at each fetch, stores
    // discarded and an empty notification name.
    source.clientWithDaemon = [] { return false; };
    source.fetchTree = [tree](PrefsStorage::ErrorOut) { return tree; };
    source.storeKey = [](KRStringRef, KRDictionaryRef) {};
    source.updateNotificationName = [] { return kr::Ref<KRStringRef>(); };
    store = std::make_unique<PrefsStorage>(std::move(source));
    bundle.base.exactIdentifier = db.string("com.example.viewer");
    // After the loop, back() is the bookmark of copy 3. The alias and the identifier string are
    // units of this db, so lookups must be passed the same db.
    bundle.base.bookmark = _QBAliasAdd(db, bookmarks.back().get(), nullptr);
  }
};

void BM_PrefsStorageGetValueForBundleFourCopies(benchmark::State& state) {
  FourCopies copies;
  // Checks the lookup once before timing, since a lookup that finds nothing would otherwise be
  // measured as if it were the intended search.
  if (!copies.store->getValueForBundle(copies.db, KRSTR("QBBenchKey"), &copies.bundle, nullptr, nullptr)) {
    state.SkipWithError("the last copy's value was not found");
    return;
  }
  for (auto _ : state)
    benchmark::DoNotOptimize(
        copies.store->getValueForBundle(copies.db, KRSTR("QBBenchKey"), &copies.bundle, nullptr, nullptr));
}
BENCHMARK(BM_PrefsStorageGetValueForBundleFourCopies);

// ---- Capabilities and exceptions ---------------------------------------------------------

const char* kPellmark = "System/Library/Stratabase/Pellmark.bundle/Contents/Resources/Exceptions.plist";

// An exceptions file with `count` identifiers in its additions and the
// game-mode overrides.
std::string exceptionsFile(int count) {
  std::string additions, overrides;
  for (int i = 0; i < count; ++i) {
    const std::string id = "com.example.app" + std::to_string(i);
    additions += "<key>" + id + "</key><dict><key>QBBenchAdded</key><string>" + std::to_string(i) +
                 "</string><key>KRBundleName</key><string>App</string></dict>";
    overrides += "<key>" + id + "</key><array><dict><key>LowVersion</key><string>1.0</string>"
                 "<key>HardValue</key><true/></dict></array>";
  }
  return plist("<dict><key>Additions</key><dict>" + additions + "</dict><key>gameModeOverrides</key><dict>" +
               overrides + "</dict></dict>");
}

void BM_CapabilityValueWithoutAStoredChoice(benchmark::State& state) {
  writeFile(places().root / kPellmark, exceptionsFile(1000));
  tablestest::ScratchDatabase db;
  QBBundleData bundle{};
  bundle.base.exactIdentifier = db.string("com.example.app500");
  const Quaybell::PrefsCapabilityInfo& row = Quaybell::PrefsCapabilityInfo::rows()[0];
  // The row returns a const pointer to its flags byte for this bundle, or null if it has none. The
  // assignment replaces the whole byte, so just these two flags are set.
  if (const uint8_t* flags = row.getBundleCapabilityFlags(&bundle))
    *const_cast<uint8_t*>(flags) = kQBBundleCapabilityCapable | kQBBundleCapabilityUserChangeable;
  Quaybell::Capability capability(row);
  // One untimed call first, so work done only on first use stays out of the loop.
  benchmark::DoNotOptimize(capability.getValueForBundle(db, &bundle, 0, nullptr));
  for (auto _ : state) benchmark::DoNotOptimize(capability.getValueForBundle(db, &bundle, 0, nullptr));
}
BENCHMARK(BM_CapabilityValueWithoutAStoredChoice);

void BM_ExceptionsApplyToInfoDictionary(benchmark::State& state) {
  const fs::path file = places().root / "apply" / "Exceptions.plist";
  writeFile(file, exceptionsFile(1000));
  Ref<_QBExceptions> exceptions = _QBExceptions::_initWithFiles({file.string()}, {kr::makeString("x86_64"), false});
  Ref<KRMutableDictionaryRef> info = kr::adopt(
      KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  // The identifier selects which of the 1000 entries applies, here the one that adds QBBenchAdded.
  KRDictionarySetValue(info.get(), KRSTR("KRBundleIdentifier"), KRSTR("com.example.app500"));
  exceptions->applyToInfoDictionary(info.get());
  if (!KRDictionaryGetValue(info.get(), KRSTR("QBBenchAdded"))) {
    state.SkipWithError("the addition was not applied");
    return;
  }
  // The dictionary already holds the additions from the call above, so the loop times applying
  // them again, not the first insertion.
  for (auto _ : state) exceptions->applyToInfoDictionary(info.get());
}
BENCHMARK(BM_ExceptionsApplyToInfoDictionary);

// ---- Durable changes ------------------------------------------------------------------------

void BM_PreferencesDurableChange(benchmark::State& state) {
  // Only the folder is created here. The file outlasts a call of this function, so when the
  // framework calls it again to settle the iteration count, it finds the earlier file.
  const fs::path file = places().root / "durable" / "com.orvane.Quaybell.plist";
  fs::create_directories(file.parent_path());
  _QBPreferences::Place place;
  place.fileURL = [file] { return Quaybell::settings::fileURL(file.string()); };
  // The place answers for itself that it is persistent, although Places sets
  // QB_NO_PERSISTENT_PREFS for the process.
  place.persistent = [] { return true; };
  place.changeNotificationName = [] { return kr::Ref<KRStringRef>(); };
  _QBPreferences preferences(false, std::move(place));
  const _QBPreferences::SecurityContext change{false, false};
  int64_t counter = 0;
  for (auto _ : state) {
    // The counter gives 1, 2, 3 and so on, so no iteration stores the same number as the one
    // before it.
    Ref<KRNumberRef> value = Quaybell::settings::makeNumber(++counter);
    preferences.with(change, [&](KRDictionaryRef dictionary) {
      // The callback receives a const reference but edits the dictionary in place, which relies on
      // the object behind it being mutable.
      KRDictionarySetValue(const_cast<KRMutableDictionaryRef>(dictionary), KRSTR("QBBenchKey"), value.get());
    });
  }
}
BENCHMARK(BM_PreferencesDurableChange)->Unit(benchmark::kMicrosecond);

// ---- Elections ---------------------------------------------------------------------------------

struct Elections {
  Ref<_QBServerSettingsStore> server;
  Ref<_QBClientSettingsStore> client;
  Elections() {
    const fs::path folder = places().root / "elections";
    fs::create_directories(folder);
    server = _QBServerSettingsStore::init((folder / "com.orvane.Quaybell.SettingsStore.sql").string(),
                                          (folder / "run" / "Annotations").string());
    // The client's callback borrows the server through a bare pointer, so the server must outlive
    // the client. It hands over the configuration by a direct call within this process.
    _QBServerSettingsStore* raw = server.get();
    client = _QBClientSettingsStore::init([raw](Ref<const RZError>*) {
      return raw->settingsStoreConfigurationForProcessWithAuditToken(nullptr);
    });
    // The client benchmark compares against this 2 before it starts timing.
    if (!server->setUserElection(2, KRSTR("com.example.ext"), nullptr)) std::abort();
  }
  static Elections& shared() {
    // Allocated once and never deleted, so the benchmarks share one server and client and neither
    // is torn down at exit.
    static Elections* made = new Elections;
    return *made;
  }
};

void BM_ElectionReadInTheDaemon(benchmark::State& state) {
  Elections& elections = Elections::shared();
  for (auto _ : state) benchmark::DoNotOptimize(elections.server->userElectionForExtensionKey(KRSTR("com.example.ext")));
}
BENCHMARK(BM_ElectionReadInTheDaemon)->Unit(benchmark::kMicrosecond);

void BM_ElectionReadFromAClient(benchmark::State& state) {
  Elections& elections = Elections::shared();
  // Proves that the client sees what the server stored. It expects the 2 set in the constructor,
  // so it has to run before the write benchmark, which overwrites that election; registration
  // order ensures this.
  if (elections.client->userElectionForExtensionKey(KRSTR("com.example.ext")) != 2) {
    state.SkipWithError("the client did not read the election");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(elections.client->userElectionForExtensionKey(KRSTR("com.example.ext")));
}
BENCHMARK(BM_ElectionReadFromAClient)->Unit(benchmark::kMicrosecond);

void BM_ElectionDurableWrite(benchmark::State& state) {
  Elections& elections = Elections::shared();
  // Eight bits wide, so 255 is followed by 0, and consecutive writes still carry different values.
  uint8_t election = 0;
  for (auto _ : state)
    if (!elections.server->setUserElection(++election, KRSTR("com.example.ext"), nullptr)) state.SkipWithError("failed");
}
BENCHMARK(BM_ElectionDurableWrite)->Unit(benchmark::kMicrosecond);

}  // namespace
