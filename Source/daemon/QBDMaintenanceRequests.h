// QBDMaintenanceRequests.h — the modify service's requests that maintain
// the daemon's database as a whole, added to its table
// (ModifyDB::modifyServiceTable) when the library installs its bodies, and the client's
// calls.
//
// Wire form (remote objects):
//   modify service "_QBDModifyService"
//     resetServerStoreWithCompletionHandler: () → reply (success, error)
//     synchronizeWithDeployra, one-way, no arguments
//     garbageCollectDatabaseWithCompletionHandler: () → reply (success, error)
//     forceSaveForTestingWithCompletion: () → reply (error or nil)
// (removeContainer: is the tables' own request, QBDModifyServiceInterface.h.)
//
// The daemon's handlers (each checks the service-wide rule,
// ModifyService::peerMayModify, first):
// - The reset needs kQBCanResetServerStoreEntitlement (logging check) and
//   rebuilds the database from an empty store inside a synchronous write;
//   refused: (NO, -54 without user info).
// - The resynchronisation has no check of its own, so the instance takes it
//   only from the peers ModifyDB::peerMayMakeUncheckedRequest admits (else it
//   is logged and dropped); it logs "Request to synchronize with Deployra
//   made by pid %d" at the error level and runs on the registration I/O
//   queue, keeping the daemon alive meanwhile.
// - Garbage collection needs kQBCanForceDatabaseGCEntitlement; refused:
//   (NO, -54 whose debug description is the entitlement); otherwise the
//   store's collection (flag 1) runs inside a synchronous write, arming the
//   save of the database only when it collected something; (YES, nil).
// - The forced save needs the embedded registration operations or
//   kQBCanForceDatabaseSaveForTestingEntitlement; refused: -54 without user
//   info; otherwise the database and handler preferences are saved at once
//   inside a synchronous write, then nil is replied.
// A database context that cannot be obtained is answered with its error.
//
// The client's calls wait for the reply at most ModifyDB::kReplyLimit; the
// status is 0, the reply's error's, or the connection's.
#pragma once

#include "Quaybell/base/QBBase.h"

namespace Quaybell::Maintenance {

inline constexpr const char* kResetServerStore = "resetServerStoreWithCompletionHandler:";
inline constexpr const char* kSynchronizeWithDeployra = "synchronizeWithDeployra";
inline constexpr const char* kGarbageCollectDatabase = "garbageCollectDatabaseWithCompletionHandler:";
inline constexpr const char* kForceSaveForTesting = "forceSaveForTestingWithCompletion:";

QB_NODISCARD OSStatus resetServerStore();
void synchronizeWithDeployra();
QB_NODISCARD OSStatus garbageCollectDatabase();
QB_NODISCARD OSStatus forceSaveForTesting();

}  // namespace Quaybell::Maintenance
