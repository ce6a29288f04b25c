// Arbitrary unit bytes in the tables, read through every getter and display
// hook of each table. The input is a run of units: a byte naming the table
// (its low bit: container or alias table), a byte of length, then that many
// bytes. Each unit is stored as given; then every container unit is read,
// checked, described, dumped, recorded as mounted and removed. Nothing may
// read outside a unit, trap, or take a record of another size for a
// container.
#include <cstdint>
#include <cstring>
#include <vector>

#include "Kelvane/KRString.h"
#include "Ostrabase/RZMutableAttributedString.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/database/QBDatabaseStore.h"
#include "Quaybell/tables/QBContainerData.h"
#include "Quaybell/tables/QBDumpWriter.h"
#include "VXStore/VXStoreTable.h"

namespace {

void check(bool condition) {
  if (!condition) __builtin_trap();
}

kr::Ref<_QBDatabase> makeDatabase() {
  kr::Ref<const RZError> error;
  kr::Ref<VXStoreRef> store = kr::adopt(_QBCreateEmptyStore(&error));
  check(bool(store));
  kr::Ref<_QBDatabase> db = kr::adopt(_QBDatabaseCreate(nullptr, QBSessionKey{501, false}, store.get(), &error));
  check(bool(db));
  return db;
}

void exerciseContainers(_QBDatabase* db) {
  QBContext context{kr::Ref<_QBDatabase>(db)};
  const VXStoreTableID table = db->schema()->containerTable;
  _QBDatabaseTableVisualizationFunctions hooks{};
  _QBContainerGetVisualizationFunctions(&hooks);
  std::vector<VXStoreUnitID> units;
  _VXStoreEnumerateUnits(db->store(), table, [&](VXStoreUnitID unit, const void*, uint32_t length, bool*) {
    units.push_back(unit);
    check((_QBContainerGet(db, unit) != nullptr) == (length == sizeof(QBContainerData)));
  });
  kr::Ref<RZMutableAttributedString> text = RZMutableAttributedString::create();
  Quaybell::DumpWriter writer(db, text.get());
  for (VXStoreUnitID unit : units) {
    const QBContainerData* data = _QBContainerGet(db, unit);
    check(hooks.display(&context, table, unit, writer) == (data != nullptr));
    kr::Ref<KRStringRef> summary = kr::adopt(hooks.getSummary(&context, table, unit));
    kr::Ref<KRTypeRef> binding = kr::adopt(hooks.copyBindingForVisualization(&context, table, unit));
    if (!data) continue;
    const QBContainerData copy = *data;
    kr::Ref<KRStringRef> state = kr::adopt(_QBContainerStateGetDescription(copy.state));
    check(bool(state));
    (void)_QBContainerDataNeedsUpdate(&copy);
    (void)_QBContainerDataCanBeRemovedFromDatabase(&copy);
    QBContainerState checked = 0;
    uint64_t volume = 0;
    (void)_QBContainerCheckState(db, unit, nullptr, &checked, &volume);
  }
  for (VXStoreUnitID unit : units) _QBContainerSetMounted(db, unit, unit);
  for (VXStoreUnitID unit : units) {
    const bool present = _QBContainerGet(db, unit) != nullptr;
    check((_QBContainerRemove(&context, unit) == 0) == present);
    check(_QBContainerGet(db, unit) == nullptr);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kr::Ref<_QBDatabase> db = makeDatabase();
  const QBSchema* schema = db->schema();
  for (size_t at = 0; at + 2 <= size;) {
    const VXStoreTableID table = (data[at] & 1) ? schema->aliasTable : schema->containerTable;
    const size_t length = data[at + 1];
    at += 2;
    if (length > size - at) break;
    (void)VXStoreAllocUnitWithData(db->store(), table, uint32_t(length), data + at);
    at += length;
  }
  exerciseContainers(db.get());
  return 0;
}
