// The type enumerator: the active type units, gathered once, as declared
// type records.
#include "types/JWTypeEnumerator.h"

#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/types/JWTypeLookup.h"
#include "Quaybell/types/JWTypeRecord.h"
#include "types/JWTypeData.h"

// Collects the ids of the active type units in one pass, then makes a record for one id per index,
// so the list stays fixed while records are looked up afresh.
RZ_REGISTER_CLASS(_QBTypeEnumerator, _QBDBEnumerator);

kr::Ref<_QBTypeEnumerator> _QBTypeEnumerator::make(QBContext* context) {
  return kr::Ref<_QBTypeEnumerator>::adopt(new _QBTypeEnumerator(context));
}

bool _QBTypeEnumerator::_prepareWithContext(QBContext* context, kr::Ref<const RZError>*) {
  _JWEnumerateActiveTypes(context->db.get(),
                          [&](JWTypeID unit, const _JWTypeData*, bool*) { typeIDs_.push_back(unit); });
  return true;
}

bool _QBTypeEnumerator::_getObject(kr::Ref<const kr::Object>* object, uint64_t index, QBContext* context) {
  if (index >= typeIDs_.size()) return false;
  // A unit removed since preparation is skipped.
  if (kr::Ref<JWTypeRecord> record = JWTypeRecord::_declaredRecord(context, typeIDs_[size_t(index)]))
    *object = kr::Ref<const kr::Object>(record.get());
  // False is kept for an index past the gathered ids; a removed unit still gives true, with
  // *object left as it was, so a gap isn't reported as the end.
  return true;
}

kr::Ref<QBEnumerator> _QBTypeEnumerator::makeCopy() const {
  kr::Ref<_QBTypeEnumerator> made = kr::Ref<_QBTypeEnumerator>::adopt(new _QBTypeEnumerator(nullptr));
  made->typeIDs_ = typeIDs_;
  return kr::Ref<QBEnumerator>(made.get());
}
