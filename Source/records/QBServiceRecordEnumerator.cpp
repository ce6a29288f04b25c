// The service enumerator: every service unit in store order, or those whose
// send types the pasteboard offers, as service records.
#include "Quaybell/records/QBServiceRecordEnumerator.h"

#include "Kelvane/KRArray.h"
#include "Ostrabase/RZPOSIXError.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/records/QBServiceRecord.h"
#include "Quaybell/tables/QBClaimedTypes.h"
#include "VXStore/VXStoreTable.h"
#include "records/QBPasteboardServices.h"
#include "tables/QBService.h"

// Collects the IDs of matching service units during preparation, then makes a service record only
// when its index is asked for. Without a pasteboard each unit of the service table matches; with
// one, a unit matches when the pasteboard offers a type from its send list. Only IDs are kept
// between the two steps, so a unit may vanish meanwhile and is looked up again before its record
// is made.
RZ_REGISTER_CLASS(_QBServiceRecordEnumerator, _QBRecordEnumerator);

using namespace Quaybell;

kr::Ref<_QBServiceRecordEnumerator> _QBServiceRecordEnumerator::make(QBContext* context) {
  return kr::Ref<_QBServiceRecordEnumerator>::adopt(new _QBServiceRecordEnumerator(context));
}

kr::Ref<_QBServiceRecordEnumerator> _QBServiceRecordEnumerator::makeForContentsOfPasteboard(
    const kr::Object* pasteboard, QBContext* context) {
  kr::Ref<_QBServiceRecordEnumerator> made = make(context);
  // A null pasteboard leaves the field empty, and preparation then lists every service unit, as
  // for an enumerator from make.
  made->pasteboard_ = kr::Ref<const kr::Object>(pasteboard);
  return made;
}

bool _QBServiceRecordEnumerator::_prepareWithContext(QBContext* context, kr::Ref<const RZError>* error) {
  _QBDatabase* db = context->db.get();
  const VXStoreTableID table = db->schema()->serviceTable;
  if (!pasteboard_) {
    _VXStoreEnumerateUnits(db->store(), table,
                           [&](VXStoreUnitID unit, const void*, uint32_t, bool*) { serviceIDs_.push_back(unit); });
    return true;
  }
  const PasteboardServices& pasteboards = Hooks<PasteboardServices>::get();
  // Having no pasteboard class and finding no pasteboard both end here with ENOSYS. The caller may
  // pass no error pointer.
  auto unavailable = [&] {
    if (error) *error = _QBMakeRZError(RZPOSIXErrorDomain, kRZPOSIXErrorENOSYS, nullptr);
    return false;
  };
  const RZClass* pasteboardClass = pasteboards.pasteboardClass();
  if (!pasteboardClass) return unavailable();
  kr::Ref<const kr::Object> pasteboard = pasteboard_;
  // An object of another class is traded for a pasteboard by way of its name, because the type
  // query below needs a real one.
  if (!rz::isKindOf(pasteboard.get(), pasteboardClass)) {
    kr::Ref<KRStringRef> name = pasteboards.name(pasteboard.get());
    pasteboard = name ? pasteboards.pasteboardWithName(name.get()) : nullptr;
    if (!pasteboard) return unavailable();
  }
  // The units first: asking the pasteboard may run code that reads the
  // store, and the walk hands out units in place.
  std::vector<VXStoreUnitID> units;
  _VXStoreEnumerateUnits(db->store(), table, [&](VXStoreUnitID unit, const void*, uint32_t, bool*) {
    units.push_back(unit);
  });
  for (VXStoreUnitID unit : units) {
    const Service* service = Service::Get(db, unit);
    if (!service || !service->sendTypes) continue;
    kr::Ref<KRMutableArrayRef> types = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
    _QBEnumerateTypesInBindingList(context, service->sendTypes, nullptr, [&](KRStringRef type) {
      if (type) KRArrayAppendValue(types.get(), type);
    });
    if (pasteboards.availableTypeFromArray(pasteboard.get(), types.get())) serviceIDs_.push_back(unit);
  }
  return true;
}

bool _QBServiceRecordEnumerator::_getObject(kr::Ref<const kr::Object>* object, uint64_t index, QBContext* context) {
  // False marks the end. A missing unit still gives true with the object left as it was, so the
  // walk can go on to the next index.
  if (index >= serviceIDs_.size()) return false;
  const VXStoreUnitID unit = serviceIDs_[size_t(index)];
  // A unit removed since preparation is skipped.
  if (Service::Get(context->db.get(), unit))
    *object = kr::Ref<const kr::Object>(QBServiceRecord::make(context, unit).get());
  return true;
}

kr::Ref<QBEnumerator> _QBServiceRecordEnumerator::makeCopy() const {
  // The copy gets no context, but takes along the IDs gathered so far and the pasteboard.
  kr::Ref<_QBServiceRecordEnumerator> made = kr::Ref<_QBServiceRecordEnumerator>::adopt(
      new _QBServiceRecordEnumerator(nullptr));
  made->serviceIDs_ = serviceIDs_;
  made->pasteboard_ = pasteboard_;
  return kr::Ref<QBEnumerator>(made.get());
}
