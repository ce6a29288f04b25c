// The session table: which database a key is handed, replacement rules,
// pushed databases, the update check and change observers.
#include "DatabaseTestSupport.h"
#include "Platform/TestSupport.h"
#include "Support/WaitUntil.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/database/QBDBHeader.h"
#include "base/NotifyToken.h"
#include "database/QBContext.h"
#include "database/QBDatabaseContext.h"
#include "database/QBSession.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace Quaybell::Database;
using namespace std::chrono_literals;

// Maps a null error to 0, which lets the tables below use 0 for success.
int64_t codeOf(const kr::Ref<const RZError>& error) { return error ? error->code() : 0; }

// One row of the table: a database made for ofDatabase is put into the session of asked, then
// requested with that same key.
struct KeyCase {
  QBSessionKey asked;
  QBSessionKey ofDatabase;
  int64_t expected;  // 0: handed out
};

TEST(Session, ADatabaseIsHandedOutOnlyForItsOwnKind) {
  const KeyCase cases[] = {
      {{0, true}, {0, true}, 0},       {{0, true}, {7, true}, 0},  // any system-session database
      {{7101, false}, {7101, false}, 0},                           // the same user
      {{7102, false}, {7102, true}, -10817},                       // never a system-session one to a user
      {{0, true}, {0, false}, -10817},                             // nor a user's to the system session
  };
  for (const KeyCase& c : cases) {
    kr::Ref<_QBDatabase> db = dbtest::makeDatabase(c.ofDatabase);
    {
      // The guard ends with this block, so the session lock is free again when copyLocalDatabase
      // runs below.
      SessionGuard guard(sessionLock());
      _QBGetSession(c.asked)->setDatabase(db.get());
    }
    kr::Ref<const RZError> error;
    kr::Ref<_QBDatabase> got = copyLocalDatabase(c.asked, &error);
    EXPECT_EQ(codeOf(error), c.expected) << c.asked.uid << "/" << c.asked.systemSession;
    // A refusal has to hand out null as well as set the error; on success it must be the very
    // object stored, not an equal one.
    EXPECT_EQ(got.get(), c.expected == 0 ? db.get() : nullptr);
    // Three of the rows ask with {0, true}, so the session is emptied before the next row uses it.
    _QBReleaseLocalDatabaseEvenIfForced(c.asked);
  }
  kr::Ref<const RZError> error;
  // No database was set for user 7103. An empty session answers -10813, which differs from the
  // -10817 for a database of the wrong kind.
  EXPECT_FALSE(copyLocalDatabase({7103, false}, &error));
  EXPECT_EQ(codeOf(error), -10813);
}

TEST(Session, OnlyANewerDatabaseOfTheSameLineageReplacesTheLocalOne) {
  const QBSessionKey key{7110, false};
  kr::Ref<_QBDatabase> current = dbtest::makeDatabase(key);
  _QBDatabaseSetSequenceNumber(current.get(), 5);
  // The same lineage: a copy of the store with its header.
  kr::Ref<const RZError> error;
  // Builds a second database object over the store of current, then gives it the wanted sequence
  // number. The lambda holds error and current by reference.
  auto sameLineage = [&](uint64_t sequence) {
    kr::Ref<_QBDatabase> db = kr::adopt(_QBDatabaseCreate(nullptr, key, current->store(), &error));
    _QBDatabaseSetSequenceNumber(db.get(), sequence);
    return db;
  };
  kr::Ref<_QBDatabase> equal = sameLineage(5), newer = sameLineage(6), other = dbtest::makeDatabase(key);
  // 100 is well above the 5 of current, so the refusal below can come from the lineage alone and
  // not from the number.
  _QBDatabaseSetSequenceNumber(other.get(), 100);

  // With no current database there is nothing to compare with, so even a good candidate is turned
  // down and the session stays empty.
  EXPECT_FALSE(_QBSetLocalDatabaseIfNewer(newer.get())) << "no current database";
  EXPECT_FALSE(copyLocalDatabase(key, &error));
  _QBSetLocalDatabase(current.get());
  // An equal sequence number, 5 against 5, does not count as newer.
  EXPECT_FALSE(_QBSetLocalDatabaseIfNewer(equal.get()));
  EXPECT_FALSE(_QBSetLocalDatabaseIfNewer(other.get())) << "another lineage";
  EXPECT_EQ(copyLocalDatabase(key, &error).get(), current.get());
  EXPECT_TRUE(_QBSetLocalDatabaseIfNewer(newer.get()));
  EXPECT_EQ(copyLocalDatabase(key, &error).get(), newer.get());
  _QBReleaseLocalDatabaseEvenIfForced(key);
}

