// The application extension record's construction from a plug-in unit and
// from a persistent identifier of the plug-in table, and its archive.
#include "Quaybell/records/QBApplicationExtensionRecord.h"

#include "Kelvane/KRDictionary.h"
#include "Quaybell/base/KRDictionaryBuilders.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/database/QBDatabase.h"
#include "records/QBRecordClassSupport.h"

RZ_REGISTER_CLASS(QBApplicationExtensionRecord, QBRecord);

namespace {

const bool gRegistered = [] {
  Quaybell::Record::registerTableClass(
      &QBSchema::pluginTable, QBApplicationExtensionRecord::staticClass(),
      [](QBContext* context, const uint8_t* bytes, size_t) {
        return Quaybell::Record::initFromIdentifierInTable<QBApplicationExtensionRecord>(context, bytes,
                                                                                         &QBSchema::pluginTable);
      });
  return true;
}();

}  // namespace

kr::Ref<QBApplicationExtensionRecord> QBApplicationExtensionRecord::_initWithContext(QBContext* context,
                                                                                     QBPluginID unit,
                                                                                     const QBPluginData* data,
                                                                                     kr::Ref<const RZError>* outError) {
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
  return make(context, unit);
}

kr::Ref<QBApplicationExtensionRecord> QBApplicationExtensionRecord::make(QBContext* context, VXStoreUnitID unit) {
  (void)gRegistered;
  const VXStoreTableID table = context && context->db ? context->db->schema()->pluginTable : 0;
  return kr::Ref<QBApplicationExtensionRecord>::adopt(new QBApplicationExtensionRecord(context, table, unit));
}

kr::Ref<const QBApplicationExtensionRecord> QBApplicationExtensionRecord::initWithCoder(RZCoder& coder) {
  kr::Ref<QBApplicationExtensionRecord> record =
      kr::Ref<QBApplicationExtensionRecord>::adopt(new QBApplicationExtensionRecord(Decoded{}));
  return decodeRecordBase(coder, *record) ? kr::Ref<const QBApplicationExtensionRecord>(record.get()) : nullptr;
}

kr::Ref<QBRecord> QBApplicationExtensionRecord::makeCopy(QBContext* context) const {
  return kr::Ref<QBRecord>::adopt(new QBApplicationExtensionRecord(context, tableID(), unitID()));
}
