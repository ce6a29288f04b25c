// The extension-point enumerator: the extension-point units of an identifier
// or of a declaring application, as extension-point records.
#include "Quaybell/records/QBExtensionPointRecordEnumerator.h"

#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/database/QBDatabaseStrings.h"
#include "Quaybell/records/QBExtensionPointRecord.h"
#include "Quaybell/tables/QBExtensionPointData.h"

RZ_REGISTER_CLASS(_QBExtensionPointRecordEnumerator, _QBRecordEnumerator);

kr::Ref<_QBExtensionPointRecordEnumerator> _QBExtensionPointRecordEnumerator::make(
    KRStringRef identifier, const QBRecord* parentApplicationRecord, QBContext* context) {
  kr::Ref<_QBExtensionPointRecordEnumerator> made =
      kr::Ref<_QBExtensionPointRecordEnumerator>::adopt(new _QBExtensionPointRecordEnumerator(context));
  made->extensionPointID_ = identifier ? kr::adopt(KRStringCreateCopy(nullptr, identifier)) : nullptr;
  made->parentApplicationRecord_ = kr::Ref<const QBRecord>(parentApplicationRecord);
  return made;
}

bool _QBExtensionPointRecordEnumerator::_prepareWithContext(QBContext* context, kr::Ref<const RZError>*) {
  _QBDatabase* db = context->db.get();
  const uint32_t parent = parentApplicationRecord_ ? parentApplicationRecord_->unitID() : 0;
  VXStringID identifier = 0;
  if (extensionPointID_) {
    identifier = _QBDatabaseGetStringForKRString(db, extensionPointID_.get(), false);
    if (!identifier) return true;
  }
  _QBEnumerateExtensionPoints(db, [&](QBExtensionPointID unit, const QBExtensionPointData* data, bool*) {
    if (parentApplicationRecord_ && data->parent != parent) return;
    if (identifier && data->identifier != identifier) return;
    extensionIDs_.push_back(unit);
  });
  return true;
}

bool _QBExtensionPointRecordEnumerator::_getObject(kr::Ref<const kr::Object>* object, uint64_t index,
                                                   QBContext* context) {
  if (index >= extensionIDs_.size()) return false;
  const VXStoreUnitID unit = extensionIDs_[size_t(index)];
  if (unit && _QBGetExtensionPointData(context->db.get(), unit))
    *object = kr::Ref<const kr::Object>(QBExtensionPointRecord::make(context, unit).get());
  return true;
}

kr::Ref<QBEnumerator> _QBExtensionPointRecordEnumerator::makeCopy() const {
  kr::Ref<_QBExtensionPointRecordEnumerator> made = make(extensionPointID_.get(), parentApplicationRecord_.get());
  made->extensionIDs_ = extensionIDs_;
  return kr::Ref<QBEnumerator>(made.get());
}