TEST(Session, ReplacingTheDatabaseTellsEveryPendingSaveObserverOnce) {
  const QBSessionKey key{7120, false};
  int calls = 0;
  bool allUnreported = true;
  {
    // The session's observer list is changed directly here, so the lock is held for the whole
    // block and released before _QBSetLocalDatabase is called.
    SessionGuard guard(sessionLock());
    QBSession* session = _QBGetSession(key);
    for (int i = 0; i < 3; ++i)
      session->saveObservers.push_back([&](bool completed, _QBDatabase* db, const RZError* error) {
        ++calls;
        // The observers are told false with neither a database nor an error: the save they waited
        // for did not complete, but it did not fail either.
        allUnreported = allUnreported && !completed && !db && !error;
      });
  }
  _QBSetLocalDatabase(dbtest::makeDatabase(key).get());
  // The first replacement calls the three observers and empties the list, so this second one finds
  // nobody to call and the count stays at 3.
  _QBSetLocalDatabase(dbtest::makeDatabase(key).get());
  EXPECT_EQ(calls, 3);
  EXPECT_TRUE(allUnreported);
  SessionGuard guard(sessionLock());
  EXPECT_TRUE(_QBGetSession(key)->saveObservers.empty());
  _QBGetSession(key)->setDatabase(nullptr);
}

TEST(Session, APushedDatabaseStaysUntilItsObservedChangeIsReleased) {
  const QBSessionKey key{7130, false};
  QBContext context{dbtest::makeDatabase(key)};
  // Observing the change marks the database as forced and also makes it the local one: the copy
  // below finds it although this test never calls _QBSetLocalDatabase.
  _QBContextObserveChange(&context);
  EXPECT_TRUE(context.db->isForcedForRemoteUpdates());
  EXPECT_FALSE(_QBDatabaseNeedsUpdate(context.db.get())) << "a pushed database is never out of date";
  // The plain release leaves a forced database in place. Releasing the observed change further
  // down is what lets it go.
  _QBReleaseLocalDatabase(key);
  kr::Ref<const RZError> error;
  EXPECT_EQ(copyLocalDatabase(key, &error).get(), context.db.get());
  _QBContextReleaseObservedChange(&context);
  EXPECT_FALSE(copyLocalDatabase(key, &error));
}

// The notifications of these tests are named after users of their own.
TEST(Session, TheUpdateCheckSeesPostsOfTheSessionsNotification) {
  _QBDefaults* defaults = _QBDefaults::sharedInstance();
  const QBSessionKey key{7140, false};
  _QBDatabaseNotificationCheck(key);  // registers the check and takes its first answer
  // Without a post since the call before, the check answers false.
  EXPECT_FALSE(_QBDatabaseNotificationCheck(key));
  kr::Ref<KRStringRef> name = defaults->databaseUpdateNotificationNameForSessionKey(key);
  Quaybell::notifyd::NotifyToken::Post(name.get());
  // One post gives one true answer. The check consumes it, so the next call is false again.
  EXPECT_TRUE(_QBDatabaseNotificationCheck(key));
  EXPECT_FALSE(_QBDatabaseNotificationCheck(key));

  // A database once found out of date stays so.
  kr::Ref<_QBDatabase> db = dbtest::makeDatabase(key);
  // The earlier post was already consumed by the checks above, so the new database starts out
  // current.
  EXPECT_FALSE(_QBDatabaseNeedsUpdate(db.get()));
  Quaybell::notifyd::NotifyToken::Post(name.get());
  EXPECT_TRUE(_QBDatabaseNeedsUpdate(db.get()));
  EXPECT_TRUE(_QBDatabaseNeedsUpdate(db.get()));

  // A process without a daemon never replaces its database on a post.
  defaults->setHasServer(false);
  Quaybell::notifyd::NotifyToken::Post(name.get());
  EXPECT_FALSE(_QBDatabaseNotificationCheck(key));
  defaults->setHasServer(true);
}

// Each observer hears every end of seeding (never its beginning), in the
// order registered, once the state is cleared and without the session lock
// held: another thread can take it meanwhile.
std::vector<std::string> gSeedingEndedCalls;
void recordSeedingEnded(const char* name) {
  const bool seeding = _QBDatabaseGetSessionStatus() & kQBSessionStatusSeeding;
  bool lockFree = false;
  // The attempt is made from another thread because try_lock on the calling thread would prove
  // nothing: if that thread already held the lock, the result would be undefined or, for a
  // recursive lock, a success.
  std::thread([&] {
    if (sessionLock().try_lock()) {
      lockFree = true;
      sessionLock().unlock();
    }
  }).join();
  // A good call records the bare name. A call made too early would read "first seeding", and one
  // made under the lock "first locked", so the comparison in the test shows what went wrong.
  gSeedingEndedCalls.push_back(std::string(name) + (seeding ? " seeding" : "") + (lockFree ? "" : " locked"));
}

