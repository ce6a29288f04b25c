// The context of one query, with the thread's database kept between queries
// of a client (see QBQueryContext.h for when it is taken again).
#include "database/QBQueryContext.h"

#include <atomic>

#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/database/QBDatabase.h"
#include "base/NotifyToken.h"
#include "database/QBMapDBDomain.h"
#include "database/QBSession.h"

namespace Quaybell::Database {

namespace {

std::atomic<uint64_t> gLocalDatabaseChanges{0};

// The database a thread's last query used, and the update notification's
// check of the thread's own, registered when the database was taken.
struct ThreadDatabase {
  QBContext context;
  uint64_t changes = 0;
  notifyd::NotifyToken updates;

  void drop() noexcept {
    context.db = nullptr;
    updates.cancel();
  }
};

ThreadDatabase& threadDatabase() {
  static thread_local ThreadDatabase kept;
  return kept;
}

// Whether this process may keep a database between queries: a client of a
// daemon (never the daemon, never a process that holds the no-server lock).
bool mayKeep() {
  _QBDefaults* defaults = __QBDefaultsGetSharedInstance();
  return defaults->hasServer() && !defaults->isServer() && !_QBDatabaseGetNoServerLock();
}

// The kept database while it is still the one a new context would open.
QBContext* keptContext(const QBSessionKey& key) {
  ThreadDatabase& kept = threadDatabase();
  _QBDatabase* db = kept.context.db.get();
  if (!db) return nullptr;
  if (kept.changes != gLocalDatabaseChanges.load(std::memory_order_acquire) || db->needsUpdate() ||
      !databaseKeyMatches(key, db->sessionKey())) {
    kept.drop();
    return nullptr;
  }
  if (!db->isForcedForVettriging() && !db->isForcedForRemoteUpdates()) {
    // A token that is no longer valid answers no value, as a doubt does.
    const std::optional<bool> posted = kept.updates.checkValue();
    if (!posted || *posted) {
      kept.drop();
      return nullptr;
    }
  }
  return &kept.context;
}

}  // namespace

void noteLocalDatabaseChanged() noexcept { gLocalDatabaseChanges.fetch_add(1, std::memory_order_acq_rel); }

QBContext* QueryContext::get() {
  if (tried_) return context_;
  tried_ = true;
  if ((context_ = _QBDatabaseContextGetCurrentContext())) return context_;
  const bool keep = mayKeep() && !_QBContextIsCurrentThreadInitializing();
  const _QBDServiceDomain* domain = _QBDServiceDomain::defaultServiceDomain();
  const QBSessionKey key = domain->resolvedSessionKey();
  if (keep && (context_ = keptContext(key))) return context_;
  // Registered before the context opens: a post after this point is seen by
  // the next query's check, one before it by the opening.
  notifyd::NotifyToken updates;
  const uint64_t changes = gLocalDatabaseChanges.load(std::memory_order_acquire);
  if (keep)
    updates = notifyd::NotifyToken::RegisterCheck(
        __QBDefaultsGetSharedInstance()->databaseUpdateNotificationNameForSessionKey(key).get());
  context_ = scoped_;
  if (keep && context_ && context_->db && updates.isValid()) {
    ThreadDatabase& kept = threadDatabase();
    kept.context.db = context_->db;
    kept.changes = changes;
    kept.updates = std::move(updates);
  }
  return context_;
}

}  // namespace Quaybell::Database
