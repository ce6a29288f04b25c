// QBBundleTable.h — the operations of the bundle table: fetching a unit,
// adding one, overwriting its flags, removing it with everything it owns,
// the registration notification's payload and the legacy special
// application types.
//
// Getters only read the store; add, flag writes and removal change it and
// run where the store is mutable and the caller holds write access (the
// daemon's execution-context writes). A unit's address stays valid until the
// store changes.
#pragma once

#include "Quaybell/base/QBBase.h"
#include "Quaybell/tables/QBBundleData.h"
#include "Quaybell/tables/QBDatabaseTableVisualizationFunctions.h"

class RZNotification;
class _QBDatabase;

QB_EXTERN_C_BEGIN

// The unit's address, or NULL (logged when the store lacks the unit).
QB_EXPORT const QBBundleData* _QBBundleGet(_QBDatabase* db, QBBundleID unit);
// Stores a complete record; -50 without database or store, -9493 when the
// unit cannot be allocated.
[[nodiscard]] QB_EXPORT OSStatus _QBBundleAdd(_QBDatabase* db, QBBundleData record, QBBundleID* outUnit);
// Releases everything a record that was never added owns, as removal does
// (its strings, arrays, aliases, property lists, localized strings and the
// units its arrays list), and unbinds nothing: what a failed build stored.
QB_EXPORT void _QBBundleDataRelease(_QBDatabase* db, const QBBundleData* data);
[[nodiscard]] QB_EXPORT OSStatus _QBBundleSetFlags(_QBDatabase* db, QBBundleID unit, QBBundleFlags flags);
// Removes the unit and everything it owns, then the wrapped bundles under a
// wrapper's path; notify posts the unregistration. 0; -9499 for a unit the
// table does not hold (or whose length is not 560), and nothing changes.
[[nodiscard]] QB_EXPORT OSStatus _QBBundleRemove(_QBDatabase* db, QBBundleID unit, Boolean notify);
// A new dictionary (owned), or NULL for a missing unit.
QB_EXPORT KRDictionaryRef _QBBundleCreateRegistrationNotificationPayload(_QBDatabase* db, QBBundleID unit,
                                                                        uint32_t options);
// A new notification named name with that payload (owned), or NULL.
QB_EXPORT RZNotification* _QBBundleGetRegistrationNotification(_QBDatabase* db, QBBundleID unit, uint32_t options,
                                                               KRStringRef name);
QB_EXPORT void _QBBundleSetLegacySpecialApplicationTypes(_QBDatabase* db, QBBundleID unit, Boolean addClaim,
                                                         Boolean updateRecord);
// The "Bundle" table's dump hooks: the short description, every field, the
// icon binding of the bundle's class.
QB_EXPORT _QBDatabaseTableVisualizationFunctions _QBBundleGetVisualizationFunctions(void);

QB_EXTERN_C_END
