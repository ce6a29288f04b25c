// Benchmarks of the node extras: capturing a node's facts into a mimic and
// the mimic's trip through its archive; reading a location file; the bundle
// class of an extension and the class and package tests of a warm node; the
// package-extension list of a database binding 10,000 extensions; the kind
// flags of a warm file and application; the system-content copy of a store
// of about 50 MB; item information of a URL never seen before. Each
// reports the allocations (operator new) it made per iteration.
#include "AllocationCounting.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "Kelvane/KRData.h"
#include "Kelvane/KRSet.h"
#include "Kelvane/KRURL.h"
#include "Ostrabase/RZKeyedArchiver.h"
#include "Ostrabase/RZKeyedUnarchiver.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/filesystem/QBMimicPreparation.h"
#include "Quaybell/tables/QBBindable.h"
#include "Quaybell/tables/QBBundleClassification.h"
#include "Quaybell/tables/QBClaimData.h"
#include "Quaybell/tables/QBItemFunctions.h"
#include "Quaybell/tables/QBItemInfo.h"
#include "Quaybell/tables/QBPackageExtensions.h"
#include "Quaybell/tables/QBPlist.h"
#include "Quaybell/tables/QBSystemContentDatabase.h"
#include "VXStore/VXStore.h"
#include "VXStore/VXStoreTable.h"
#include "Source/tables/ScratchDatabase.h"
#include "VXStore/VXString.h"
#include "filesystem/FSMimicPopulator.h"
#include "filesystem/FSNode.h"

namespace {

using benchalloc::measure;

// A folder of items on a disk-backed file system, removed at exit.
struct Tree {
  std::string root;
  Tree() {
    std::string pattern = "/var/tmp/qbnodeextras.XXXXXX";
    if (!mkdtemp(pattern.data())) std::abort();
    root = pattern;
    std::filesystem::create_directories(root + "/Tool.app/Contents");
    std::ofstream(root + "/Tool.app/Contents/PkgInfo") << "APPLQUAY";
    std::ofstream(root + "/Document.txt") << "text";
    std::filesystem::create_directories(root + "/Folder.unknownext");
    // A location file as the system writes it (a binary property list).
    kr::Ref<KRURLRef> url = kr::adopt(KRURLCreateWithString(nullptr, KRSTR("https://example.com/"), nullptr));
    if (!warm("Site.webloc")->writeInternetLocatorFileWithURL(url.get(), 0, nullptr)) std::abort();
  }
  ~Tree() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  // A node whose facts stay cached (warm).
  kr::Ref<FSNode> warm(const std::string& relative) const {
    kr::Ref<FSNode> node =
        FSNode::nodeWithFileSystemRepresentation((root + "/" + relative).c_str(), kFSNodeFlagNoCacheExpiry, nullptr);
    if (!node) std::abort();
    return node;
  }
};

const Tree& tree() {
  static Tree* t = new Tree();
  return *t;
}

// The capture a client makes for a bundle lookup in the daemon, on a warm node.
void BM_MimicCaptureForBundleLookup(benchmark::State& state) {
  kr::Ref<FSNode> node = tree().warm("Tool.app");
  if (!_QBPrepareMimicForBundleLookup(FSMimicPopulator::initWithNode(node.get()).get(), nullptr)) std::abort();
  measure(state, [&] {
    kr::Ref<FSMimicPopulator> populator = FSMimicPopulator::initWithNode(node.get());
    benchmark::DoNotOptimize(_QBPrepareMimicForBundleLookup(populator.get(), nullptr));
  });
}
BENCHMARK(BM_MimicCaptureForBundleLookup);

// Encoding that mimic and decoding it again, as the trip to the daemon does.
void BM_MimicEncodeAndDecode(benchmark::State& state) {
  kr::Ref<FSMimicPopulator> populator = FSMimicPopulator::initWithNode(tree().warm("Tool.app").get());
  if (!_QBPrepareMimicForBundleLookup(populator.get(), nullptr)) std::abort();
  const FSMimic* mimic = populator->mimic();
  measure(state, [&] {
    kr::Ref<KRDataRef> archive = RZKeyedArchiver::archivedDataWithRootObject(mimic, true, nullptr);
    kr::Ref<const kr::Object> back = RZKeyedUnarchiver::unarchivedObjectOfClass(FSMimic::staticClass(), archive, nullptr);
    if (!back) std::abort();
    benchmark::DoNotOptimize(back.get());
  });
}
BENCHMARK(BM_MimicEncodeAndDecode);

}  // namespace

