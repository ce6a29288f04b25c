// QBBundleLookupServices.h — what the item-information, library-item and
// system-content code asks of the bundle table's lookups and removal, which
// lie beside it in this subsystem and install these bodies from its
// QBBodies.h (Quaybell::Hooks<BundleLookupServices>::install). Until then
// each entry is absent: kHookAbsentStatus, nothing found, made or removed.
//
// Entries (Quaybell/tables/QBBundleLookup.h and QBBundleTable.h declare them):
//   _QBBundleFindWithNode (context, node, out bundle unit, out bundle data) →
//     OSStatus: the unit registered at the node, without registering.
//   _QBBundleFindWithInfo (context, creator code, bundle identifier,
//     unsupported, bundle class, options, version, out unit, out data) →
//     OSStatus: the best unit of that description.
//   _QBBundleCopyNode (database, bundle unit, library item string or 0,
//     availability check, out node) → OSStatus: the unit's node.
//   _QBBundleRemove (database, bundle unit, notify) → OSStatus: removes the
//     unit and everything it owns (its claims and plug-ins included).
#pragma once

#include "Quaybell/base/QBVersionNumber.h"
#include "Quaybell/tables/QBBundleData.h"
#include "tables/QBHooks.h"

class FSNode;
class FSNodePropertyProviding;
class _QBDatabase;
struct QBContext;

namespace Quaybell {

struct BundleLookupServices {
  OSStatus (*_QBBundleFindWithNode)(QBContext* context, const FSNodePropertyProviding* node, QBBundleID* outUnit,
                                    const QBBundleData** outData) =
      [](QBContext*, const FSNodePropertyProviding*, QBBundleID* outUnit, const QBBundleData** outData) {
        if (outUnit) *outUnit = 0;
        if (outData) *outData = nullptr;
        return kHookAbsentStatus;
      };
  OSStatus (*_QBBundleFindWithInfo)(QBContext* context, uint32_t creator, KRStringRef bundleIdentifier,
                                    Boolean unsupported, QBBundleClass bundleClass, uint64_t options,
                                    QBVersionNumber version, QBBundleID* outUnit, const QBBundleData** outData) =
      [](QBContext*, uint32_t, KRStringRef, Boolean, QBBundleClass, uint64_t, QBVersionNumber, QBBundleID* outUnit,
         const QBBundleData** outData) {
        if (outUnit) *outUnit = 0;
        if (outData) *outData = nullptr;
        return kHookAbsentStatus;
      };
  OSStatus (*_QBBundleCopyNode)(_QBDatabase* db, QBBundleID unit, VXStringID libraryItem, Boolean check,
                                kr::Ref<FSNode>* outNode) =
      [](_QBDatabase*, QBBundleID, VXStringID, Boolean, kr::Ref<FSNode>*) { return kHookAbsentStatus; };
  OSStatus (*_QBBundleRemove)(_QBDatabase* db, QBBundleID unit, Boolean notify) = [](_QBDatabase*, QBBundleID,
                                                                                      Boolean) {
    return kHookAbsentStatus;
  };
};

inline const BundleLookupServices& bundleLookupServices() noexcept { return Hooks<BundleLookupServices>::get(); }

}  // namespace Quaybell

QB_HOOKS_CONTRACT(Quaybell::BundleLookupServices, _QBBundleFindWithNode, _QBBundleFindWithInfo, _QBBundleCopyNode,
    _QBBundleRemove);
