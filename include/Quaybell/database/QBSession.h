// QBSession.h — the sessions of this process, as other programs reach them:
// the local database of a session key and its replacement, the update
// check, the daemon's own session and its status word, the may-map flag, and
// the save flags and observers that saving takes.
//
// - A session is made on first use of its key and lives as long as the
//   process. Every function here takes the session lock itself and may be
//   called with it held; a session that _QBGetSession hands out is used
//   under that lock.
// - A local database changes only by the functions here, and each change
//   tells every pending save observer of the session (NO, none, none): a
//   replaced database's save will not be reported.
#pragma once

#include <functional>

#include "Ostrabase/RZError.h"
#include "Quaybell/base/QBBase.h"
#include "Quaybell/base/QBSessionKey.h"

class _QBDatabase;
struct QBSession;

// Called as (completed, database, error) once per save it waited for.
using QBSaveObserver = std::function<void(bool completed, _QBDatabase* db, const RZError* error)>;

// Pending save work: the flags of _QBArmSaveTimer and the others of
// Quaybell/database/QBDatabaseSave.h.
enum : uint8_t {
  kQBSaveDatabaseChanged = 0x1,
  kQBSaveHandlerPrefsChanged = 0x2,
  kQBSavePackageExtensionsChanged = 0x4,
  kQBSaveRetriesRemap = 0x8,
};

// The daemon's session status word.
enum : uint32_t {
  kQBSessionStatusSeeding = 0x80,
  kQBSessionStatusSeeded = 0x100,
  kQBSessionStatusNoDatabase = 0x200,
  kQBSessionStatusManualRebuild = 0x400,
};

QB_EXTERN_C_BEGIN

// The session of key, made empty when absent. The caller holds the session lock.
QB_EXPORT QBSession* _QBGetSession(QBSessionKey key);

// The local database of key (owned), or NULL with -10813 / -10817.
QB_EXPORT _QBDatabase* _QBCopyLocalDatabase(QBSessionKey key, kr::Ref<const RZError>* outError);
// Makes db the local database of its own session key.
QB_EXPORT void _QBSetLocalDatabase(_QBDatabase* db);
// Installs db only over a database of the same lineage (cache GUID) with a
// smaller sequence number.
QB_EXPORT Boolean _QBSetLocalDatabaseIfNewer(_QBDatabase* db);
// Drops the local database, unless another process pushed it.
QB_EXPORT void _QBReleaseLocalDatabase(QBSessionKey key);
QB_EXPORT void _QBReleaseLocalDatabaseEvenIfForced(QBSessionKey key);
// Whether the daemon published a newer store than db (never for forced databases).
QB_EXPORT Boolean _QBDatabaseNeedsUpdate(_QBDatabase* db);
// Whether the session's update notification was posted since the last check
// (YES when that cannot be told; NO in a process without a daemon).
QB_EXPORT Boolean _QBDatabaseNotificationCheck(QBSessionKey key);

// The daemon's own session key (asserts that it runs in the daemon).
QB_EXPORT QBSessionKey _QBServer_SelfSessionKey(void);
// The daemon's database: the calling thread's inside the execution context,
// else the local database of its own key (owned).
QB_EXPORT _QBDatabase* _QBServer_CopyLocalDatabase(kr::Ref<const RZError>* outError);
// Sets or clears the daemon session's seeding state; clients waiting for the
// end of seeding get the store when it is cleared.
QB_EXPORT void _QBDatabaseSessionSetSeedingInProgress(Boolean flag);
// The daemon session's status word.
QB_EXPORT uint32_t _QBDatabaseGetSessionStatus(void);

// Whether this process may map the database; the setter answers the old value.
QB_EXPORT Boolean _QBCurrentProcessMayMapDatabase(void);
QB_EXPORT Boolean _QBSetCurrentProcessMayMapDatabase(Boolean flag);

QB_EXTERN_C_END