namespace {

// Reading a location file on a fresh node (the file's facts and bytes read),
// and again on the same node (the cached URL).
void BM_LocationFileRead(benchmark::State& state) {
  const std::string path = tree().root + "/Site.webloc";
  measure(state, [&] {
    kr::Ref<FSNode> node = FSNode::nodeWithFileSystemRepresentation(path.c_str(), 0, nullptr);
    kr::Ref<KRURLRef> url = node->URLFromInternetLocatorFileWithError(nullptr);
    if (!url) std::abort();
    benchmark::DoNotOptimize(url.get());
  });
}
BENCHMARK(BM_LocationFileRead);

void BM_LocationFileReadCached(benchmark::State& state) {
  kr::Ref<FSNode> node = tree().warm("Site.webloc");
  if (!node->URLFromInternetLocatorFileWithError(nullptr)) std::abort();
  measure(state, [&] { benchmark::DoNotOptimize(node->URLFromInternetLocatorFileWithError(nullptr).get()); });
}
BENCHMARK(BM_LocationFileReadCached);

}  // namespace

namespace {

// The class of an extension: a switch on its length and fixed comparisons.
void BM_BundleClassForExtension(benchmark::State& state) {
  KRStringRef extension = KRSTR("framework");
  measure(state, [&] { benchmark::DoNotOptimize(_QBGetBundleClassForExtensionRZString(extension)); });
}
BENCHMARK(BM_BundleClassForExtension);

// The class and package tests of a warm node with a database context: an
// application (answered before the database) and a folder of an extension the
// database has never seen (a string lookup that makes no store string).
void BM_BundleClassAndPackage(benchmark::State& state) {
  static tablestest::ScratchDatabase* db = new tablestest::ScratchDatabase();
  QBContext context{kr::Ref<_QBDatabase>(db->get())};
  kr::Ref<FSNode> node = tree().warm(state.range(0) ? "Folder.unknownext" : "Tool.app");
  benchmark::DoNotOptimize(_QBGetBundleClassForNode(&context, node.get()));
  measure(state, [&] {
    benchmark::DoNotOptimize(_QBGetBundleClassForNode(&context, node.get()));
    benchmark::DoNotOptimize(_QBNodeIsPackage(&context, node.get(), nullptr));
  });
  if (_VXGetStringForCharacters(db->store(), "unknownext", 10) != 0) state.SkipWithError("a store string was made");
}
BENCHMARK(BM_BundleClassAndPackage)->ArgName("unknown_extension")->Arg(0)->Arg(1);

}  // namespace

