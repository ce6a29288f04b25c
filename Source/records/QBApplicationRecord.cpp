// The application record's construction from a unit and from its 36-byte
// persistent identifier, its copy and its archive.
#include "Quaybell/records/QBApplicationRecord.h"

#include <cstdio>
#include <cstring>

#include "Kelvane/KRDictionary.h"
#include "Quaybell/base/KRDictionaryBuilders.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"
#include "base/QBAssertions.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/records/QBPersistentIdentifier.h"
#include "Quaybell/tables/QBBundleLookup.h"
#include "Quaybell/tables/QBBundleTable.h"
#include "filesystem/FSNode.h"
#include "records/QBRecordClassSupport.h"
#include "records/QBRecordFactories.h"
#include "tables/QBRecordServices.h"
#include "Quaybell/records/QBApplicationExtensionRecord.h"
#include "records/QBBodies.h"

RZ_REGISTER_CLASS(QBApplicationRecord, QBBundleRecord);

namespace {

// The layers below make application and extension records through these
// bodies: the type records' declaring bundles, and the data-container
// personality's records of a binding.
void installFactories() {
  using namespace Quaybell;
  // The current hook set is read, two slots are filled and the whole set goes back in, so slots
  // that other installers filled survive. Building a fresh RecordFactories here would clear them.
  RecordFactories factories = Hooks<RecordFactories>::get();
  factories.applicationRecord = [](QBContext* context, VXStoreUnitID unit, const QBBundleData* data) -> kr::Ref<QBRecord> {
    return kr::Ref<QBRecord>(QBApplicationRecord::_initWithContext(context, unit, data, nullptr).get());
  };
  // The unit data arrives untyped and is cast straight back to QBPluginData, so a caller may pass
  // only the data of a plugin unit.
  factories.applicationExtensionRecord = [](QBContext* context, VXStoreUnitID unit, const void* data) -> kr::Ref<QBRecord> {
    return kr::Ref<QBRecord>(
        QBApplicationExtensionRecord::_initWithContext(context, unit, static_cast<const QBPluginData*>(data), nullptr).get());
  };
  Hooks<RecordFactories>::install(factories);

  RecordServices services = Hooks<RecordServices>::get();
  // Results cross this table as plain pointers: leak() gives up the reference held by the Ref, so
  // the caller owns one and has to release it.
  services.QBApplicationRecord_init = [](QBContext* context, QBBundleID unit, const QBBundleData* data,
                                         kr::Ref<const RZError>* outError) -> const RZObject* {
    return QBApplicationRecord::_initWithContext(context, unit, data, outError).leak();
  };
  services.QBApplicationExtensionRecord_init = [](QBContext* context, VXStoreUnitID unit,
                                                  const void* data) -> const RZObject* {
    return QBApplicationExtensionRecord::_initWithContext(context, unit, static_cast<const QBPluginData*>(data), nullptr)
        .leak();
  };
  // A null record, or one that is no bundle record, gives null; otherwise the caller gets an owned
  // reference to the URL.
  services.QBRecord_URL = [](const RZObject* record) -> KRURLRef {
    const auto* bundle = record ? rz::cast<QBBundleRecord>(record) : nullptr;
    return bundle ? bundle->URL().leak() : nullptr;
  };
  (void)Hooks<RecordServices>::install(services);
}

void installBodies() {
  Quaybell::Record::registerPersistentIdentifierInitializer(QBApplicationRecord::staticClass(),
                                                            QBApplicationRecord::_initWithPersistentIdentifier);
  installFactories();
}

}  // namespace

// Accepts an identifier only when it names a unit of the bundle table, has the application length,
// and carries the sequence number the unit has now. With 41 in the identifier and 57 in the unit,
// the unit holds a different registration and the result is null.
kr::Ref<QBRecord> QBApplicationRecord::_initWithPersistentIdentifier(QBContext* context, const uint8_t* bytes,
                                                                     size_t length) {
  VXStoreUnitID unit = 0;
  if (!Quaybell::Record::unitOfIdentifierInTable(context, bytes, &QBSchema::bundleTable, "Application", &unit) ||
      length != kQBApplicationPersistentIdentifierSize)
    return nullptr;
  const QBBundleData* data = _QBBundleGet(context->db.get(), unit);
  if (!data) return nullptr;
  uint64_t named = 0;
  uint64_t current = 0;
  // Copied bytewise because the identifier's bytes can sit at any address, aligned for a uint64_t
  // or not; the number comes right after the common part.
  std::memcpy(&named, bytes + kQBPersistentIdentifierSize, sizeof named);
  std::memcpy(&current, reinterpret_cast<const uint8_t*>(data) + offsetof(QBBundleData, sequenceNumber),
              sizeof current);
  if (named != current) return nullptr;
  return kr::Ref<QBRecord>(_initWithContext(context, unit, data, nullptr).get());
}

