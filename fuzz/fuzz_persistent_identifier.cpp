// Persistent identifiers from other processes: the input's first byte says
// how the rest is read: 0 as an identifier as it stands, 1 with this fixture
// database's lineage written over bytes 12 to 27 (when it is long enough), so
// that its table and unit are looked up. Every reader must answer within the
// identifier's bytes; a record made must be of a class its table names, over
// a unit that exists, and name the same unit again by its own identifier.
#include <cstdint>
#include <cstring>
#include <vector>

#include "FuzzCheck.h"
#include "Kelvane/KRData.h"
#include "Quaybell/database/QBDBHeader.h"
#include "Quaybell/records/QBApplicationExtensionRecord.h"
#include "Quaybell/records/QBApplicationRecord.h"
#include "Quaybell/records/QBClaimRecord.h"
#include "Quaybell/records/QBExtensionPointRecord.h"
#include "Quaybell/records/QBPersistentIdentifier.h"
#include "Quaybell/records/QBServiceRecord.h"
#include "Quaybell/tables/QBBundleData.h"
#include "Quaybell/tables/QBClaimData.h"
#include "Quaybell/tables/QBPluginData.h"
#include "Source/records/UnitNodeFixture.h"
#include "Source/tables/ScratchDatabase.h"
#include "VXStore/VXStoreTable.h"

namespace {

// A store with a unit or two in each table that names a record class; the
// bundle and plug-in units have nodes, so their records can be made.
struct World {
  tablestest::ScratchDatabase db;
  QBContext context;
  uint8_t lineage[16];
  World() {
    context.db = kr::Ref<_QBDatabase>(db.get());
    _QBDatabaseGetCacheGUIDBytes(db.get(), lineage);
    const QBSchema& schema = db.schema();
    for (uint64_t sequence : {1, 2}) {
      QBBundleData bundle{};
      bundle._clas = kQBBundleClassApplication;
      bundle.sequenceNumber = sequence;
      recordstest::giveNode(db, bundle.base);
      (void)db.addUnit(schema.bundleTable, bundle);
    }
    QBPluginData plugin{};
    plugin.uuid = db.string("6F1A0000-0000-4000-8000-000000000001");
    recordstest::giveNode(db, plugin.base);
    (void)db.addUnit(schema.pluginTable, plugin);
    QBClaimData claim{};
    (void)db.addUnit(schema.claimTable, claim);
    const uint8_t zeros[64] = {};
    (void)db.addUnit(schema.serviceTable, zeros, sizeof zeros);
    (void)db.addUnit(schema.extensionPointTable, zeros, sizeof zeros);
  }
};

World& world() {
  static World* w = new World();
  return *w;
}

void checkRecord(World& w, const QBRecord* record, KRDataRef identifier) {
  if (!record) return;
  uint32_t length = 0;
  check(VXStoreGetUnit(w.db.store(), record->tableID(), record->unitID(), &length));
  check(Quaybell::Record::findSubclassForTable(&w.context, record->tableID()) ||
        rz::isKindOf(record, QBApplicationRecord::staticClass()));
  kr::Ref<KRDataRef> again = record->persistentIdentifier();
  check(again);
  check(_QBPersistentIdentifierCompare(again.get(), identifier) != kQBPersistentIdentifiersUnrelated ||
        KRDataGetLength(again.get()) != KRDataGetLength(identifier));
  kr::Ref<QBRecord> same = QBRecord::_initWithContextPersistentIdentifier(&w.context, again.get(), record->rzClass());
  check(same && same->unitID() == record->unitID() && same->tableID() == record->tableID());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  World& w = world();
  std::vector<uint8_t> bytes(data + 1, data + size);
  if (data[0] == 1 && bytes.size() >= kQBPersistentIdentifierSize) std::memcpy(bytes.data() + 12, w.lineage, 16);
  kr::Ref<KRDataRef> identifier =
      kr::adopt(KRDataCreate(nullptr, bytes.data(), static_cast<KRIndex>(bytes.size())));

  kr::Ref<const RZError> error;
  const uint8_t* inner = _QBCheckRecordPISizeAndVersionReturningPIInnerBytes(identifier.get(), &error);
  check(bool(inner) != bool(error));
  const uint32_t self = _QBPersistentIdentifierCompare(identifier.get(), identifier.get());
  check(self == (bytes.size() >= kQBPersistentIdentifierSize ? kQBPersistentIdentifiersEqual : 0u));
  check(_QBPersistentIdentifierGetDebugDescription(identifier.get()));
  check(bool(_QBPersistentIdentifierGetKnowledgeUUID4Gearlink(identifier.get())) ==
        (bytes.size() >= kQBPersistentIdentifierSize));
  check(bool(_QBPersistentIdentifierGetSequenceNumber4Gearlink(identifier.get())) ==
        (bytes.size() >= kQBApplicationPersistentIdentifierSize));

  const RZClass* classes[] = {QBRecord::staticClass(),
                              QBBundleRecord::staticClass(),
                              QBApplicationRecord::staticClass(),
                              QBApplicationExtensionRecord::staticClass(),
                              QBClaimRecord::staticClass(),
                              QBServiceRecord::staticClass(),
                              QBExtensionPointRecord::staticClass()};
  for (const RZClass* cls : classes) {
    kr::Ref<QBRecord> record = QBRecord::_initWithContextPersistentIdentifier(&w.context, identifier.get(), cls);
    check(!record || !inner || cls == QBRecord::staticClass() || rz::isKindOf(record.get(), cls));
    check(!record || inner);
    checkRecord(w, record.get(), identifier.get());
  }
  return 0;
}
