// QBRegistrantRecordServices.h — what the registrants' database context asks
// of the records subsystem, whose subsystem sits above registration and
// installs these bodies from its QBBodies.h
// (Quaybell::Hooks<RegistrantRecordServices>::install). Until then each entry
// is absent: null, with an error of the OSStatus domain and status -4 where
// the entry reports one.
//
// Entries:
//   makeApplicationRecord (context, bundle unit, error out) → the
//     application record of the unit (QBApplicationRecord), or null with the
//     error.
//   makeExtensionPointRecord (context, table, unit) → the extension-point
//     record of the unit (QBExtensionPointRecord), or null.
// Tests install fakes for a scope with qbtest::ScopedHooks.
#pragma once

#include "Ostrabase/RZError.h"
#include "Ostrabase/RZObject.h"
#include "Quaybell/tables/QBBundleData.h"
#include "VXStore/VXStoreBase.h"
#include "tables/QBHooks.h"

struct QBContext;

namespace Quaybell {

struct RegistrantRecordServices {
  kr::Ref<const RZObject> (*makeApplicationRecord)(QBContext* context, QBBundleID unit,
                                                   kr::Ref<const RZError>* outError) =
      [](QBContext*, QBBundleID, kr::Ref<const RZError>* outError) -> kr::Ref<const RZObject> {
    setHookAbsentError(outError, "makeApplicationRecord");
    return nullptr;
  };
  kr::Ref<const RZObject> (*makeExtensionPointRecord)(QBContext* context, VXStoreTableID table, VXStoreUnitID unit) =
      [](QBContext*, VXStoreTableID, VXStoreUnitID) -> kr::Ref<const RZObject> { return nullptr; };
};

inline const RegistrantRecordServices& registrantRecordServices() noexcept {
  return Hooks<RegistrantRecordServices>::get();
}

}  // namespace Quaybell

QB_HOOKS_CONTRACT(Quaybell::RegistrantRecordServices, makeApplicationRecord, makeExtensionPointRecord);
