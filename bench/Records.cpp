// Record benchmarks over a fixture store: a cached property (allocation-free)
// and a first scalar read; an application record looked up by bundle
// identifier among 200, 2,000 and 10,000 registered applications, and all of
// them enumerated; a record made again from its persistent
// identifier in stores of 100, 1,000 and 10,000 claim units; a comparison of
// two identifiers; the bulk detaching of 1,000 resolved records (off the main
// thread, where it runs at once); the secure archive of a resolved
// declared type record written and read again; an identity string written
// and parsed; and the display order of 20 viable default applications.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AllocationCounting.h"
#include "RegisteredApplications.h"
#include "Ostrabase/RZKeyedArchiver.h"
#include "Ostrabase/RZKeyedUnarchiver.h"
#include "Quaybell/records/QBApplicationIdentity.h"
#include "Quaybell/records/QBApplicationRecord.h"
#include "Quaybell/records/QBClaimRecord.h"
#include "Quaybell/database/QBDatabaseContext.h"
#include "Quaybell/records/QBPersistentIdentifier.h"
#include "Quaybell/records/QBRecord.h"
#include "Quaybell/tables/QBBundleData.h"
#include "Quaybell/tables/QBClaimData.h"
#include "Quaybell/types/JWTypeRecord.h"
#include "Source/tables/BundleFixtures.h"
#include "Source/records/UnitNodeFixture.h"
#include "Source/tables/ScratchDatabase.h"
#include "Source/types/TypeTestSupport.h"
#include "tables/QBBindingServices.h"
#include "tables/QBRegistrationServices.h"

namespace {

const RZSelector& classGetter() {
  static const RZSelector getter = RZSelector::named("bundleClass");
  return getter;
}
const RZSelector& identifierGetter() {
  static const RZSelector getter = RZSelector::named("bundleIdentifier");
  return getter;
}

// A record of a bundle unit with a scalar and an object property.
class BenchRecord final : public QBRecord {
  RZ_DECLARE_CLASS(BenchRecord);

  static kr::Ref<BenchRecord> make(QBContext* context, VXStoreUnitID unit) {
    return kr::Ref<BenchRecord>::adopt(new BenchRecord(context, context->db->schema()->bundleTable, unit));
  }
  uint32_t bundleClass() const {
    return cachedProperty<uint32_t>(classGetter(), [](QBContext*, VXStoreTableID, VXStoreUnitID, const void* b) {
      return b ? uint32_t(static_cast<const QBBundleData*>(b)->_clas) : 0u;
    });
  }
  kr::Ref<const kr::Object> bundleIdentifier() const {
    return cachedProperty<kr::Ref<const kr::Object>>(
        identifierGetter(), [](QBContext* context, VXStoreTableID, VXStoreUnitID, const void* b) {
          const auto* data = static_cast<const QBBundleData*>(b);
          if (!data || !data->identifier) return kr::Ref<const kr::Object>();
          kr::Ref<KRStringRef> text = kr::adopt(_VXStringCopyKRString(context->db->store(), data->identifier));
          return kr::Ref<const kr::Object>(rz::object(text.get()));
        });
  }

 protected:
  const RZPropertyTable& _resolvingMethods() const override {
    static const RZPropertyTable table(
        &QBRecord::_resolvingMethods(),
        {{classGetter(), [](const RZObject& o) { (void)static_cast<const BenchRecord&>(o).bundleClass(); }},
         {identifierGetter(), [](const RZObject& o) { (void)static_cast<const BenchRecord&>(o).bundleIdentifier(); }}});
    return table;
  }
  kr::Ref<QBRecord> makeCopy(QBContext* context) const override { return make(context, unitID()); }

 private:
  using QBRecord::QBRecord;
};

}  // namespace

RZ_REGISTER_CLASS(BenchRecord, QBRecord);