TEST(Session, EndingSeedingTellsEverySeedingEndedObserverInOrder) {
  const bool wasServer = __QBDefaultsGetSharedInstance()->isServer();
  __QBDefaultsGetSharedInstance()->setServer(true);
  // Observers are never removed: they are added once per process, and the
  // calls heard are this run's.
  static const bool added = [] {
    addSeedingEndedObserver([] { recordSeedingEnded("first"); });
    addSeedingEndedObserver([] { recordSeedingEnded("second"); });
    return true;
  }();
  (void)added;
  gSeedingEndedCalls.clear();
  _QBDatabaseSessionSetSeedingInProgress(true);
  EXPECT_TRUE(gSeedingEndedCalls.empty());
  _QBDatabaseSessionSetSeedingInProgress(false);
  _QBDatabaseSessionSetSeedingInProgress(false);
  const std::vector<std::string> expected = {"first", "second", "first", "second"};
  EXPECT_EQ(gSeedingEndedCalls, expected);
  __QBDefaultsGetSharedInstance()->setServer(wasServer);
}

TEST(Session, MayMapFlagAnswersItsPreviousValue) {
  const bool start = _QBCurrentProcessMayMapDatabase();
  // The setter returns the old value, so the initial state need not be known: it is compared with
  // start here and written back at the end.
  EXPECT_EQ(_QBSetCurrentProcessMayMapDatabase(false), start);
  EXPECT_FALSE(_QBCurrentProcessMayMapDatabase());
  EXPECT_FALSE(_QBSetCurrentProcessMayMapDatabase(true));
  _QBSetCurrentProcessMayMapDatabase(start);
}

TEST(ChangeObserver, ABurstOfUpdatesCallsTheBlockOnceWithAContext) {
  const QBSessionKey key{7150, false};
  kr::Ref<_QBDServiceDomain> domain = _QBDServiceDomain::initWithUID(key.uid);
  _QBDatabaseNotificationCheck(key);
  kr::Ref<_QBDatabase> db = dbtest::makeDatabase(key);
  db->setForcedForVettriging(true);  // stays the local database through the posts
  _QBSetLocalDatabase(db.get());
  QBContext context{db};
  std::atomic<int> calls{0};
  std::atomic<bool> sameDatabase{false};
  _QBChangeObserver* observer = _QBContextAddChangeObserver(&context, domain.get(), [&](QBContext* c) {
    sameDatabase = c && c->db.get() == db.get();
    ++calls;
  });
  ASSERT_TRUE(observer);
  kr::Ref<KRStringRef> name = _QBDefaults::sharedInstance()->databaseUpdateNotificationNameForSessionKey(key);
  changeNotificationQueue().barrierSync([] {});  // the observer is in the list
  for (int i = 0; i < 3; ++i) Quaybell::notifyd::NotifyToken::Post(name.get());
  EXPECT_TRUE(qbtest::waitUntil([&] { return calls != 0; }));
  // The burst is delivered once, 0.25 s after its first notice: this pause
  // spans that coalescing window, the behaviour under test, and waits for
  // no event.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(calls.load(), 1);
  EXPECT_TRUE(sameDatabase);

  _QBContextRemoveChangeObserver(observer);
  changeNotificationQueue().barrierSync([] {});
  // A second observer, added after the removal, hears the same notice at the
  // same delay: once it has, the removed one would have heard it too.
  std::atomic<int> witnessed{0};
  _QBChangeObserver* witness =
      _QBContextAddChangeObserver(&context, domain.get(), [&](QBContext*) { ++witnessed; });
  ASSERT_TRUE(witness);
  changeNotificationQueue().barrierSync([] {});
  Quaybell::notifyd::NotifyToken::Post(name.get());
  EXPECT_TRUE(qbtest::waitUntil([&] { return witnessed != 0; }));
  changeNotificationQueue().barrierSync([] {});
  EXPECT_EQ(calls.load(), 1) << "a removed observer hears nothing";
  _QBContextRemoveChangeObserver(witness);
  changeNotificationQueue().barrierSync([] {});
  _QBReleaseLocalDatabaseEvenIfForced(key);
}

}  // namespace
