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
//   seeding ran) register with the library's bodies: the session calls
//   neither of them itself.
#pragma once

#include "Dispatch/Locks.h"
#include "Quaybell/database/QBSchema.h"
#include "Quaybell/database/QBSession.h"
#include "base/NotifyToken.h"

#include <functional>
#include <memory>
#include <vector>

// Session state bits.
enum : uint8_t {
  kQBSessionSeeding = 0x1,
  kQBSessionManualRebuild = 0x2,
  kQBSessionDatabaseFromDaemon = 0x4,
};

namespace Quaybell::Database {

// What a client's replaced local database leaves for the next store it maps:
// the caches that may outlive their store (the index of bundle units), with
// the identity of the store they were taken from. A later store of the same
// run of the database gets them (giveTo); any other store builds its own.
class CarriedCaches {
 public:
  // Takes db's carriable caches out of it (db's own are left empty, to be
  // built again should a reader of db still need them). Nothing when db's
  // serving daemon is not known. Drops what was held before.
  void takeFrom(const _QBDatabase* db);
  // Whether db's store succeeds the one the caches were taken from: served
  // by the same daemon process, of the same lineage (the header's cache
  // GUID) and table, with a later sequence number.
  bool succeeds(const _QBDatabase* db) const;
  // Installs the caches in db when it succeeds, before db is shared; drops
  // them either way.
  void giveTo(_QBDatabase* db);
  bool holdsAny() const noexcept { return bundleNodeIndex_ != nullptr; }

 private:
  uint64_t servingDaemon_ = 0;
  uint8_t guid_[16] = {};
  uint64_t sequence_ = 0;
  VXStoreTableID bundleTable_ = 0;
  std::unique_ptr<_QBSchemaCacheExtension> bundleNodeIndex_;
};

}  // namespace Quaybell::Database

struct QBSession {
  uint8_t pendingFlags = 0;
  int32_t saveCoalescing = 0;
  Quaybell::notifyd::NotifyToken updateDispatchToken;
  Quaybell::notifyd::NotifyToken updateCheckToken;
  uint8_t state = 0;
  kr::Ref<_QBDatabase> db;
  std::vector<QBSaveObserver> saveObservers;
  // Left by the last local database replaced or released in a client.
  Quaybell::Database::CarriedCaches carried;

  // Stores db, then calls every save observer with (NO, none, none) and
  // empties the list. A database replaced or released leaves its carriable
  // caches in `carried`, and a new one takes them when it succeeds it.
  void setDatabase(_QBDatabase* db);
};

namespace Quaybell::Database {

// The process-wide recursive session lock.
dispatch::RecursiveLock& sessionLock() noexcept;
using SessionGuard = dispatch::RecursiveLock::Guard;

// The local database of key (a new reference), or null with -10813 (none)
// or -10817 (its own key does not match).
kr::Ref<_QBDatabase> copyLocalDatabase(QBSessionKey key, kr::Ref<const RZError>* outError);

// The forms for a caller that holds the session lock: the session of key,
// and whether db (of that session) needs an update.
QBSession* sessionLocked(QBSessionKey key);
bool databaseNeedsUpdateLocked(_QBDatabase* db, QBSession* session);

// Sets or clears the daemon session's manual-rebuild state.
void setManualRebuildInProgress(bool flag);

// The daemon session's seeding and manual-rebuild bits of the status word
// (kQBSessionStatusSeeding, kQBSessionStatusManualRebuild), read under the
// session lock alone: unlike _QBDatabaseGetSessionStatus it reads nothing of
// the database, so it answers at once while a seeding writes.
uint32_t sessionSeedingStatus();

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
