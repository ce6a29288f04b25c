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

std::atomic<bool> gMayMapDatabase{true};

dispatch::UnfairLock gSeedingEndedLock;  // guards gSeedingEnded; nothing nests inside
constinit Immortal<std::vector<SeedingEndedObserver>> gSeedingEnded QB_GUARDED_BY(gSeedingEndedLock);

// The publication of the sessions' status words (QBSession::published*):
// for each session the database its word describes and its latest word.
// A reader under the read lock never sees a write half done, so what a
// write changes (the header's seeded stamp, or the session's database) is
// published when the write ends; the seeding bits (the session's state,
// which the read service answered without waiting for a write while a
// seeding runs, and which a seeding's end clears inside its write) at
// once. Taken inside the session lock and inside a write; nothing nests
// inside it.
struct PublishedSession {
  QBSession* session;
  const _QBDatabase* db;
  uint32_t latest;
};
dispatch::UnfairLock gPublishLock;
constinit Immortal<std::vector<PublishedSession>> gPublished QB_GUARDED_BY(gPublishLock);
int gWrites QB_GUARDED_BY(gPublishLock) = 0;  // writes under way (the database's write access)

// The status word: bit 0x80 seeding, 0x400 manual rebuild, 0x200 no
// database, else 0x100 when the database is seeded.
uint32_t composeStatus(uint8_t state, bool hasDatabase, bool seeded) {
  uint32_t status = 0;
  if (state & kQBSessionSeeding) status |= kQBSessionStatusSeeding;
  if (state & kQBSessionManualRebuild) status |= kQBSessionStatusManualRebuild;
  if (!hasDatabase)
    status |= kQBSessionStatusNoDatabase;
  else if (seeded)
    status |= kQBSessionStatusSeeded;
  return status;
}

// With gPublishLock held: the entry's latest word is the published one,
// unless a write is under way.
void storeLatestLocked(PublishedSession& entry) {
  if (gWrites == 0) entry.session->publishedStatus.store(entry.latest, std::memory_order_release);
}

// With gPublishLock held: the seeding bits of the published word change at
// once, write or not (a seeding's end is posted from inside its write).
void storeSeedingLocked(PublishedSession& entry, uint32_t seeding) {
  constexpr uint32_t kSeedingBits = kQBSessionStatusSeeding | kQBSessionStatusManualRebuild;
  entry.session->publishedSeeding.store(seeding, std::memory_order_release);
  const uint32_t word = entry.session->publishedStatus.load(std::memory_order_relaxed);
  entry.session->publishedStatus.store((word & ~kSeedingBits) | seeding, std::memory_order_release);
}

// With gSessionLock held, after the session's state or database changed.
void publishLocked(QBSession* session) {
  const uint32_t seeding = composeStatus(session->state, true, false) &
                           (kQBSessionStatusSeeding | kQBSessionStatusManualRebuild);
  dispatch::UnfairLock::Guard guard(gPublishLock);
  PublishedSession* entry = nullptr;
  for (PublishedSession& published : *gPublished)
    if (published.session == session) entry = &published;
  if (!entry) entry = &gPublished->emplace_back(PublishedSession{session, nullptr, kQBSessionStatusNoDatabase});
  entry->db = session->db.get();
  const bool seeded = entry->db && DBHeader::headerSeeded(_QBDatabaseGetHeader(entry->db));
  entry->latest = composeStatus(session->state, entry->db != nullptr, seeded);
  storeLatestLocked(*entry);
  storeSeedingLocked(*entry, seeding);
}

kr::Ref<KRStringRef> keyDescription(QBSessionKey key) {
  return kr::Ref<KRStringRef>::adopt(_QBSessionKeyCopyDescription(key));
}

}  // namespace

void QBSession::setDatabase(_QBDatabase* newDatabase) {
  SessionGuard guard(gSessionLock);
  if (db.get() != newDatabase) {
    if (db && db->servingDaemon()) carried.takeFrom(db.get());
    if (newDatabase) carried.giveTo(newDatabase);
  }
  db = kr::Ref<_QBDatabase>(newDatabase);
  publishLocked(this);
  // The threads' kept databases (QBQueryContext) are checked against it.
  Quaybell::Database::noteLocalDatabaseChanged();
  std::vector<QBSaveObserver> observers;
  observers.swap(saveObservers);
  for (QBSaveObserver& observer : observers)
    if (observer) observer(false, nullptr, nullptr);
}

