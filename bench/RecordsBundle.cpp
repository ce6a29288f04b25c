// Bundle records' hot answers: the localized name of an attached and of a
// detached record (its name record cached after the first read, the value
// chosen on every call), and the built-in types bundle proxy's identifier.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "AllocationCounting.h"
#include "Quaybell/records/QBBundleRecord.h"
#include "Quaybell/records/QBPellmarkRecordProxy.h"
#include "Source/records/NamedBundleFixture.h"
#include "Source/tables/ScratchDatabase.h"
#include "filesystem/FSNode.h"
#include "tables/QBLocalizedString.h"

namespace {

namespace fs = std::filesystem;

// A bundle folder that declares a display name stored in two languages.
struct NamedBundle {
  // Builds the folder on disk first, then the unit in the scratch database, and last the record
  // that ties the two together through a node and the context. The context needs its database
  // before the record is made.
  NamedBundle() {
    // mkdtemp overwrites the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char templ[] = "/tmp/qbbench.XXXXXX";
    folder = fs::path(mkdtemp(templ)) / "Sample Viewer.app";
    fs::create_directories(folder);
    context.db = kr::Ref<_QBDatabase>(db.get());
    QBBundleData data = recordstest::namedBundleData(db);
    const VXStoreUnitID unit = db.addUnit(db.schema().bundleTable, data);
    kr::Ref<KRURLRef> url = kr::adopt(
        KRURLCreateWithFileSystemPath(nullptr, kr::makeString(folder.string()).get(), kKRURLPOSIXPathStyle, true));
    kr::Ref<FSNode> node = FSNode::nodeWithURL(url.get(), 0, nullptr);
    record = QBBundleRecord::_initWithNode(node.get(), nullptr, &context, db.schema().bundleTable, unit, &data.base,
                                           nullptr);
    // The benchmarks use the record without checking it, so setup stops here if none was made.
    if (!record) std::abort();
    const void* french[] = {KRSTR("fr")};
    preferences = kr::adopt(KRArrayCreate(nullptr, french, 1, &kKRTypeArrayCallBacks));
  }
  // Removes the parent, because the bundle folder sits inside the temporary directory that mkdtemp
  // created.
  ~NamedBundle() { fs::remove_all(folder.parent_path()); }

  fs::path folder;
  // Members are destroyed in reverse order, so the record goes before the context and the database
  // it was made from.
  tablestest::ScratchDatabase db;
  QBContext context;
  kr::Ref<QBBundleRecord> record;
  kr::Ref<KRArrayRef> preferences;
};

// Built on the first call and then shared by both localized-name benchmarks, so neither may change
// the record's state.
NamedBundle& bundle() {
  static NamedBundle* made = new NamedBundle;
  return *made;
}

void BM_LocalizedNameAttached(benchmark::State& state) {
  NamedBundle& b = bundle();
  (void)b.record->localizedNameWithPreferredLocalizations(b.preferences.get());
  benchalloc::measure(state, [&] {
    benchmark::DoNotOptimize(b.record->localizedNameWithPreferredLocalizations(b.preferences.get()));
  });
}
BENCHMARK(BM_LocalizedNameAttached);

void BM_LocalizedNameDetached(benchmark::State& state) {
  NamedBundle& b = bundle();
  // Detaching works on a copy, which leaves the shared record attached for the other benchmark
  // whatever order they run in. The reference must outlive the raw pointer taken from it below.
  kr::Ref<const RZObject> copy = b.record->copy();
  const auto* detached = static_cast<const QBBundleRecord*>(copy.get());
  (void)detached->localizedNameWithPreferredLocalizations(b.preferences.get());
  // Comes after the first read, so the name has already been fetched while the copy was still
  // attached.
  detached->detach();
  benchalloc::measure(state, [&] {
    benchmark::DoNotOptimize(detached->localizedNameWithPreferredLocalizations(b.preferences.get()));
  });
}
BENCHMARK(BM_LocalizedNameDetached);

void BM_ProxyBundleIdentifier(benchmark::State& state) {
  // Made once outside the measurement, which therefore covers the identifier call alone.
  kr::Ref<_QBPellmarkRecordProxy> proxy = _QBPellmarkRecordProxy::make();
  benchalloc::measure(state, [&] { benchmark::DoNotOptimize(proxy->bundleIdentifier()); });
}
BENCHMARK(BM_ProxyBundleIdentifier);

}  // namespace
