// QBPluginServices.h — what the bundle and container tables ask of plug-in
// and extension-point units, which lie beside them in this subsystem and
// install these bodies from its QBBodies.h
// (Quaybell::Hooks<PluginServices>::install). Until then each entry is
// absent: nothing added, removed or posted.
//
// Entries:
//   QBPluginAddInfoToPayloadDict (database, payload, plug-in unit, skip
//     trashed plug-ins, skip restricted plug-ins): adds the plug-in's entry
//     to a notification payload.
//   _QBPluginRemove (database, plug-in unit): removes the unit and
//     everything it owns.
//   QBPluginSendNotification (database, name, payload): posts a plug-ins
//     notification when the payload has an entry and the database is seeded.
//   _QBExtensionPointRemove (database, extension-point unit): removes the
//     unit and what it owns, and commits the database.
//   _QBGetPlugin (database, plug-in unit) → the unit's bytes, or none; the
//     tables read only its head, a QBBundleBaseData at offset 0.
//   _QBPluginFindWithInfo (database, UUID string or none, identifier string,
//     options, node or none, out plug-in unit, out error) → the data of the
//     plug-in found (none when there is none), for any platform.
#pragma once

#include "Ostrabase/RZError.h"
#include "Quaybell/base/QBBase.h"
#include "VXStore/VXStoreBase.h"
#include "tables/QBHooks.h"

class FSNode;
class _QBDatabase;

namespace Quaybell {

struct PluginServices {
  void (*QBPluginAddInfoToPayloadDict)(_QBDatabase* db, KRMutableDictionaryRef payload, VXStoreUnitID plugin,
                                       Boolean skipTrashed, Boolean skipRestricted) =
      [](_QBDatabase*, KRMutableDictionaryRef, VXStoreUnitID, Boolean, Boolean) {};
  void (*_QBPluginRemove)(_QBDatabase* db, VXStoreUnitID plugin) = [](_QBDatabase*, VXStoreUnitID) {};
  void (*QBPluginSendNotification)(_QBDatabase* db, KRStringRef name, KRDictionaryRef payload) =
      [](_QBDatabase*, KRStringRef, KRDictionaryRef) {};
  void (*_QBExtensionPointRemove)(_QBDatabase* db, VXStoreUnitID extensionPoint) = [](_QBDatabase*, VXStoreUnitID) {};
  const void* (*_QBGetPlugin)(_QBDatabase* db, VXStoreUnitID plugin) = [](_QBDatabase*, VXStoreUnitID) -> const void* {
    return nullptr;
  };
  const void* (*_QBPluginFindWithInfo)(_QBDatabase* db, KRStringRef uuid, KRStringRef identifier, uint32_t options,
                                       FSNode* node, VXStoreUnitID* outUnit, kr::Ref<const RZError>* outError) =
      [](_QBDatabase*, KRStringRef, KRStringRef, uint32_t, FSNode*, VXStoreUnitID* outUnit,
         kr::Ref<const RZError>*) -> const void* {
    if (outUnit) *outUnit = 0;
    return nullptr;
  };
};

inline const PluginServices& pluginServices() noexcept { return Hooks<PluginServices>::get(); }

}  // namespace Quaybell

QB_HOOKS_CONTRACT(Quaybell::PluginServices, QBPluginAddInfoToPayloadDict, _QBPluginRemove, QBPluginSendNotification,
    _QBExtensionPointRemove, _QBGetPlugin, _QBPluginFindWithInfo);
