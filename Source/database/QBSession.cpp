// The session table, the local database and its replacement rules, the
// update-notification check, the daemon's session status and the may-map
// flag.
#include "QBSession.h"
#include "database/QBQueryContext.h"

#include "QBContextErrors.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/base/QBUtils.h"
#include "database/QBDBExecutionContext.h"
#include "database/QBDBHeader.h"
#include "database/QBDatabase.h"
#include "database/QBDatabaseStore.h"
#include "base/QBImmortal.h"

#include <atomic>
#include <cstring>
#include <unordered_map>
#include "database/QBBodies.h"

using namespace Quaybell;
using namespace Quaybell::Database;

namespace {

// The session lock: guards gSessions and every session's fields; held across the
// fetch of the daemon's store and while save observers run (see QBSession.h).
dispatch::RecursiveLock gSessionLock;
// Under gSessionLock; made once, never freed (sessions live as long as the
// process).
constinit Immortal<std::unordered_map<uint64_t, QBSession*>> gSessions;

// Starts true; _QBSetCurrentProcessMayMapDatabase changes it without the session lock.
std::atomic<bool> gMayMapDatabase{true};

dispatch::UnfairLock gSeedingEndedLock;  // guards gSeedingEnded; nothing nests inside
constinit Immortal<std::vector<SeedingEndedObserver>> gSeedingEnded QB_GUARDED_BY(gSeedingEndedLock);

kr::Ref<KRStringRef> keyDescription(QBSessionKey key) {
  return kr::Ref<KRStringRef>::adopt(_QBSessionKeyCopyDescription(key));
}

}  // namespace

// Installs or, with null, drops the session's database. The session lock is recursive, so callers
// in this file already hold it. Setting the same database again skips the cache handover but still
// bumps the change counter and runs the waiting observers.
void QBSession::setDatabase(_QBDatabase* newDatabase) {
  SessionGuard guard(gSessionLock);
  if (db.get() != newDatabase) {
    // Must come before db is assigned, since that may free the old database. When the session is
    // emptied, the carried index waits in the session for the next database.
    if (db && db->servingDaemon()) carried.takeFrom(db.get());
    if (newDatabase) carried.giveTo(newDatabase);
  }
  db = kr::Ref<_QBDatabase>(newDatabase);
  // The threads' kept databases (QBQueryContext) are checked against it.
  Quaybell::Database::noteLocalDatabaseChanged();
  std::vector<QBSaveObserver> observers;
  // Taking the list out first means each observer is told once, and one that registers another
  // observer while running does not change the vector being walked.
  observers.swap(saveObservers);
  for (QBSaveObserver& observer : observers)
    if (observer) observer(false, nullptr, nullptr);
}

