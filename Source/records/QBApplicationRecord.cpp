// The application record's construction from a unit and from its 36-byte
// persistent identifier, and its archive.
#include "Quaybell/records/QBApplicationRecord.h"

#include <cstring>

#include "Kelvane/KRDictionary.h"
#include "Quaybell/base/KRDictionaryBuilders.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/records/QBPersistentIdentifier.h"
#include "Quaybell/tables/QBBundleTable.h"

RZ_REGISTER_CLASS(QBApplicationRecord, QBRecord);

namespace {

const Log::Handle& log() { return *_QBRecordLog(); }

// An identifier of the bundle table, exactly 36 bytes long, whose unit still
// carries the sequence number it names. Another table is refused with a log:
// the bytes come from outside.
kr::Ref<QBRecord> initFromIdentifier(QBContext* context, const uint8_t* bytes, size_t length) {
  VXStoreTableID table = 0;
  VXStoreUnitID unit = 0;
  const bool exists = Quaybell::Record::persistentIdentifierNamesUnit(context, bytes, &table, &unit);
  if (!context || !context->db || table != context->db->schema()->bundleTable) {
    QB_LOG_ERROR(log(), "Application record identifier names table 0x%llx, not the bundle table.",
                 static_cast<unsigned long long>(table));
    return nullptr;
  }
  if (!exists || length != kQBApplicationPersistentIdentifierSize) return nullptr;
  const QBBundleData* data = _QBBundleGet(context->db.get(), unit);
  if (!data) return nullptr;
  uint64_t named = 0;
  uint64_t current = 0;
  std::memcpy(&named, bytes + kQBPersistentIdentifierSize, sizeof named);
  std::memcpy(&current, reinterpret_cast<const uint8_t*>(data) + offsetof(QBBundleData, sequenceNumber),
              sizeof current);
  if (named != current) return nullptr;
  return QBApplicationRecord::_initWithContext(context, unit, data, nullptr);
}

const bool gRegistered = [] {
  Quaybell::Record::registerPersistentIdentifierInitializer(QBApplicationRecord::staticClass(), initFromIdentifier);
  return true;
}();

}  // namespace

kr::Ref<QBApplicationRecord> QBApplicationRecord::_initWithContext(QBContext* context, QBBundleID unit,
                                                                   const QBBundleData* data,
                                                                   kr::Ref<const RZError>* outError) {
  (void)gRegistered;
  if (!data && context && context->db) data = _QBBundleGet(context->db.get(), unit);
  if (!data) {
    if (outError) {
      kr::Ref<KRDictionaryRef> info = kr::adopt(KRDictionaryCreateWithItems(
          RZDebugDescriptionErrorKey, KRSTR("Unable to find this application record in the Quaybell database."),
          nullptr, nullptr));
      *outError = _QBMakeRZError(RZOSStatusErrorDomain, kQBApplicationNotFoundErr, info.get());
    }
    return nullptr;
  }
  return kr::Ref<QBApplicationRecord>::adopt(new QBApplicationRecord(context, context->db->schema()->bundleTable, unit));
}

kr::Ref<const QBApplicationRecord> QBApplicationRecord::initWithCoder(RZCoder& coder) {
  kr::Ref<QBApplicationRecord> record = kr::Ref<QBApplicationRecord>::adopt(new QBApplicationRecord(Decoded{}));
  return decodeRecordBase(coder, *record) ? kr::Ref<const QBApplicationRecord>(record.get()) : nullptr;
}

kr::Ref<QBRecord> QBApplicationRecord::makeCopy(QBContext* context) const {
  return kr::Ref<QBRecord>::adopt(new QBApplicationRecord(context, tableID(), unitID()));
}

kr::Ref<KRDataRef> QBApplicationRecord::_persistentIdentifierWithContext(QBContext* context, VXStoreTableID table,
                                                                         VXStoreUnitID unit, const void* bytes) const {
  uint8_t identifier[kQBApplicationPersistentIdentifierSize] = {};
  _QBPersistentIdentifierDataMake(identifier, context, table, unit);
  // A unit that is gone gives sequence number 0, which no unit carries.
  if (bytes)
    std::memcpy(identifier + kQBPersistentIdentifierSize,
                static_cast<const uint8_t*>(bytes) + offsetof(QBBundleData, sequenceNumber), sizeof(uint64_t));
  return kr::adopt(KRDataCreate(nullptr, identifier, sizeof identifier));
}