namespace {

struct Bundles {
  tablestest::ScratchDatabase db;
  QBContext context;
  std::vector<VXStoreUnitID> units;
  Bundles() {
    context.db = kr::Ref<_QBDatabase>(db.get());
    for (int i = 0; i < 1000; ++i) {
      QBBundleData data{};
      data._clas = kQBBundleClassApplication;
      data.identifier = db.string("com.example.bench" + std::to_string(i));
      units.push_back(db.addUnit(db.schema().bundleTable, data));
    }
  }
};
Bundles& bundles() {
  static Bundles* b = new Bundles();
  return *b;
}

// A scalar (0) and an object (1).
void BM_CachedProperty(benchmark::State& state) {
  Bundles& b = bundles();
  kr::Ref<BenchRecord> record = BenchRecord::make(&b.context, b.units[0]);
  (void)record->bundleClass();
  (void)record->bundleIdentifier();
  if (state.range(0) == 0)
    benchalloc::measure(state, [&] { benchmark::DoNotOptimize(record->bundleClass()); });
  else
    benchalloc::measure(state, [&] { benchmark::DoNotOptimize(record->bundleIdentifier()); });
}
BENCHMARK(BM_CachedProperty)->ArgName("object")->Arg(0)->Arg(1);

// The scalar read again after its entry was removed: lookup, reader, number
// and cache entry.
void BM_FirstScalarRead(benchmark::State& state) {
  Bundles& b = bundles();
  kr::Ref<BenchRecord> record = BenchRecord::make(&b.context, b.units[0]);
  (void)record->bundleClass();
  benchalloc::measure(state, [&] {
    record->_removeResolvedPropertyValueForGetter(classGetter());
    benchmark::DoNotOptimize(record->bundleClass());
  });
}
BENCHMARK(BM_FirstScalarRead);

struct Claims {
  tablestest::ScratchDatabase db;
  QBContext context;
  kr::Ref<KRDataRef> identifier;
  explicit Claims(int count) {
    context.db = kr::Ref<_QBDatabase>(db.get());
    VXStoreUnitID middle = 0;
    for (int i = 0; i < count; ++i) {
      QBClaimData claim{};
      const VXStoreUnitID unit = db.addUnit(db.schema().claimTable, claim);
      if (i == count / 2) middle = unit;
    }
    identifier = QBClaimRecord::make(&context, middle)->persistentIdentifier();
  }
};
Claims& claims(int count) {
  static std::mutex lock;
  static std::map<int, std::unique_ptr<Claims>> made;
  std::lock_guard<std::mutex> guard(lock);
  std::unique_ptr<Claims>& c = made[count];
  if (!c) c = std::make_unique<Claims>(count);
  return *c;
}

void BM_RecordFromIdentifier(benchmark::State& state) {
  Claims& c = claims(int(state.range(0)));
  if (!QBRecord::_initWithContextPersistentIdentifier(&c.context, c.identifier.get()))
    state.SkipWithError("the identifier names no record");
  benchalloc::measure(state, [&] {
    benchmark::DoNotOptimize(QBRecord::_initWithContextPersistentIdentifier(&c.context, c.identifier.get()));
  });
}
BENCHMARK(BM_RecordFromIdentifier)->ArgName("units")->Arg(100)->Arg(1000)->Arg(10000);

void BM_IdentifierComparison(benchmark::State& state) {
  Claims& c = claims(100);
  std::vector<uint8_t> other(KRDataGetBytePtr(c.identifier.get()),
                             KRDataGetBytePtr(c.identifier.get()) + KRDataGetLength(c.identifier.get()));
  other[4] ^= 0x10;  // another unit of the same database
  kr::Ref<KRDataRef> b = kr::adopt(KRDataCreate(nullptr, other.data(), KRIndex(other.size())));
  benchalloc::measure(
      state, [&] { benchmark::DoNotOptimize(_QBPersistentIdentifierCompare(c.identifier.get(), b.get())); });
}
BENCHMARK(BM_IdentifierComparison);

// Off the main thread, where the bulk form resolves and detaches at once.
void BM_BulkDetachOfResolvedRecords(benchmark::State& state) {
  Bundles& b = bundles();
  std::thread worker([&] {
    for (auto _ : state) {
      state.PauseTiming();
      std::vector<kr::Ref<BenchRecord>> records;
      std::vector<const QBRecord*> pointers;
      for (VXStoreUnitID unit : b.units) {
        records.push_back(BenchRecord::make(&b.context, unit));
        records.back()->_resolveAllProperties();
        pointers.push_back(records.back().get());
      }
      state.ResumeTiming();
      QBRecord::resolveAllPropertiesOfRecords(pointers.data(), pointers.size(), nullptr);
      state.PauseTiming();
      records.clear();
      state.ResumeTiming();
    }
  });
  worker.join();
  state.counters["records"] = double(b.units.size());
}
BENCHMARK(BM_BulkDetachOfResolvedRecords)->Unit(benchmark::kMicrosecond);

// A declared type record of the built-in types, resolved, archived and
// decoded again.
void BM_EncodeDecodeResolvedRecord(benchmark::State& state) {
  static typestest::TypeDatabase* types = [] {
    auto* db = new typestest::TypeDatabase(typestest::defaultSessionKey());
    (void)db->loadPellmark();
    return db;
  }();
  QBContext context;
  context.db = kr::Ref<_QBDatabase>(types->get());
  kr::Ref<JWTypeRecord> record =
      JWTypeRecord::_typeRecordWithContext(&context, KRSTR("public.jpeg"), /*allowUndeclared=*/false);
  if (!record) {
    state.SkipWithError("no type record");
    return;
  }
  record->_resolveAllProperties();
  for (auto _ : state) {
    kr::Ref<const RZError> error;
    kr::Ref<KRDataRef> data = RZKeyedArchiver::archivedDataWithRootObject(record.get(), true, &error);
    benchmark::DoNotOptimize(RZKeyedUnarchiver::unarchivedObjectOfClasses(_JWTypeRecordGetClasses(), data.get(), &error));
  }
}
BENCHMARK(BM_EncodeDecodeResolvedRecord)->Unit(benchmark::kMicrosecond);

// The lookup of the middle application; a new record each time.
void BM_ApplicationRecordByBundleIdentifier(benchmark::State& state) {
  Applications& apps = applications(int(state.range(0)));
  kr::Ref<KRStringRef> identifier = kr::makeString("com.example.App" + std::to_string(state.range(0) / 2));
  kr::Ref<const RZError> error;
  if (!QBApplicationRecord::_initWithNode(nullptr, identifier.get(), kQBPlaceholderBehaviorNone, false, 0, false,
                                          &apps.context, &error)) {
    state.SkipWithError(("the application is not found: " + std::to_string(_QBGetOSStatusFromRZError(error.get()))).c_str());
    return;
  }
  for (auto _ : state)
    benchmark::DoNotOptimize(QBApplicationRecord::_initWithNode(nullptr, identifier.get(), kQBPlaceholderBehaviorNone,
                                                                false, 0, false, &apps.context, nullptr));
}
BENCHMARK(BM_ApplicationRecordByBundleIdentifier)->ArgName("apps")->Arg(200)->Arg(2000)->Arg(10000);

// Every application, per bundle identifier: the time per application
// yielded.
void BM_ApplicationEnumeration(benchmark::State& state) {
  Applications& apps = applications(int(state.range(0)));
  size_t yielded = 0;
  for (auto _ : state) {
    kr::Ref<_QBApplicationRecordEnumerator> e = _QBApplicationRecordEnumerator::initWithContext(&apps.context, nullptr, 0);
    while (kr::Ref<const kr::Object> next = e->nextObject()) ++yielded;
  }
  if (yielded != size_t(state.iterations()) * size_t(state.range(0))) state.SkipWithError("not every application");
  state.SetItemsProcessed(int64_t(yielded));
}
BENCHMARK(BM_ApplicationEnumeration)->ArgName("apps")->Arg(200)->Arg(2000)->Arg(10000)->Unit(benchmark::kMillisecond);

// The default-application categories of a browser whose default-apps claim
// names one category, asked again of the same record (warm).
void BM_SupportedDefaultAppCategories(benchmark::State& state) {
  Applications& apps = applications(200);
  tablestest::BundleFactory factory(apps.db);
  tablestest::BundleSpec spec;
  spec.identifier = "com.example.Browser";
  spec.path = "/tmp";
  spec.container = apps.container;
  spec.extensions = {};
  spec.schemes = {};
  spec.withService = false;
  spec.withStrings = false;
  const QBBundleID unit = factory.add(spec);
  QBBundleData data = *_QBBundleGet(apps.db, unit);
  data.claims = factory.numbers(
      {factory.claim(unit, kQBClaimFlagDefaultAppsClaim, kQBBindingMapJWX, {"com.orvane.default-app.web-browser"})});
  (void)_VXStoreWriteToUnit(apps.db.store(), apps.db.schema().bundleTable, unit, 0, sizeof data, &data);
  kr::Ref<QBApplicationRecord> record = QBApplicationRecord::_initWithContext(&apps.context, unit, nullptr, nullptr);
  if (!record) {
    state.SkipWithError("no record");
    return;
  }
  if (record->supportedDefaultAppCategories() != 1u << 1) {
    state.SkipWithError("not the web-browser category");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(record->supportedDefaultAppCategories());
}
BENCHMARK(BM_SupportedDefaultAppCategories);

// An identity string with persona, identifier and path, written from its
// values and parsed back.
void BM_IdentityStringWrite(benchmark::State& state) {
  kr::Ref<KRURLRef> url = kr::adopt(
      KRURLCreateWithFileSystemPath(nullptr, KRSTR("/Applications/Mail.app"), kKRURLPOSIXPathStyle, true));
  kr::Ref<const _QBPersonaWithAttributes> persona =
      _QBPersonaWithAttributes::initWithPersonaType(QBPersonaTypePersonal, KRSTR("8D2C6E1A-5B0F-4C3D-9A7E-2F1B0C4D6E8A"));
  for (auto _ : state)
    benchmark::DoNotOptimize(QBApplicationIdentity::identityStringFor(KRSTR("com.example.Mail"), url.get(), persona.get()));
}
BENCHMARK(BM_IdentityStringWrite);

void BM_IdentityStringParse(benchmark::State& state) {
  kr::Ref<KRStringRef> text = kr::makeString(
      R"({"v":2,"p":"8D2C6E1A-5B0F-4C3D-9A7E-2F1B0C4D6E8A", "pt": 1, "b":"com.example.Mail","P":"\/Applications\/Mail.app"})");
  if (!QBApplicationIdentity::initWithIdentityString(text.get())) {
    state.SkipWithError("does not parse");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(QBApplicationIdentity::initWithIdentityString(text.get()));
}
BENCHMARK(BM_IdentityStringParse);

// The display order of 20 viable default applications among 200
// registered ones: the record of each, its localized name, the sort of all
// but the best and the enumeration of the records in that order. The units
// come in the binding evaluator's rank order from a fixed answer, so this
// times the records' part alone (the ranking is the binding benchmarks').
std::vector<uint32_t> gViableUnits;

void BM_DisplayOrderOfViableDefaultApps(benchmark::State& state) {
  Applications& apps = applications(200);
  if (gViableUnits.empty()) {
    tablestest::BundleFactory factory(apps.db);
    const char* names[] = {"Voyara", "alpha", "Browser 10", "Browser 9", "zeta", "Mail", "Omega", "beta", "Gamma",
                           "delta", "Tool 2", "Tool 11", "epsilon", "Kappa", "lambda", "Mu", "nu", "Xi", "omicron",
                           "Pi"};
    for (int i = 0; i < 20; ++i) {
      tablestest::BundleSpec spec;
      spec.identifier = "com.example.Viable" + std::to_string(i);
      spec.path = "/tmp";
      spec.container = apps.container;
      spec.name = names[i];
      spec.alternateNames = {};
      spec.withService = false;
      spec.withStrings = false;
      gViableUnits.push_back(factory.add(spec));
    }
  }
  Quaybell::BindingServices binding = Quaybell::Hooks<Quaybell::BindingServices>::get();
  binding.bundleUnitsClaimingDefaultAppCategory = [](QBContext*, uint64_t) { return gViableUnits; };
  const Quaybell::BindingServices* previous = Quaybell::Hooks<Quaybell::BindingServices>::install(binding);
  size_t yielded = 0;
  _QBDatabaseContextAccessContextUsingBlock(&apps.context, [&] {
    for (auto _ : state) {
      kr::Ref<QBEnumerator> e = QBApplicationRecord::displayOrderEnumeratorForViableDefaultAppsForCategory(1, 0);
      while (kr::Ref<const kr::Object> next = e->nextObject()) ++yielded;
    }
  });
  Quaybell::Hooks<Quaybell::BindingServices>::restore(previous);
  if (yielded != size_t(state.iterations()) * 20) state.SkipWithError("not every viable application");
}
BENCHMARK(BM_DisplayOrderOfViableDefaultApps)->Unit(benchmark::kMicrosecond);

}  // namespace
