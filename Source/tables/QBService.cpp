// The service table: adding and removing service units with their strings
// and binding lists, and their dump hooks.
#include "tables/QBService.h"

#include <array>

#include "Kelvane/KRNumber.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/tables/QBBindingListData.h"
#include "VXStore/VXString.h"
#include "tables/QBUnitLayout.h"

namespace Quaybell {
namespace {

// Service units are fixed-size records that refer to strings and binding lists by ID, and this
// code keeps those references balanced over a unit's life. Add stores the record and then retains
// its strings; Remove releases the same strings, destroys the two binding lists and frees the
// unit. Lookups, including those of the dump hooks, go through serviceData, which gives null for a
// null database. The pointer it returns leads into the store, so code that changes the store must
// copy the record first.
const Service* serviceData(const _QBDatabase* db, VXStoreUnitID unit) noexcept {
  return db ? unitData<Service>(db, db->schema()->serviceTable, unit) : nullptr;
}

// The six strings a unit holds a reference of.
std::array<VXStringID, 6> strings(const Service& service) {
  // Add retains and Remove releases exactly this list, so a string field left out of it would be
  // kept without a reference. An ID used in two fields appears twice and is counted twice on both
  // sides.
  return {service.delegate, service.port,          service.message,
          service.menuItem, service.keyEquivalent, service.userData};
}

}  // namespace

VXStoreUnitID Service::Add(_QBDatabase* db, QBBundleID bundle, VXStringID delegate, VXStringID port,
                           VXStringID message, VXStringID menuItem, VXStringID keyEquivalent, VXStringID userData,
                           int32_t timeout, VXStoreUnitID sendTypes, VXStoreUnitID returnTypes, uint8_t flags) {
  VXStoreRef store = _QBDatabaseGetStore(db);
  if (!store) return 0;
  // The initializer is positional and must follow the field order of Service. The trailing zeros
  // give the last three bytes a defined value, since the record is stored byte for byte.
  const Service record{bundle,  delegate,  port,        message, menuItem, keyEquivalent,
                       userData, timeout, sendTypes, returnTypes, flags,   {0, 0, 0}};
  // Allocation comes before any retain, so a failure can return 0 with nothing to undo.
  const VXStoreUnitID unit = VXStoreAllocUnitWithData(store, db->schema()->serviceTable, sizeof record, &record);
  if (!unit) return 0;
  // The binding lists get no retain here, yet Remove destroys them: the unit takes them over, and
  // two services must not share one list.
  for (VXStringID string : strings(record))
    if (string) (void)_VXStringRetain(store, string);
  return unit;
}

void Service::Remove(_QBDatabase* db, VXStoreUnitID unit) {
  const Service* found = serviceData(db, unit);
  if (!found) return;
  const Service service = *found;  // the unit's bytes move as the store changes
  VXStoreRef store = db->store();
  // An ID of 0 means no string and is skipped, as in Add.
  for (VXStringID string : strings(service))
    if (string) (void)_VXStringRelease(store, string);
  if (service.sendTypes) _QBBindingListDestroy(db, service.sendTypes);
  if (service.returnTypes) _QBBindingListDestroy(db, service.returnTypes);
  (void)VXStoreFreeUnit(store, db->schema()->serviceTable, unit);
}

const Service* Service::Get(_QBDatabase* db, VXStoreUnitID unit) { return serviceData(db, unit); }

void Service::GetVisualizationFunctions(_QBDatabaseTableVisualizationFunctions* outFunctions) {
  if (outFunctions) *outFunctions = {Services::getSummary, Services::display, nullptr};
}

namespace Services {

KRStringRef getSummary(QBContext* context, VXStoreTableID, VXStoreUnitID unit) {
  _QBDatabase* db = context ? context->db.get() : nullptr;
  const Service* service = serviceData(db, unit);
  // The caller owns the copied string. A null context gives a null database and so a null service,
  // which stops the test before db is used.
  return service && service->menuItem ? _VXStringCopyKRString(db->store(), service->menuItem) : nullptr;
}

bool display(QBContext* context, VXStoreTableID, VXStoreUnitID unit, DumpWriter& writer) {
  _QBDatabase* db = context ? context->db.get() : nullptr;
  const Service* found = serviceData(db, unit);
  if (!found) return false;
  const Service service = *found;
  const VXStoreTableID lists = db->schema()->bindingListTable;

  writer.string(KRSTR("delegate"), service.delegate);
  writer.string(KRSTR("menu"), service.menuItem);
  writer.string(KRSTR("key"), service.keyEquivalent);
  writer.string(KRSTR("port"), service.port);
  writer.string(KRSTR("message"), service.message);
  writer.string(KRSTR("user data"), service.userData);
  const int32_t timeout = service.timeout;
  // The number is created from a local copy of the timeout, and the adopted reference releases it
  // when the function returns.
  kr::Ref<KRNumberRef> number = kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt32Type, &timeout));
  writer.number(KRSTR("timeout"), number.get());
  writer.childUnit(KRSTR("send types"), lists, service.sendTypes);
  writer.childUnit(KRSTR("return types"), lists, service.returnTypes);
  // The whole flags byte is passed first; the named bits that follow belong between beginFlags and
  // endFlags.
  writer.beginFlags(KRSTR("flags"), service.flags);
  writer.flag(Service::kFlagRestricted, KRSTR("restricted"), 0xFF0000);
  writer.flag(Service::kFlagRestrictedByDenyList, KRSTR("denylist-restricted"), 0xFF0000);
  writer.endFlags();
  return true;
}

}  // namespace Services
}  // namespace Quaybell