namespace Quaybell::Database {

void CarriedCaches::takeFrom(const _QBDatabase* db) {
  bundleNodeIndex_.reset();
  if (!db || !db->servingDaemon() || !db->schema()->_cache) return;
  _QBSchemaCacheExtension* index = db->schema()->_cache->bundleNodeIndex.load(std::memory_order_acquire);
  if (!index) return;
  servingDaemon_ = db->servingDaemon();
  _QBDatabaseGetCacheGUIDBytes(db, guid_);
  sequence_ = _QBDatabaseGetSequenceNumber(db);
  bundleTable_ = db->schema()->bundleTable;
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
  return std::memcmp(guid, guid_, sizeof guid) == 0 && _QBDatabaseGetSequenceNumber(db) > sequence_;
}

void CarriedCaches::giveTo(_QBDatabase* db) {
  std::unique_ptr<_QBSchemaCacheExtension> index = std::move(bundleNodeIndex_);
  if (!index || !db || !db->schema()->_cache || !succeeds(db)) return;
  _QBSchemaCacheExtension* expected = nullptr;
  if (db->schema()->_cache->bundleNodeIndex.compare_exchange_strong(expected, index.get(), std::memory_order_acq_rel,
                                                                     std::memory_order_acquire))
    (void)index.release();  // the schema cache owns it now
}

dispatch::RecursiveLock& sessionLock() noexcept { return gSessionLock; }

QBSession* sessionLocked(QBSessionKey key) {
  // System-session keys are equal whatever their user: one entry for all.
  const uint64_t word = key.systemSession ? sessionKeyWord(kSystemSessionKey) : sessionKeyWord(key);
  QBSession*& session = (*gSessions)[word];
  if (!session) session = new QBSession();
  return session;
}

namespace {

// The update check of a session whose lock the caller holds.
bool notificationCheckLocked(QBSession* session, QBSessionKey key) {
  _QBDefaults* defaults = __QBDefaultsGetSharedInstance();
  if (!session->updateCheckToken.isValid())
    session->updateCheckToken =
        notifyd::NotifyToken::RegisterCheck(defaults->databaseUpdateNotificationNameForSessionKey(key).get());
  // A process that builds its own database never replaces it on a post.
  if (!defaults->hasServer() && !defaults->isServer()) return false;
  if (!session->updateCheckToken.isValid()) return true;
  std::optional<bool> posted = session->updateCheckToken.checkValue();
  return !posted || *posted;
}

}  // namespace

bool databaseNeedsUpdateLocked(_QBDatabase* db, QBSession* session) {
  if (db->isForcedForVettriging() || db->isForcedForRemoteUpdates()) return false;
  if (!db->needsUpdate() && notificationCheckLocked(session, db->sessionKey())) db->setNeedsUpdate();
  return db->needsUpdate();
}

bool databaseKeyMatches(QBSessionKey wanted, QBSessionKey ofDatabase) noexcept {
  if (wanted.systemSession) return ofDatabase.systemSession;
  return !ofDatabase.systemSession && ofDatabase.uid == wanted.uid;
}

kr::Ref<_QBDatabase> copyLocalDatabase(QBSessionKey key, kr::Ref<const RZError>* outError) {
  return kr::Ref<_QBDatabase>::adopt(_QBCopyLocalDatabase(key, outError));
}

void addSeedingEndedObserver(SeedingEndedObserver observer) {
  if (!observer) return;
  dispatch::UnfairLock::Guard guard(gSeedingEndedLock);
  gSeedingEnded->push_back(observer);
}

void setManualRebuildInProgress(bool flag) {
  SessionGuard guard(gSessionLock);
  QBSession* session = _QBGetSession(_QBServer_SelfSessionKey());
  session->state = flag ? (session->state | kQBSessionManualRebuild) : (session->state & ~kQBSessionManualRebuild);
  publishLocked(session);
}

}  // namespace Quaybell::Database

QBSession* _QBGetSession(QBSessionKey key) {
  SessionGuard guard(gSessionLock);
  return sessionLocked(key);
}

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
  return kr::Ref<_QBDatabase>(db).leak();
}

