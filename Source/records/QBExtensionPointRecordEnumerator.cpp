// The extension-point enumerator: the extension-point units of an identifier
// or of a declaring application, as extension-point records or as their
// compatibility objects.
#include "Quaybell/records/QBExtensionPointRecordEnumerator.h"

#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/database/QBDatabaseStrings.h"
#include "Quaybell/records/QBExtensionPointRecord.h"
#include "Quaybell/tables/QBExtensionPointData.h"

// Collects the IDs of matching extension-point units once in _prepareWithContext and turns them
// into objects by index later. The base enumerator yields records; the subclass shares its
// filtering and index lookup but yields each record's compatibility object. Because records are
// made at access time, a unit that has gone since the IDs were gathered produces no object, yet
// does not end the enumeration.
RZ_REGISTER_CLASS(_QBExtensionPointRecordEnumerator, _QBRecordEnumerator);
RZ_REGISTER_CLASS(_QBExtensionPointEnumerator, _QBExtensionPointRecordEnumerator);

kr::Ref<_QBExtensionPointRecordEnumerator> _QBExtensionPointRecordEnumerator::make(
    KRStringRef identifier, const QBRecord* parentApplicationRecord, QBContext* context) {
  kr::Ref<_QBExtensionPointRecordEnumerator> made =
      kr::Ref<_QBExtensionPointRecordEnumerator>::adopt(new _QBExtensionPointRecordEnumerator(context));
  made->setFields(identifier, parentApplicationRecord);
  return made;
}

void _QBExtensionPointRecordEnumerator::setFields(KRStringRef identifier, const QBRecord* parentApplicationRecord) {
  // The identifier is copied against later changes to the caller's string, while the parent record
  // is held by reference.
  extensionPointID_ = identifier ? kr::adopt(KRStringCreateCopy(nullptr, identifier)) : nullptr;
  parentApplicationRecord_ = kr::Ref<const QBRecord>(parentApplicationRecord);
}

bool _QBExtensionPointRecordEnumerator::_prepareWithContext(QBContext* context, kr::Ref<const RZError>*) {
  _QBDatabase* db = context->db.get();
  const uint32_t parent = parentApplicationRecord_ ? parentApplicationRecord_->unitID() : 0;
  VXStringID identifier = 0;
  if (extensionPointID_) {
    identifier = _QBDatabaseGetStringForKRString(db, extensionPointID_.get(), false);
    // A string the database does not hold cannot be the identifier of one of its units, so this is
    // a success with an empty list and not an error.
    if (!identifier) return true;
  }
  _QBEnumerateExtensionPoints(db, [&](QBExtensionPointID unit, const QBExtensionPointData* data, bool*) {
    // The test is on the record pointer, not on the number: with no parent given, units of all
    // parents pass, but a given record whose unit is 0 matches just the units without a parent.
    // With identifier 40 and parent 7, a unit holding 40 and 7 is kept, and one holding 40 and 9
    // is dropped.
    if (parentApplicationRecord_ && data->parent != parent) return;
    if (identifier && data->identifier != identifier) return;
    extensionIDs_.push_back(unit);
  });
  return true;
}

bool _QBExtensionPointRecordEnumerator::recordAtIndex(kr::Ref<QBExtensionPointRecord>* record, uint64_t index,
                                                      QBContext* context) const {
  // False means the index is past the end. True with the record left unset means the unit's data
  // is gone, and the caller can move on to the next index. The check is made on the 64-bit index,
  // before it is narrowed.
  if (index >= extensionIDs_.size()) return false;
  const VXStoreUnitID unit = extensionIDs_[size_t(index)];
  if (unit && _QBGetExtensionPointData(context->db.get(), unit)) *record = QBExtensionPointRecord::make(context, unit);
  return true;
}

bool _QBExtensionPointRecordEnumerator::_getObject(kr::Ref<const kr::Object>* object, uint64_t index,
                                                   QBContext* context) {
  kr::Ref<QBExtensionPointRecord> record;
  if (!recordAtIndex(&record, index, context)) return false;
  if (record) *object = kr::Ref<const kr::Object>(record.get());
  return true;
}

void _QBExtensionPointRecordEnumerator::copyFieldsTo(_QBExtensionPointRecordEnumerator& copy) const {
  copy.setFields(extensionPointID_.get(), parentApplicationRecord_.get());
  // The gathered IDs go along, so the copy has the same results without filtering the table again.
  copy.extensionIDs_ = extensionIDs_;
}

kr::Ref<QBEnumerator> _QBExtensionPointRecordEnumerator::makeCopy() const {
  kr::Ref<_QBExtensionPointRecordEnumerator> made = make(nullptr, nullptr);
  copyFieldsTo(*made);
  return kr::Ref<QBEnumerator>(made.get());
}

// ---- The compatibility-object enumerator ----------------------------------------------------------------

kr::Ref<_QBExtensionPointEnumerator> _QBExtensionPointEnumerator::make(KRStringRef identifier,
                                                                       const QBRecord* parentApplicationRecord,
                                                                       QBContext* context) {
  kr::Ref<_QBExtensionPointEnumerator> made =
      kr::Ref<_QBExtensionPointEnumerator>::adopt(new _QBExtensionPointEnumerator(context));
  // The same setFields serves both kinds, so they filter alike and differ in the objects they hand
  // out.
  made->setFields(identifier, parentApplicationRecord);
  return made;
}

bool _QBExtensionPointEnumerator::_getObject(kr::Ref<const kr::Object>* object, uint64_t index, QBContext* context) {
  kr::Ref<QBExtensionPointRecord> record;
  if (!recordAtIndex(&record, index, context)) return false;
  // The object is set just when a record was made; a vanished unit still returns true and leaves
  // it untouched, as in the base enumerator.
  if (record) *object = record->compatibilityObject();
  return true;
}

kr::Ref<QBEnumerator> _QBExtensionPointEnumerator::makeCopy() const {
  // Calls this class's own make: the inherited makeCopy would build a record enumerator, and the
  // copy would then yield records instead of compatibility objects.
  kr::Ref<_QBExtensionPointEnumerator> made = make(nullptr, nullptr);
  copyFieldsTo(*made);
  return kr::Ref<QBEnumerator>(made.get());
}
