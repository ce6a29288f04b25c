// Handler preference benchmarks: finding the unit of a tag in stores of 200,
// 2,000 and 10,000 units and answering a role from it, as binding
// evaluation asks for every content type and scheme it binds; and
// roleHandler alone. Each reports the allocations it made per iteration,
// which must be 0, and the lookup stays flat in the number of units.
#include "AllocationCounting.h"

#include <map>
#include <memory>
#include <string>

#include "Kelvane/KRString.h"
#include "Quaybell/database/QBDatabaseStrings.h"
#include "Source/tables/ScratchDatabase.h"
#include "binding/QBHandlerPref.h"

namespace {

struct Fixture {
  tablestest::ScratchDatabase db;
  VXStringID probe = 0;
  explicit Fixture(int count) {
    auto intern = [&](const std::string& text) {
      return _QBDatabaseCreateStringForKRString(db, kr::makeString(text).get(), true);
    };
    for (int i = 0; i < count; ++i) {
      const VXStringID tag = intern("public.bench-type-" + std::to_string(i));
      QBHandlerPref::SetRoleHandlerForTag(db, tag, kQBBindingMapJWX, kQBHandlerPrefAllRoles,
                                          intern("com.example.all-" + std::to_string(i % 50)), _kQBVersionNumberNull);
      QBHandlerPref::SetRoleHandlerForTag(db, tag, kQBBindingMapJWX, 0x2,
                                          intern("com.example.viewer-" + std::to_string(i % 7)),
                                          _QBMakeVersionNumber(1, 2, 0));
      if (i == count / 2) probe = tag;
    }
  }
};

Fixture& fixture(int count) {
  static std::map<int, std::unique_ptr<Fixture>>* fixtures = new std::map<int, std::unique_ptr<Fixture>>();
  std::unique_ptr<Fixture>& f = (*fixtures)[count];
  if (!f) f = std::make_unique<Fixture>(count);
  return *f;
}

void BM_HandlerForTag(benchmark::State& state) {
  Fixture& f = fixture(int(state.range(0)));
  benchalloc::measure(state, [&] {
    const QBHandlerPrefData* unit = QBHandlerPref::GetHandlerPref(f.db, f.probe, kQBBindingMapJWX, nullptr);
    QBVersionNumber version;
    benchmark::DoNotOptimize(QBHandlerPref::roleHandler(unit, 0x6, &version));
    benchmark::DoNotOptimize(version);
  });
}
BENCHMARK(BM_HandlerForTag)->ArgName("units")->Arg(200)->Arg(2000)->Arg(10000);

void BM_RoleHandler(benchmark::State& state) {
  Fixture& f = fixture(200);
  const QBHandlerPrefData* unit = QBHandlerPref::GetHandlerPref(f.db, f.probe, kQBBindingMapJWX, nullptr);
  const uint32_t roles = uint32_t(state.range(0));
  benchalloc::measure(state, [&] {
    QBVersionNumber version;
    benchmark::DoNotOptimize(QBHandlerPref::roleHandler(unit, roles, &version));
    benchmark::DoNotOptimize(version);
  });
}
BENCHMARK(BM_RoleHandler)->ArgName("roles")->Arg(0x2)->Arg(0x10)->Arg(0xFFFFFFFF);

}  // namespace