void _QBSetLocalDatabase(_QBDatabase* db) {
  if (!db) return;
  SessionGuard guard(gSessionLock);
  _QBGetSession(db->sessionKey())->setDatabase(db);
}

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
  if (db->needsUpdate()) return true;
  SessionGuard guard(gSessionLock);
  return databaseNeedsUpdateLocked(db, sessionLocked(db->sessionKey()));
}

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
    return db ? kr::Ref<_QBDatabase>(db).leak() : nullptr;
  }
  return _QBCopyLocalDatabase(_QBServer_SelfSessionKey(), outError);
}

void _QBDatabaseSessionSetSeedingInProgress(Boolean flag) {
  {
    SessionGuard guard(gSessionLock);
    QBSession* session = _QBGetSession(_QBServer_SelfSessionKey());
    session->state = flag ? (session->state | kQBSessionSeeding) : (session->state & ~kQBSessionSeeding);
    publishLocked(session);
  }
  if (flag) return;
  // Outside the session lock: the observers read the database and the session.
  std::vector<SeedingEndedObserver> observers;
  {
    dispatch::UnfairLock::Guard guard(gSeedingEndedLock);
    observers = *gSeedingEnded;
  }
  for (SeedingEndedObserver observer : observers) observer();
}

namespace Quaybell::Database {

namespace {

// The daemon's own session, looked up once per thread for its key (which
// follows the effective user); sessions live as long as the process.
QBSession* selfSession() {
  thread_local QBSessionKey cachedKey{};
  thread_local QBSession* cached = nullptr;
  const QBSessionKey key = _QBServer_SelfSessionKey();
  if (!cached || key.uid != cachedKey.uid || key.systemSession != cachedKey.systemSession) {
    cached = _QBGetSession(key);
    cachedKey = key;
  }
  return cached;
}

}  // namespace

uint32_t publishedSeedingStatus() { return selfSession()->publishedSeeding.load(std::memory_order_acquire); }

uint32_t publishedSessionStatus() { return selfSession()->publishedStatus.load(std::memory_order_acquire); }

void databaseHeaderWritten(const _QBDatabase* db) {
  if (!db) return;
  dispatch::UnfairLock::Guard guard(gPublishLock);
  for (PublishedSession& published : *gPublished) {
    if (published.db != db) continue;
    const uint32_t seeded = DBHeader::headerSeeded(_QBDatabaseGetHeader(db)) ? uint32_t(kQBSessionStatusSeeded) : 0u;
    published.latest = (published.latest & ~uint32_t(kQBSessionStatusSeeded)) | seeded;
    storeLatestLocked(published);
  }
}

void writeAccessBegan() {
  dispatch::UnfairLock::Guard guard(gPublishLock);
  ++gWrites;
}

void writeAccessEnded() {
  dispatch::UnfairLock::Guard guard(gPublishLock);
  if (--gWrites > 0) return;
  for (PublishedSession& published : *gPublished) storeLatestLocked(published);
}

void republishSessionStatus() {
  SessionGuard guard(gSessionLock);
  for (auto& [word, session] : *gSessions)
    if (session) publishLocked(session);
}

}  // namespace Quaybell::Database

uint32_t _QBDatabaseGetSessionStatus(void) {
  SessionGuard guard(gSessionLock);
  QBSession* session = _QBGetSession(_QBServer_SelfSessionKey());
  return composeStatus(session->state, session->db, session->db && session->db->isSeeded());
}

Boolean _QBCurrentProcessMayMapDatabase(void) { return gMayMapDatabase.load(std::memory_order_acquire); }

Boolean _QBSetCurrentProcessMayMapDatabase(Boolean flag) {
  return gMayMapDatabase.exchange(flag != 0, std::memory_order_acq_rel);
}

namespace {

// The daemon's execution context takes each thread's database from the
// session table and installs new daemon databases there.
void installLocalDatabaseSource() {
  setLocalDatabaseSource(LocalDatabaseSource{
      [](kr::Ref<const RZError>* error) { return copyLocalDatabase(_QBServer_SelfSessionKey(), error); },
      [](_QBDatabase* db) { _QBSetLocalDatabase(db); }});
}

}  // namespace

void Quaybell::Installation::installSession() {
  ::installLocalDatabaseSource();
}
