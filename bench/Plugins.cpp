// Plug-in table benchmarks: finding the extension point of an identifier
// among 2,000 declared ones (by text, which looks the string up, and by
// string identifier), each making no allocation.
#include <benchmark/benchmark.h>

#include <string>

#include "AllocationCounting.h"
#include "Kelvane/KRString.h"
#include "Quaybell/tables/QBExtensionPointData.h"
#include "Source/tables/ScratchDatabase.h"

namespace {

using benchalloc::measure;

struct ExtensionPointStore {
  tablestest::ScratchDatabase db;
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
    benchmark::DoNotOptimize(_QBExtensionPointFindWithStringID(s.db, s.askedString, 1, 1234 % 7, &unit, nullptr));
    benchmark::DoNotOptimize(unit);
  });
}
BENCHMARK(BM_ExtensionPointFindWithStringID);

}  // namespace
