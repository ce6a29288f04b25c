// QBService.h — service units: one menu command that a bundle offers, which
// sends the current selection to the bundle and may receive data back.
//
// A service unit of the "Service" table is a 44-byte store format
// (Quaybell/tables/QBUnitLayout.h). It holds one reference of each of its six
// strings and owns its two binding lists; its bundle owns it (the bundle
// unit's services array). A pointer from Service::Get stays valid until the
// store changes.
#pragma once

#include "Quaybell/tables/QBBundleData.h"
#include "Quaybell/tables/QBDatabaseTableVisualizationFunctions.h"
#include "Quaybell/tables/QBDumpWriter.h"
#include "Quaybell/tables/QBUnitLayout.h"

class _QBDatabase;
struct QBContext;

namespace Quaybell {

struct QB_UNIT_PACKED Service {
  QBBundleID bundle;         // the bundle that offers it
  VXStringID delegate;       // the delegate that handles it
  VXStringID port;           // the port (service connection) name
  VXStringID message;        // the message (method) name
  VXStringID menuItem;       // the menu item's title
  VXStringID keyEquivalent;
  VXStringID userData;       // handed to the handler
  int32_t timeout;           // as declared
  VXStoreUnitID sendTypes;   // binding list: the types it accepts
  VXStoreUnitID returnTypes;  // binding list: the types it returns
  uint8_t flags;
  uint8_t _reserved[3];

  enum : uint8_t {
    kFlagRestricted = 0x1,
    kFlagRestrictedByDenyList = 0x2,
  };
  bool isRestricted() const noexcept { return (flags & kFlagRestricted) != 0; }
  bool isRestrictedByDenyList() const noexcept { return (flags & kFlagRestrictedByDenyList) != 0; }

  // The operations of the service table. Add retains the six strings (the
  // caller keeps its own references) and takes over the two lists; 0 on
  // failure (nothing retained). Remove releases the strings, destroys the
  // lists and frees the unit; a unit the table does not hold (or whose
  // length is not 44) changes nothing. Get answers NULL for such a unit.
  static VXStoreUnitID Add(_QBDatabase* db, QBBundleID bundle, VXStringID delegate, VXStringID port,
                           VXStringID message, VXStringID menuItem, VXStringID keyEquivalent, VXStringID userData,
                           int32_t timeout, VXStoreUnitID sendTypes, VXStoreUnitID returnTypes, uint8_t flags);
  static void Remove(_QBDatabase* db, VXStoreUnitID unit);
  static const Service* Get(_QBDatabase* db, VXStoreUnitID unit);
  static void GetVisualizationFunctions(_QBDatabaseTableVisualizationFunctions* outFunctions);
};
QB_ASSERT_UNIT_FIELD(Service, bundle, 0, 4);
QB_ASSERT_UNIT_FIELD(Service, delegate, 4, 4);
QB_ASSERT_UNIT_FIELD(Service, port, 8, 4);
QB_ASSERT_UNIT_FIELD(Service, message, 12, 4);
QB_ASSERT_UNIT_FIELD(Service, menuItem, 16, 4);
QB_ASSERT_UNIT_FIELD(Service, keyEquivalent, 20, 4);
QB_ASSERT_UNIT_FIELD(Service, userData, 24, 4);
QB_ASSERT_UNIT_FIELD(Service, timeout, 28, 4);
QB_ASSERT_UNIT_FIELD(Service, sendTypes, 32, 4);
QB_ASSERT_UNIT_FIELD(Service, returnTypes, 36, 4);
QB_ASSERT_UNIT_FIELD(Service, flags, 40, 1);
QB_ASSERT_UNIT_FIELD(Service, _reserved, 41, 3);
QB_ASSERT_UNIT_SIZE(Service, 44);

namespace Services {
// The menu item's title (owned), or NULL.
KRStringRef getSummary(QBContext* context, VXStoreTableID table, VXStoreUnitID unit);
// The strings, the time-out, links to the two lists and the flags; false
// for a missing unit.
bool display(QBContext* context, VXStoreTableID table, VXStoreUnitID unit, DumpWriter& writer);
}  // namespace Services

}  // namespace Quaybell
