// QBDatabaseSave.h — saving the daemon's database: the delayed, coalesced
// save timer, the save (write the store file, remap it as the daemon's new
// database, tell clients), the change notifications, and the daemon-wide
// groups and lock that sit beside the save.
//
// Guarantees:
// - No change is left unsaved: a save takes the pending work at its start,
//   and an arming while a save runs schedules another save; work recorded
//   while the daemon seeds is saved when seeding ends.
// - The store file is only ever replaced whole (a temporary file renamed
//   over it); a failed write leaves the last good file. A store that fails
//   validation is never written over the store file: the save fails, the
//   database stays in memory, and a copy is set aside for diagnosis.
// - A write that fails (a full disk, no descriptor left) loses no work: its
//   observers hear the error, which names the system's cause, and the save
//   is armed again by itself, after the save latency (0.5 s) and then twice
//   as long after each further failure, never more than a minute, until a
//   write succeeds.
// - Every save observer is called exactly once: (YES, database, error or
//   none) by the save it waited for, or (NO, none, error) when no save will
//   happen (not the daemon, no database), or (NO, none, none) when its
//   database was replaced first.
// - Change notifications are posted after the store file was written and
//   remapped, so a listener that queries at once sees the new store.
// - The delayed save runs on the execution context's maintenance queue
//   inside a read; remap and flag clearing are queued writes. The session
//   lock is held only while work and observers are taken.
#pragma once

#include "Dispatch/Group.h"
#include "Dispatch/Locks.h"
#include "Ostrabase/RZError.h"
#include "Quaybell/base/QBBase.h"
#include "Quaybell/database/QBSession.h"

#include <functional>

class _QBDatabase;

// The notifications of the header's change flags and of any change.
inline constexpr const char* kQBApplicationsChangedNotification = "com.orvane.Quaybell.ApplicationsChanged";
inline constexpr const char* kQBDocumentTypesChangedNotification = "com.orvane.Quaybell.DocumentTypesChanged";
inline constexpr const char* kQBURLTypesChangedNotification = "com.orvane.Quaybell.URLTypesChanged";
inline constexpr const char* kQBTypeDeclarationsChangedNotification = "com.orvane.Quaybell.TypeDeclarationsChanged";
inline constexpr const char* kQBDatabaseChangeNotification = "com.orvane.Quaybell.DatabaseChange";

QB_EXTERN_C_BEGIN

QB_EXPORT void _QBArmSaveTimer(uint8_t flags);
QB_EXPORT void _QBArmSaveTimerWithObserver(uint8_t flags, QBSaveObserver observer);
// Saves at once on the calling thread, which holds database access.
QB_EXPORT void _QBSaveImmediately(uint8_t flags);
// Arms the save after `delay` seconds (NaN: at once on this thread).
QB_EXPORT void _QBArmSaveTimerWithTimeout(uint8_t flags, double delay, QBSaveObserver observer);

// Posts the update notification of db's session: clients map the new store.
QB_EXPORT void _QBDatabaseCommit(_QBDatabase* db);
// The store file URL of a user (owned).
QB_EXPORT KRURLRef _QBDatabaseCopyURLForUser(uint32_t uid);
// "com.orvane.Quaybell.DatabaseChange.<euid>" (owned).
QB_EXPORT KRStringRef _QBCreateDatabaseChangeNotificationNameForCurrentUser(void);

// The daemon's groups (made once; NULL in other processes) and the
// install-results lock.
QB_EXPORT const dispatch::Group* _QBDatabaseGetDeployraSyncupGroup(void);
QB_EXPORT const dispatch::Group* _QBDatabaseGetSeedingGroup(void);
QB_EXPORT const dispatch::Group* _QBDatabaseGetInstallingGroup(void);
QB_EXPORT dispatch::UnfairLock* _QBDatabaseGetRegisterInstallResultsLock(void);

QB_EXTERN_C_END
