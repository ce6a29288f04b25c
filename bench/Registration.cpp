// Registration: find-or-register of an application that is registered and
// up to date, among N = 200, 2,000 and 10,000 registered applications written
// directly into a scratch database. The answer must come from the bundle-name
// binding map, not from a walk of every unit, so the time is the same at
// every N. The binding evaluator is not in this library yet: the benchmark
// installs a stand-in that asks the bundle-name map for the node's name and
// keeps the first binding the lookup's filter accepts, as the evaluator does.
#include "Quaybell/registration/QBFindOrRegister.h"

#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "AllocationCounting.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/database/QBDatabaseStrings.h"
#include "Quaybell/tables/QBAlias.h"
#include "Quaybell/tables/QBBundleTable.h"
#include "Quaybell/tables/QBContainerData.h"
#include "Source/base/BaseTestSupport.h"
#include "Source/tables/BundleFixtures.h"
#include "Source/tables/ScratchDatabase.h"
#include "filesystem/FSNode.h"
#include "tables/QBBindingServices.h"

namespace {

using Quaybell::BindingServices;

// The stand-in for the binding evaluator: the bundle-name map's bindings
// of the name, the first the filter accepts.
bool bestBindingByName(QBContext* context, const BindingServices::BundleInfoEvaluation& evaluation,
                       BindingServices::Binding* outBinding, kr::Ref<const RZError>*) {
  _QBDatabase* db = context->db.get();
  const VXStringID name =
      evaluation.bundleName ? _QBDatabaseGetStringForKRString(db, evaluation.bundleName, false) : 0;
  bool found = false;
  if (name)
    _QBDatabaseEnumeratingBindingMap(db, kQBBindingMapBundleName, name, [&](uint32_t unit, bool* stop) {
      const BindingServices::Binding binding{unit, _QBBundleGet(db, unit), 0, nullptr};
      if (!binding.bundleData || (evaluation.filter && !evaluation.filter(context, binding))) return;
      *outBinding = binding;
      found = *stop = true;
    });
  return found;
}

kr::Ref<KRURLRef> folderURL(const std::string& path) {
  return kr::adopt(KRURLCreateWithFileSystemPath(nullptr, kr::makeString(path).get(), kKRURLPOSIXPathStyle, true));
}

// N applications on the root container of a scratch folder's volume; the
// last one's folder exists and its unit records the folder as it is.
struct Registered {
  qbtest::TemporaryFolder folder;
  tablestest::ScratchDatabase db;
  QBContext context{kr::Ref<_QBDatabase>(db.get())};
  kr::Ref<FSNode> node;

  explicit Registered(int count) {
    QBContainerID container = 0;
    kr::Ref<FSNode> top = FSNode::nodeWithFileSystemRepresentation(folder.path().c_str(), 0, nullptr);
    if (!_QBContainerFindOrRegisterWithNode(&context, top.get(), 0, &container, nullptr, nullptr, nullptr))
      std::abort();
    tablestest::BundleFactory factory(db);
    QBBundleID last = 0;
    std::string path;
    for (int i = 0; i < count; ++i) {
      tablestest::BundleSpec spec;
      spec.identifier = "com.example.App" + std::to_string(i);
      spec.name = "App" + std::to_string(i);
      spec.path = folder / (spec.name + ".app");
      spec.container = container;
      spec.alternateNames = {};
      spec.withService = false;
      last = factory.add(spec);
      if (!last) std::abort();
      path = spec.path;
    }
    std::filesystem::create_directories(path);
    node = FSNode::nodeWithFileSystemRepresentation(path.c_str(), 0, nullptr);
    QBBundleData data = *_QBBundleGet(db, last);
    (void)_QBAliasRemove(db, data.base.bookmark);
    data.base.bookmark = _QBAliasAddURL(db, folderURL(path).get(), nullptr);
    struct stat facts {};
    double modified = 0;
    if (::stat(path.c_str(), &facts) != 0 || !node->getContentModificationDate(&modified, nullptr)) std::abort();
    data._inoBundle = facts.st_ino;
    data._mtime = static_cast<int32_t>(std::trunc(modified));
    data.base.registrationTime = data._mtime + 1000;
    data.revision = kQBBundleDataRevision;
    if (_VXStoreWriteToUnit(db.store(), db.schema().bundleTable, last, 0, sizeof data, &data) != 0) std::abort();
  }
};

Registered& registered(int count) {
  static std::map<int, std::unique_ptr<Registered>> made;
  std::unique_ptr<Registered>& slot = made[count];
  if (!slot) slot = std::make_unique<Registered>(count);
  return *slot;
}

void BM_FindOrRegisterUpToDateBundle(benchmark::State& state) {
  qbtest::useOwnNotifyFolder();
  _QBDefaults* defaults = __QBDefaultsGetSharedInstance();
  defaults->setServer(false);
  defaults->setHasServer(false);
  BindingServices binding = Quaybell::Hooks<BindingServices>::get();
  binding.BindingEvaluator_getBestBinding = &bestBindingByName;
  const BindingServices* previous = Quaybell::Hooks<BindingServices>::install(binding);
  Registered& r = registered(static_cast<int>(state.range(0)));
  QBBundleID unit = 0;
  const QBBundleData* data = nullptr;
  if (_QBFindOrRegisterBundleNode(&r.context, r.node.get(), nullptr, 0, nullptr, &unit, &data) != 0 || !data) {
    state.SkipWithError("the application is not found up to date");
    Quaybell::Hooks<BindingServices>::restore(previous);
    return;
  }
  benchalloc::measure(state, [&] {
    const OSStatus status = _QBFindOrRegisterBundleNode(&r.context, r.node.get(), nullptr, 0, nullptr, &unit, &data);
    benchmark::DoNotOptimize(status);
    benchmark::DoNotOptimize(data);
  });
  Quaybell::Hooks<BindingServices>::restore(previous);
}
BENCHMARK(BM_FindOrRegisterUpToDateBundle)->Arg(200)->Arg(2000)->Arg(10000);

}  // namespace