namespace Quaybell::Database {

// Drops whatever was carried before, even when this database has nothing to offer. The remaining
// fields identify the database the index came from, for succeeds() to compare.
void CarriedCaches::takeFrom(const _QBDatabase* db) {
  bundleNodeIndex_.reset();
  if (!db || !db->servingDaemon() || !db->schema()->_cache) return;
  _QBSchemaCacheExtension* index = db->schema()->_cache->bundleNodeIndex.load(std::memory_order_acquire);
  if (!index) return;
  servingDaemon_ = db->servingDaemon();
  _QBDatabaseGetCacheGUIDBytes(db, guid_);
  sequence_ = _QBDatabaseGetSequenceNumber(db);
  bundleTable_ = db->schema()->bundleTable;
  // Keeps a successor object made for this sequence number, not the index itself, which stays
  // owned by the old database's cache.
  bundleNodeIndex_.reset(index->makeSuccessor(sequence_));
}

bool CarriedCaches::succeeds(const _QBDatabase* db) const {
  // Only within one run of the daemon are sequence numbers a history: a
  // daemon started again may have lost changes that an earlier store held,
  // and number later changes as those were numbered.
  if (!db || !servingDaemon_ || db->servingDaemon() != servingDaemon_) return false;
  if (db->schema()->bundleTable != bundleTable_) return false;
  uint8_t guid[16];
  _QBDatabaseGetCacheGUIDBytes(db, guid);
  // The number must be strictly greater: an index taken at 41 goes to a database at 42, but not to
  // another at 41.
  return std::memcmp(guid, guid_, sizeof guid) == 0 && _QBDatabaseGetSequenceNumber(db) > sequence_;
}

void CarriedCaches::giveTo(_QBDatabase* db) {
  // Moved out first, so the index is offered to one database only. If any test below refuses it,
  // it is destroyed on return.
  std::unique_ptr<_QBSchemaCacheExtension> index = std::move(bundleNodeIndex_);
  if (!index || !db || !db->schema()->_cache || !succeeds(db)) return;
  _QBSchemaCacheExtension* expected = nullptr;
  // Fills the slot only while it is empty. An index that the new database already made stays, and
  // the carried one is freed.
  if (db->schema()->_cache->bundleNodeIndex.compare_exchange_strong(expected, index.get(), std::memory_order_acq_rel,
                                                                     std::memory_order_acquire))
    (void)index.release();  // the schema cache owns it now
}

dispatch::RecursiveLock& sessionLock() noexcept { return gSessionLock; }

// The caller must hold the session lock. The entry is created on first use, so the result is never
// null.
QBSession* sessionLocked(QBSessionKey key) {
  // System-session keys are equal whatever their user: one entry for all.
  const uint64_t word = key.systemSession ? sessionKeyWord(kSystemSessionKey) : sessionKeyWord(key);
  // A key seen for the first time gets a null entry here; the reference lets the next line store
  // the new session straight into the table.
  QBSession*& session = (*gSessions)[word];
  if (!session) session = new QBSession();
  return session;
}

namespace {

// The update check of a session whose lock the caller holds.
bool notificationCheckLocked(QBSession* session, QBSessionKey key) {
  // True means that an update was posted or that this cannot be ruled out.
  _QBDefaults* defaults = __QBDefaultsGetSharedInstance();
  // Registered on first use and tried again on later calls for as long as no valid token was
  // obtained.
  if (!session->updateCheckToken.isValid())
    session->updateCheckToken =
        notifyd::NotifyToken::RegisterCheck(defaults->databaseUpdateNotificationNameForSessionKey(key).get());
  // A process that builds its own database never replaces it on a post.
  if (!defaults->hasServer() && !defaults->isServer()) return false;
  // Without a token a post would go unnoticed, so the answer is that an update is needed.
  if (!session->updateCheckToken.isValid()) return true;
  std::optional<bool> posted = session->updateCheckToken.checkValue();
  return !posted || *posted;
}

}  // namespace

// A forced database is never reported as outdated, whatever the daemon posts.
bool databaseNeedsUpdateLocked(_QBDatabase* db, QBSession* session) {
  if (db->isForcedForVettriging() || db->isForcedForRemoteUpdates()) return false;
  // The result is recorded in the database, so once it is marked, later calls answer true without
  // asking the notification again.
  if (!db->needsUpdate() && notificationCheckLocked(session, db->sessionKey())) db->setNeedsUpdate();
  return db->needsUpdate();
}

// The user only counts outside the system session: a wanted uid 501 matches a database of uid 501,
// but not the system session's.
bool databaseKeyMatches(QBSessionKey wanted, QBSessionKey ofDatabase) noexcept {
  if (wanted.systemSession) return ofDatabase.systemSession;
  return !ofDatabase.systemSession && ofDatabase.uid == wanted.uid;
}

kr::Ref<_QBDatabase> copyLocalDatabase(QBSessionKey key, kr::Ref<const RZError>* outError) {
  return kr::Ref<_QBDatabase>::adopt(_QBCopyLocalDatabase(key, outError));
}

// Null is ignored. Duplicates are kept, so an observer added twice is called twice.
void addSeedingEndedObserver(SeedingEndedObserver observer) {
  if (!observer) return;
  dispatch::UnfairLock::Guard guard(gSeedingEndedLock);
  gSeedingEnded->push_back(observer);
}

void setManualRebuildInProgress(bool flag) {
  SessionGuard guard(gSessionLock);
  QBSession* session = _QBGetSession(_QBServer_SelfSessionKey());
  session->state = flag ? (session->state | kQBSessionManualRebuild) : (session->state & ~kQBSessionManualRebuild);
}

}  // namespace Quaybell::Database

// The pointer may be kept after the lock is released because sessions are not freed, but the
// session's fields may only be touched under the lock.
QBSession* _QBGetSession(QBSessionKey key) {
  SessionGuard guard(gSessionLock);
  return sessionLocked(key);
}

