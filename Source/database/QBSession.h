// QBSession.h — the per-process session table: for each session key the
// "local database" (in the daemon the database it owns and saves, in a
// client the mapping of the daemon's store it fetched last), its save work
// and save observers, its update-notification tokens and its state; the
// daemon's status word; the may-map flag.
//
// - A session is made on first use of its key and lives as long as the
//   process; its address never changes.
// - Every access to the table and to a session's fields is made under the
//   session lock (sessionLock(), recursive): the functions here take it
//   themselves and may be called with it held. Save observers are called
//   with it held, so they must not wait for another thread that needs it.
// - A local database changes only through QBSession::setDatabase, which
//   tells every pending save observer (NO, none, none): a replaced database's
//   save will not be reported.
// - The may-map flag is one atomic byte.
// - The end of the daemon's seeding is told to the seeding-ended observers,
//   which the read service (waiting fetches) and saving (work armed while
//   seeding ran) register when their code is loaded: the session calls
//   neither of them itself.
#pragma once

#include "Dispatch/Locks.h"
#include "Ostrabase/RZError.h"
#include "Quaybell/base/QBBase.h"
#include "Quaybell/base/QBSessionKey.h"
#include "base/NotifyToken.h"

#include <functional>
#include <vector>

class _QBDatabase;

// Called as (completed, database, error) once per save it waited for.
using QBSaveObserver = std::function<void(bool completed, _QBDatabase* db, const RZError* error)>;

// Pending save work (pendingFlags).
enum : uint8_t {
  kQBSaveDatabaseChanged = 0x1,
  kQBSaveHandlerPrefsChanged = 0x2,
  kQBSavePackageExtensionsChanged = 0x4,
  kQBSaveRetriesRemap = 0x8,
};

// Session state bits.
enum : uint8_t {
  kQBSessionSeeding = 0x1,
  kQBSessionManualRebuild = 0x2,
  kQBSessionDatabaseFromDaemon = 0x4,
};

// The daemon's session status word.
enum : uint32_t {
  kQBSessionStatusSeeding = 0x80,
  kQBSessionStatusSeeded = 0x100,
  kQBSessionStatusNoDatabase = 0x200,
  kQBSessionStatusManualRebuild = 0x400,
};

struct QBSession {
  uint8_t pendingFlags = 0;
  int32_t saveCoalescing = 0;
  Quaybell::notifyd::NotifyToken updateDispatchToken;
  Quaybell::notifyd::NotifyToken updateCheckToken;
  uint8_t state = 0;
  kr::Ref<_QBDatabase> db;
  std::vector<QBSaveObserver> saveObservers;

  // Stores db, then calls every save observer with (NO, none, none) and
  // empties the list.
  void setDatabase(_QBDatabase* db);
};

namespace Quaybell::Database {

// The process-wide recursive session lock.
dispatch::RecursiveLock& sessionLock() noexcept;
using SessionGuard = std::lock_guard<dispatch::RecursiveLock>;

// The local database of key (a new reference), or null with -10813 (none)
// or -10817 (its own key does not match).
kr::Ref<_QBDatabase> copyLocalDatabase(QBSessionKey key, kr::Ref<const RZError>* outError);

// The forms for a caller that holds the session lock: the session of key,
// and whether db (of that session) needs an update.
QBSession* sessionLocked(QBSessionKey key);
bool databaseNeedsUpdateLocked(_QBDatabase* db, QBSession* session);

// Sets or clears the daemon session's manual-rebuild state.
void setManualRebuildInProgress(bool flag);

// Called each time the daemon session's seeding state is cleared, in the
// order registered, on the thread that cleared it, after the state changed
// and without the session lock held. Observers are never removed.
using SeedingEndedObserver = void (*)();
void addSeedingEndedObserver(SeedingEndedObserver observer);

// The key equality of databases handed out for a key: a system-session key
// takes only a system-session database, a user key only a database of the
// same user without the system session.
bool databaseKeyMatches(QBSessionKey wanted, QBSessionKey ofDatabase) noexcept;

}  // namespace Quaybell::Database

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