namespace {

// The list of a database whose extension map binds 10,000 extensions to
// claims, one in ten of them declaring its documents packages.
void BM_PackageExtensionList(benchmark::State& state) {
  static tablestest::ScratchDatabase* db = [] {
    auto* made = new tablestest::ScratchDatabase();
    for (int i = 0; i < 10000; ++i) {
      QBClaimData record{};
      record.flags = kQBClaimFlagDocumentType | (i % 10 == 0 ? uint32_t(kQBClaimFlagPackage) : 0u);
      VXStoreUnitID unit = 0;
      if (_QBClaimAdd(*made, &record, &unit) != 0 ||
          _QBBindableActivate(*made, QBClaimData::bindableIdentifier(unit), kQBBindingMapExtension,
                              made->string("ext" + std::to_string(i)), nullptr, 0) != 0)
        std::abort();
    }
    return made;
  }();
  QBContext context{kr::Ref<_QBDatabase>(db->get())};
  for (auto _ : state) {
    kr::Ref<KRSetRef> list = kr::adopt(_QBCopyPackageExtensions(&context));
    if (!list || KRSetGetCount(list.get()) != 1002) std::abort();
  }
}
BENCHMARK(BM_PackageExtensionList)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// The kind flags (request 0x04) of a warm file and of a warm application
// folder, with a database context.
void BM_CopyInfoForNode(benchmark::State& state) {
  static tablestest::ScratchDatabase* db = new tablestest::ScratchDatabase();
  QBContext context{kr::Ref<_QBDatabase>(db->get())};
  kr::Ref<FSNode> node = tree().warm(state.range(0) ? "Tool.app" : "Document.txt");
  QBItemInfoRecord record{};
  if (_QBCopyInfoForNode(&context, node.get(), kQBItemInfoRequestBasicFlags, &record) != 0) std::abort();
  measure(state, [&] {
    benchmark::DoNotOptimize(_QBCopyInfoForNode(&context, node.get(), kQBItemInfoRequestBasicFlags, &record));
  });
}
BENCHMARK(BM_CopyInfoForNode)->ArgName("application")->Arg(0)->Arg(1);

}  // namespace

namespace {

// The sanitised system-content copy of a store of about 50 MB of system
// bundles, each with a group-containers list to drop, written under a
// temporary data folder.
void BM_SystemContentCopy(benchmark::State& state) {
  static const std::string data = tree().root + "/data";
  setenv("XDG_DATA_HOME", data.c_str(), 1);
  static tablestest::ScratchDatabase* db = [] {
    auto* made = new tablestest::ScratchDatabase();
    const void* key = KRSTR("key");
    const void* value = KRSTR("value");
    kr::Ref<KRDictionaryRef> groups = kr::adopt(
        KRDictionaryCreate(nullptr, &key, &value, 1, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
    QBBundleData bundle{};
    for (int i = 0; i < 80000; ++i) {
      bundle.base.groupContainers = _QBPlistAdd(*made, groups.get());
      if (!made->addUnit(made->schema().bundleTable, bundle)) std::abort();
    }
    return made;
  }();
  for (auto _ : state) {
    kr::Ref<const RZError> error;
    if (!_QBDatabaseSaveSystemContentDatabase(db->get(), &error)) std::abort();
  }
  // The size of the store copied (the source's file form).
  const std::string source = data + "/source.store";
  if (_VXStoreWriteToPath(db->store(), source.c_str(), 0600, 0) == 0)
    state.counters["store_MB"] = double(std::filesystem::file_size(source)) / 1e6;
}
BENCHMARK(BM_SystemContentCopy)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

namespace {

// Item information of a URL the process has not seen (a new node, its facts
// read, a context of the process's own), in a process without a daemon.
void BM_CopyItemInfoForFreshURL(benchmark::State& state) {
  static const std::string data = tree().root + "/data";
  setenv("XDG_DATA_HOME", data.c_str(), 1);
  setenv("QB_NO_SERVER", "1", 1);
  const std::string path = tree().root + "/Document.txt";
  QBItemInfoRecord record{};
  kr::Ref<KRURLRef> warmup = kr::adopt(
      KRURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const uint8_t*>(path.data()), KRIndex(path.size()), false));
  if (QBCopyItemInfoForURL(warmup.get(), kQBItemInfoRequestBasicFlags, &record) != 0) {
    state.SkipWithError("no context");
    return;
  }
  for (auto _ : state) {
    kr::Ref<KRURLRef> url = kr::adopt(KRURLCreateFromFileSystemRepresentation(
        nullptr, reinterpret_cast<const uint8_t*>(path.data()), KRIndex(path.size()), false));
    benchmark::DoNotOptimize(QBCopyItemInfoForURL(url.get(), kQBItemInfoRequestBasicFlags, &record));
  }
}
BENCHMARK(BM_CopyItemInfoForFreshURL);

}  // namespace