// Data the caller already holds is used as it is; otherwise the unit is looked up. Only when both
// give nothing is the not-found error built, and only for a caller that passed outError.
kr::Ref<QBApplicationRecord> QBApplicationRecord::_initWithContext(QBContext* context, QBBundleID unit,
                                                                   const QBBundleData* data,
                                                                   kr::Ref<const RZError>* outError) {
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
  return _initWithNode(nullptr, nullptr, context, context->db->schema()->bundleTable, unit, &data->base, outError);
}

// A caller's node is kept; without one the node is copied from the database. Since fill() then
// receives a node, it skips its own bookmark resolution and only has the identifier left to
// settle.
kr::Ref<QBApplicationRecord> QBApplicationRecord::_initWithNode(FSNode* node, KRStringRef bundleIdentifier,
                                                                QBContext* context, VXStoreTableID table,
                                                                VXStoreUnitID unit, const QBBundleBaseData* data,
                                                                kr::Ref<const RZError>* outError) {
  kr::Ref<FSNode> found(node);
  if (!found) {
    // Preset so that a missing context or database reports not found, as no lookup runs to set it.
    OSStatus status = kQBApplicationNotFoundErr;
    if (context && context->db)
      __QBRECORD_IS_PERFORMING_IO_FOR_A_CALLER__(
          [&] { status = _QBBundleCopyNode(context->db.get(), unit, 0, false, &found); });
    if (status != 0 || !found) {
      // A lookup can report 0 and still leave no node; the error then becomes
      // kQBApplicationNotFoundErr instead of a success code.
      if (outError) (void)_QBGetRZErrorFromOSStatus(status ? status : kQBApplicationNotFoundErr, outError);
      return nullptr;
    }
  }
  kr::Ref<QBApplicationRecord> record = kr::Ref<QBApplicationRecord>::adopt(new QBApplicationRecord(context, table, unit));
  return fill(*record, found.get(), bundleIdentifier, context, data, outError) ? record : nullptr;
}

// The base part is decoded first because decodeBundleRecord() relinks cached sub-records, which
// have to be there by then. Either step failing drops the half-filled record.
kr::Ref<const QBApplicationRecord> QBApplicationRecord::initWithCoder(RZCoder& coder) {
  kr::Ref<QBApplicationRecord> record = kr::Ref<QBApplicationRecord>::adopt(new QBApplicationRecord(Decoded{}));
  if (!decodeRecordBase(coder, *record) || !decodeBundleRecord(coder, *record)) return nullptr;
  return kr::Ref<const QBApplicationRecord>(record.get());
}

// Overridden so that a copy stays an application record; the base version would build a plain
// QBBundleRecord.
kr::Ref<QBRecord> QBApplicationRecord::makeCopy(QBContext* context) const {
  kr::Ref<QBApplicationRecord> made = kr::Ref<QBApplicationRecord>::adopt(new QBApplicationRecord(context, tableID(), unitID()));
  copyBundleFieldsTo(*made);
  return kr::Ref<QBRecord>(made.get());
}

// Lays out the common identifier followed by the unit's 8-byte sequence number, the form that
// _initWithPersistentIdentifier() takes apart.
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

// Reads the number back from the persistent identifier, not from the unit. An absent identifier
// counts as length 0 and, like a short one, raises the assertion.
uint64_t QBApplicationRecord::sequenceNumber() const {
  kr::Ref<KRDataRef> identifier = persistentIdentifier();
  const size_t length = identifier ? size_t(KRDataGetLength(identifier.get())) : 0;
  if (length < kQBApplicationPersistentIdentifierSize) {
    char text[96];
    std::snprintf(text, sizeof text, "persistent identifier of length %zu is too short to extract sequence number!",
                  length);
    Quaybell::raiseAssertionFailure("_QBApplicationRecordPersistentIdentifierGetSequenceNumberInternal",
                                    "QBApplicationRecord", text);
  }
  uint64_t sequence = 0;
  std::memcpy(&sequence, KRDataGetBytePtr(identifier.get()) + kQBPersistentIdentifierSize, sizeof sequence);
  return sequence;
}

void Quaybell::Installation::installApplicationRecord() {
  ::installBodies();
}