// The caller receives a reference of its own and must release it. Null comes with an error when
// the session is empty or holds a database of another session.
_QBDatabase* _QBCopyLocalDatabase(QBSessionKey key, kr::Ref<const RZError>* outError) {
  SessionGuard guard(gSessionLock);
  QBSession* session = _QBGetSession(key);
  _QBDatabase* db = session->db.get();
  if (!db) {
    if (outError) *outError = makeError(RZOSStatusErrorDomain, kQBDataUnavailableErr, "_QBCopyLocalDatabase");
    return nullptr;
  }
  if (!databaseKeyMatches(key, db->sessionKey())) {
    QB_LOG_FAULT(*_QBDatabaseGetLog(), "session key of database %{public}@ was expected to be %@, but was %@!",
                 session->db, keyDescription(key), keyDescription(db->sessionKey()));
    if (outError) *outError = makeError(RZOSStatusErrorDomain, kQBDataErr, "_QBCopyLocalDatabase");
    return nullptr;
  }
  // Takes an extra reference and gives it up to the caller; the session keeps its own.
  return kr::Ref<_QBDatabase>(db).leak();
}

void _QBSetLocalDatabase(_QBDatabase* db) {
  if (!db) return;
  SessionGuard guard(gSessionLock);
  _QBGetSession(db->sessionKey())->setDatabase(db);
}

// Replaces a database only with a later state of the same one. An empty session is not filled
// here; that takes _QBSetLocalDatabase.
Boolean _QBSetLocalDatabaseIfNewer(_QBDatabase* db) {
  if (!db) return false;
  const Log::Handle& log = *_QBDatabaseGetLog();
  SessionGuard guard(gSessionLock);
  QBSession* session = _QBGetSession(db->sessionKey());
  _QBDatabase* current = session->db.get();
  uint8_t newGUID[16] = {};
  uint8_t currentGUID[16] = {};
  _QBDatabaseGetCacheGUIDBytes(db, newGUID);
  if (current) _QBDatabaseGetCacheGUIDBytes(current, currentGUID);
  // A missing current database also leaves here, so the sequence comparison below can rely on
  // having one.
  if (!current || std::memcmp(newGUID, currentGUID, 16) != 0) {
    kr::Ref<KRUUIDRef> newText = kr::Ref<KRUUIDRef>::adopt(_QBDatabaseCopyCacheGUID(db));
    kr::Ref<KRUUIDRef> currentText;
    if (current) currentText = kr::Ref<KRUUIDRef>::adopt(_QBDatabaseCopyCacheGUID(current));
    if (current)
      QB_LOG_DEBUG(log, "Database with GUID %@ does not match existing database GUID %@", newText, currentText);
    else
      QB_LOG_DEBUG(log, "Database with GUID %@ does not match existing database GUID %@", newText, "(no db)");
    return false;
  }
  const unsigned long long newSequence = _QBDatabaseGetSequenceNumber(db);
  const unsigned long long currentSequence = _QBDatabaseGetSequenceNumber(current);
  // Equal numbers count as not newer: with 7 installed, 7 is refused and 8 is taken.
  if (newSequence <= currentSequence) {
    QB_LOG_DEBUG(log,
                 "Database with sequence number %llu is NOT newer than database with sequence number %llu, so NOT "
                 "using it",
                 newSequence, currentSequence);
    return false;
  }
  QB_LOG_DEBUG(log, "Database with sequence number %llu is newer than database with sequence number %llu, so using it",
               newSequence, currentSequence);
  session->setDatabase(db);
  return true;
}

void _QBReleaseLocalDatabase(QBSessionKey key) {
  SessionGuard guard(gSessionLock);
  QBSession* session = _QBGetSession(key);
  // A database forced for remote updates stays; only _QBReleaseLocalDatabaseEvenIfForced drops it.
  if (session->db && session->db->isForcedForRemoteUpdates()) {
    QB_LOG_DEFAULT(*_QBDatabaseGetLog(),
                   "Ignoring call to %{public}s because the database was pushed by another process.",
                   "void _QBReleaseLocalDatabase(QBSessionKey)");
    return;
  }
  session->setDatabase(nullptr);
}

void _QBReleaseLocalDatabaseEvenIfForced(QBSessionKey key) {
  SessionGuard guard(gSessionLock);
  _QBGetSession(key)->setDatabase(nullptr);
}

Boolean _QBDatabaseNeedsUpdate(_QBDatabase* db) {
  if (!db) return false;
  if (db->isForcedForVettriging() || db->isForcedForRemoteUpdates()) return false;
  // Answers from the database's own mark before taking the session lock, so a database already
  // known to be outdated does not wait for it.
  if (db->needsUpdate()) return true;
  SessionGuard guard(gSessionLock);
  return databaseNeedsUpdateLocked(db, sessionLocked(db->sessionKey()));
}

