// Record archives from other processes: the input is decoded as each record
// class against a fixture store. Whatever is made must be of that class,
// detached (or intentionally invalid), answer its identifier and
// descriptions, copy, archive again and decode again, and be looked up again
// in the store only as a unit that exists there; nothing may be made from an
// archive that fails.
#include <cstdint>

#include "FuzzCheck.h"
#include "Kelvane/KRData.h"
#include "Ostrabase/RZKeyedArchiver.h"
#include "Ostrabase/RZKeyedUnarchiver.h"
#include "Quaybell/records/QBApplicationExtensionRecord.h"
#include "Quaybell/records/QBApplicationRecord.h"
#include "Quaybell/records/QBClaimRecord.h"
#include "Quaybell/records/QBExtensionPointRecord.h"
#include "Quaybell/records/QBServiceRecord.h"
#include "Quaybell/tables/QBBundleData.h"
#include "Quaybell/tables/QBClaimData.h"
#include "Source/tables/ScratchDatabase.h"
#include "VXStore/VXStoreTable.h"

namespace {

struct World {
  tablestest::ScratchDatabase db;
  QBContext context;
  World() {
    context.db = kr::Ref<_QBDatabase>(db.get());
    QBBundleData bundle{};
    bundle._clas = kQBBundleClassApplication;
    (void)db.addUnit(db.schema().bundleTable, bundle);
    QBClaimData claim{};
    (void)db.addUnit(db.schema().claimTable, claim);
  }
};

World& world() {
  static World* w = new World();
  return *w;
}

void exercise(World& w, const QBRecord& record, const RZClass* cls) {
  check(rz::isKindOf(&record, cls));
  check(!record.isAttached());
  (void)record.persistentIdentifier();
  (void)record.databaseUUID();
  check(kr::adopt(record.copyDebugDescription()));
  check(kr::adopt(record.copyDescription()));
  (void)record.compatibilityObject();
  check(!record.visualizerURL());
  kr::Ref<const RZObject> copy = record.copy();
  check(copy && static_cast<const QBRecord&>(*copy).isIntentionallyInvalid() == record.isIntentionallyInvalid());
  kr::Ref<const RZError> error;
  kr::Ref<KRDataRef> again = RZKeyedArchiver::archivedDataWithRootObject(&record, true, &error);
  check(again);
  check(RZKeyedUnarchiver::unarchivedObjectOfClass(cls, again.get(), &error));
  kr::Ref<QBRecord> found = QBRecord::_recordForReceivedRecord(&w.context, &record);
  if (found) {
    uint32_t length = 0;
    check(found->isAttached());
    check(VXStoreGetUnit(w.db.store(), found->tableID(), found->unitID(), &length));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;
  World& w = world();
  kr::Ref<KRDataRef> archive = kr::adopt(KRDataCreate(nullptr, data, static_cast<KRIndex>(size)));
  const RZClass* classes[] = {QBApplicationRecord::staticClass(), QBApplicationExtensionRecord::staticClass(),
                              QBClaimRecord::staticClass(), QBServiceRecord::staticClass(),
                              QBExtensionPointRecord::staticClass()};
  for (const RZClass* cls : classes) {
    kr::Ref<const RZError> error;
    kr::Ref<const kr::Object> object = RZKeyedUnarchiver::unarchivedObjectOfClass(cls, archive.get(), &error);
    check(!object || !error);
    if (!object) continue;
    check(rz::isKindOf(object.get(), QBRecord::staticClass()));
    exercise(w, static_cast<const QBRecord&>(*object), cls);
  }
  return 0;
}
