// The application extension record's construction from a plug-in unit and
// from a persistent identifier of the plug-in table, its copy and its archive.
#include "Quaybell/records/QBApplicationExtensionRecord.h"

#include "Kelvane/KRDictionary.h"
#include "Quaybell/base/KRDictionaryBuilders.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/database/QBDatabase.h"
#include "records/QBRecordClassSupport.h"

RZ_REGISTER_CLASS(QBApplicationExtensionRecord, QBBundleRecord);

namespace {

// An identifier of the plug-in table whose unit exists.
kr::Ref<QBRecord> initFromIdentifier(QBContext* context, const uint8_t* bytes, size_t) {
  VXStoreUnitID unit = 0;
  if (!Quaybell::Record::unitOfIdentifierInTable(context, bytes, &QBSchema::pluginTable, "Application extension",
                                                 &unit))
    return nullptr;
  return kr::Ref<QBRecord>(QBApplicationExtensionRecord::_initWithContext(context, unit, nullptr, nullptr).get());
}

const bool gRegistered = [] {
  Quaybell::Record::registerTableClass(&QBSchema::pluginTable, QBApplicationExtensionRecord::staticClass(),
                                       initFromIdentifier);
  return true;
}();

}  // namespace

kr::Ref<QBApplicationExtensionRecord> QBApplicationExtensionRecord::_initWithContext(QBContext* context,
                                                                                     QBPluginID unit,
                                                                                     const QBPluginData* data,
                                                                                     kr::Ref<const RZError>* outError) {
  (void)gRegistered;
  if (!data && context && context->db) data = _QBGetPlugin(context->db.get(), unit);
  if (!data) {
    if (outError) {
      kr::Ref<KRDictionaryRef> info = kr::adopt(KRDictionaryCreateWithItems(
          RZDebugDescriptionErrorKey,
          KRSTR("Unable to find this application extension record in the Quaybell database."), nullptr, nullptr));
      *outError = _QBMakeRZError(RZOSStatusErrorDomain, kQBApplicationNotFoundErr, info.get());
    }
    return nullptr;
  }
  kr::Ref<QBApplicationExtensionRecord> record = kr::Ref<QBApplicationExtensionRecord>::adopt(
      new QBApplicationExtensionRecord(context, context->db->schema()->pluginTable, unit));
  return fill(*record, nullptr, nullptr, context, &data->base, outError) ? record : nullptr;
}

kr::Ref<const QBApplicationExtensionRecord> QBApplicationExtensionRecord::initWithCoder(RZCoder& coder) {
  kr::Ref<QBApplicationExtensionRecord> record =
      kr::Ref<QBApplicationExtensionRecord>::adopt(new QBApplicationExtensionRecord(Decoded{}));
  if (!decodeRecordBase(coder, *record) || !decodeBundleRecord(coder, *record)) return nullptr;
  return kr::Ref<const QBApplicationExtensionRecord>(record.get());
}

kr::Ref<QBRecord> QBApplicationExtensionRecord::makeCopy(QBContext* context) const {
  kr::Ref<QBApplicationExtensionRecord> made =
      kr::Ref<QBApplicationExtensionRecord>::adopt(new QBApplicationExtensionRecord(context, tableID(), unitID()));
  copyBundleFieldsTo(*made);
  return kr::Ref<QBRecord>(made.get());
}