// Asks about the session whether or not it has a database, and marks none as outdated.
Boolean _QBDatabaseNotificationCheck(QBSessionKey key) {
  SessionGuard guard(gSessionLock);
  return notificationCheckLocked(sessionLocked(key), key);
}

QBSessionKey _QBServer_SelfSessionKey(void) {
  _QBAssertRunningInServer("_QBServer_SelfSessionKey");
  return selfSessionKey();
}

_QBDatabase* _QBServer_CopyLocalDatabase(kr::Ref<const RZError>* outError) {
  // Inside a call of the execution context the thread's own database, which
  // stays the same for the whole call.
  if (QBDBExecutionContext* context = QBDBExecutionContext::sharedServerInstance();
      context && context->isActiveForThisThread()) {
    _QBDatabase* db = context->getPerThreadDatabaseWithError(outError);
    // The extra reference gives this path the same ownership as _QBCopyLocalDatabase: the caller
    // releases the result in both cases.
    return db ? kr::Ref<_QBDatabase>(db).leak() : nullptr;
  }
  return _QBCopyLocalDatabase(_QBServer_SelfSessionKey(), outError);
}

void _QBDatabaseSessionSetSeedingInProgress(Boolean flag) {
  {
    SessionGuard guard(gSessionLock);
    QBSession* session = _QBGetSession(_QBServer_SelfSessionKey());
    // Only the seeding bit changes, so a manual rebuild noted in the same word is kept. It is
    // cleared before the observers run, and they therefore see a session that no longer seeds.
    session->state = flag ? (session->state | kQBSessionSeeding) : (session->state & ~kQBSessionSeeding);
  }
  if (flag) return;
  // Outside the session lock: the observers read the database and the session.
  std::vector<SeedingEndedObserver> observers;
  {
    dispatch::UnfairLock::Guard guard(gSeedingEndedLock);
    // Observers are called on a copy, with the list's lock released, so one may add another
    // observer; that one is first called at the next end of seeding.
    observers = *gSeedingEnded;
  }
  for (SeedingEndedObserver observer : observers) observer();
}

namespace Quaybell::Database {

// Leaves out the database bits that _QBDatabaseGetSessionStatus adds, so it does not look at the
// session's database.
uint32_t sessionSeedingStatus() {
  SessionGuard guard(gSessionLock);
  const QBSession* session = _QBGetSession(_QBServer_SelfSessionKey());
  uint32_t status = 0;
  if (session->state & kQBSessionSeeding) status |= kQBSessionStatusSeeding;
  if (session->state & kQBSessionManualRebuild) status |= kQBSessionStatusManualRebuild;
  return status;
}

}  // namespace Quaybell::Database

uint32_t _QBDatabaseGetSessionStatus(void) {
  SessionGuard guard(gSessionLock);
  QBSession* session = _QBGetSession(_QBServer_SelfSessionKey());
  uint32_t status = 0;
  if (session->state & kQBSessionSeeding) status |= kQBSessionStatusSeeding;
  if (session->state & kQBSessionManualRebuild) status |= kQBSessionStatusManualRebuild;
  // A session has either no database or one that may be seeded, so these two bits never appear
  // together. Seeding without a database yet gives the seeding and no-database bits.
  if (!session->db)
    status |= kQBSessionStatusNoDatabase;
  else if (session->db->isSeeded())
    status |= kQBSessionStatusSeeded;
  return status;
}

Boolean _QBCurrentProcessMayMapDatabase(void) { return gMayMapDatabase.load(std::memory_order_acquire); }

Boolean _QBSetCurrentProcessMayMapDatabase(Boolean flag) {
  // Returns the previous setting, so a caller can restore it later. Any flag other than 0 is
  // stored as true.
  return gMayMapDatabase.exchange(flag != 0, std::memory_order_acq_rel);
}

namespace {

// The daemon's execution context takes each thread's database from the
// session table and installs new daemon databases there.
void installLocalDatabaseSource() {
  // The self session key is worked out on each call, not at installation. The first function hands
  // over an owned reference or fills the error; the second installs through setDatabase, with its
  // cache handover and observers.
  setLocalDatabaseSource(LocalDatabaseSource{
      [](kr::Ref<const RZError>* error) { return copyLocalDatabase(_QBServer_SelfSessionKey(), error); },
      [](_QBDatabase* db) { _QBSetLocalDatabase(db); }});
}

}  // namespace

void Quaybell::Installation::installSession() {
  ::installLocalDatabaseSource();
}
