// Context initialisation: in the daemon, in a client (mapping the daemon's
// store through the read service) and in a process without a daemon.
#include "QBContext.h"

#include "Ostrabase/RZPOSIXError.h"
#include "QBContextErrors.h"
#include "QBDReadServiceClient.h"
#include "QBSession.h"
#include "base/QBInvalidParameter.h"
#include "Quaybell/base/QBDefaults.h"
#include "database/QBDBHeader.h"
#include "database/QBDatabase.h"
#include "database/QBDatabaseStore.h"
#include "database/QBDatabaseStoreNode.h"
#include "base/QBImmortal.h"

#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

using namespace Quaybell;
using namespace Quaybell::Database;

namespace {

thread_local uint32_t tInitializing = 0;

// Counts the thread as initialising for the scope.
struct InitializingScope {
  InitializingScope() noexcept { ++tInitializing; }
  ~InitializingScope() { --tInitializing; }
};

const Log::Handle& log() { return *_QBDatabaseGetLog(); }

kr::Ref<_QBDatabase> adoptDatabase(_QBDatabase* db) { return kr::Ref<_QBDatabase>::adopt(db); }

// The daemon's own database, opened from its store file when it has none.
kr::Ref<_QBDatabase> initInServer(QBDatabaseContextAccessOptions options, kr::Ref<const RZError>* error) {
  kr::Ref<_QBDatabase> db = adoptDatabase(_QBServer_CopyLocalDatabase(error));
  if (!db) {
    QBDatabaseOpenStatus status = 0;
    kr::Ref<_QBDatabase> opened = adoptDatabase(_QBDatabaseCreateFromPersistentStore(kQBOpenOptionsDaemon, &status, error));
    if (opened) {
      _QBSetLocalDatabase(opened.get());
      db = copyLocalDatabase(_QBServer_SelfSessionKey(), error);
    }
  }
  // A snapshot (option 0x4) is the live database here: the daemon's readers
  // already see the database as it was when their read began.
  (void)options;
  return db;
}

// Registers, once per session, the update notification whose post drops the
// local database, so that the next context maps the daemon's new store.
void registerUpdateNotification(QBSessionKey key) {
  SessionGuard guard(sessionLock());
  QBSession* session = _QBGetSession(key);
  if (session->updateDispatchToken.isValid()) return;
  kr::Ref<KRStringRef> name = __QBDefaultsGetSharedInstance()->databaseUpdateNotificationNameForSessionKey(key);
  session->updateDispatchToken =
      notifyd::NotifyToken::RegisterDispatch(name.get(), changeNotificationQueue(), [key, name] {
        kr::Ref<KRStringRef> keyText = kr::Ref<KRStringRef>::adopt(_QBSessionKeyCopyDescription(key));
        QB_LOG_DEBUG(log(), "NotifyToken::RegisterDispatch(%{public}@) fired for session key %@", name, keyText);
        SessionGuard inner(sessionLock());
        _QBReleaseLocalDatabase(key);
        _QBGetSession(key)->updateDispatchToken.cancel();
      });
}

// The daemon's store. A process that may not build a database of its own
// (`waits`) and finds no daemon to answer (one starting, or restarted) asks
// again until kDaemonStartLimit has passed, then fails saying so: it never
// answers from a database it would have to make up.
QB_NODISCARD bool copyServerStoreWaitingForDaemon(const _QBDServiceDomain* domain, QBDatabaseContextAccessOptions options,
                                     bool waits, kr::Ref<KRURLRef>* url, kr::Ref<VXStoreRef>* store,
                                     uint64_t* servingDaemon, kr::Ref<const RZError>* error) {
  MapDB::ReadClient& client = MapDB::ReadClient::forDomain(domain);
  if (client.copyServerStore(options, url, store, error, servingDaemon)) return true;
  if (!waits || (options & kQBDatabaseContextAccessOptionIfAvailable)) return false;
  const auto deadline = std::chrono::steady_clock::now() + MapDB::kDaemonStartLimit;
  while (!errorIs(error->get(), RZPOSIXErrorDomain, kRZPOSIXErrorEINPROGRESS) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(MapDB::kDaemonRetryDelay);
    if (client.copyServerStore(options, url, store, error, servingDaemon)) return true;
  }
  QB_LOG_ERROR(log(), "The database daemon did not answer within %lld seconds: %@",
               static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(MapDB::kDaemonStartLimit).count()),
               *error);
  *error = makeError(RZOSStatusErrorDomain, kQBServerCommunicationError, "_QBContextInitClient",
                     "The database daemon did not answer within " +
                         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(MapDB::kDaemonStartLimit).count()) +
                         " seconds.");
  return false;
}

bool keyIsOtherUsers(QBSessionKey key) { return !key.systemSession && key.uid != static_cast<uint32_t>(geteuid()); }

// The client's initialisation (also a process without a daemon); the
// session lock is held from the look-up of the local database to the end.
kr::Ref<_QBDatabase> initInClient(const _QBDServiceDomain* domain, QBDatabaseContextAccessOptions options,
                                  kr::Ref<const RZError>* error) {
  _QBDefaults* defaults = __QBDefaultsGetSharedInstance();
  const QBSessionKey key = domain->resolvedSessionKey();
  dispatch::RecursiveLock& lock = sessionLock();
  if (!lock.try_lock()) {
    if ((options & kQBDatabaseContextAccessOptionIfAvailable) && defaults->hasServer() &&
        !_QBIsDatabaseAvailable(domain)) {
      *error = databaseNotAvailableYetError("_QBContextInitClient");
      return nullptr;
    }
    lock.lock();
  }
  SessionGuard guard(lock, std::adopt_lock);

  // The common case, with the lock taken once: a current local database.
  QBSession* session = sessionLocked(key);
  if (_QBDatabase* local = session->db.get();
      local && databaseKeyMatches(key, local->sessionKey()) &&
      !(options & kQBDatabaseContextAccessOptionAlwaysUpdate) && !databaseNeedsUpdateLocked(local, session))
    return kr::Ref<_QBDatabase>(local);
  kr::Ref<const RZError> ignored;
  kr::Ref<_QBDatabase> old = copyLocalDatabase(key, &ignored);
  if (!old) {
    // Connecting first lets the daemon take in the new peer (its identity
    // and program) while this process registers its check token. The token
    // is still registered before the request for the store goes out, so an
    // update posted after the daemon's answer is never missed.
    if (defaults->hasServer()) (void)MapDB::ReadClient::forDomain(domain).connection();
    _QBDatabaseNotificationCheck(key);
  }
  QB_LOG_DEBUG(log(), "QB DB needs to be mapped into process %llu for session %@ (existing DB @ %p).",
               static_cast<unsigned long long>(getpid()), kr::Ref<KRStringRef>::adopt(_QBSessionKeyCopyDescription(key)),
               static_cast<const void*>(old.get()));

  kr::Ref<_QBDatabase> db;
  kr::Ref<FSNode> node;
  if (defaults->hasServer()) {
    kr::Ref<KRURLRef> url;
    kr::Ref<VXStoreRef> store;
    uint64_t servingDaemon = 0;
    if (copyServerStoreWaitingForDaemon(domain, options, !defaults->allowClientSideDatabaseCreation() && !old, &url,
                                        &store, &servingDaemon, error)) {
      node = makeNode(url.get());
      db = adoptDatabase(_QBDatabaseCreate(node.get(), key, store.get(), error));
      if (db) {
        // A later store of the same daemon process takes over what the
        // previous one's caches learnt (QBSession::setDatabase).
        db->setServingDaemon(servingDaemon);
        registerUpdateNotification(key);
        _QBGetSession(key)->state |= kQBSessionDatabaseFromDaemon;
      }
    }
  }
  if (!db && keyIsOtherUsers(key) && defaults->hasServer()) {
    QB_LOG_ERROR(log(), "Process asked for the database for session %@, but we couldn't get it: %@",
                 kr::Ref<KRStringRef>::adopt(_QBSessionKeyCopyDescription(key)), *error);
    return nullptr;
  }
  if (!db && old) db = copyLocalDatabase(key, &ignored);
  if (!db) {
    const bool fromDaemon = defaults->hasServer() && (_QBGetSession(key)->state & kQBSessionDatabaseFromDaemon);
    // A daemon that is still seeding will have the database soon: a caller
    // that must not wait hears that, never a database of this process's own.
    const bool notYet = errorIs(error->get(), RZPOSIXErrorDomain, kRZPOSIXErrorEINPROGRESS);
    if (!defaults->allowClientSideDatabaseCreation() || fromDaemon || notYet) {
      if (!*error) *error = makeError(RZOSStatusErrorDomain, kQBDataUnavailableErr, "_QBContextInitClient");
      return nullptr;
    }
    QB_LOG_DEFAULT(log(), "Building database from scratch in this client!");
    kr::Ref<VXStoreRef> store = kr::Ref<VXStoreRef>::adopt(_QBCreateEmptyStore(error));
    if (!store) return nullptr;
    db = adoptDatabase(_QBDatabaseCreate(node.get(), key, store.get(), error));
    if (!db) return nullptr;
    _QBDatabaseClean(&db);
    if (!db) {
      if (!*error) *error = makeError(RZOSStatusErrorDomain, kQBDataUnavailableErr, "_QBContextInitClient");
      return nullptr;
    }
  }
  _QBSetLocalDatabase(db.get());
  QB_LOG_DEBUG(log(), "Client database updated - seq#: %llu",
               static_cast<unsigned long long>(_QBDatabaseGetSequenceNumber(db.get())));
  *error = nullptr;
  return db;
}

// The no-server lock exists only in a process without a daemon.
std::optional<dispatch::RecursiveLock> makeNoServerLock() {
  _QBDefaults* defaults = __QBDefaultsGetSharedInstance();
  if (defaults->hasServer() || defaults->isServer()) return std::nullopt;
  return std::optional<dispatch::RecursiveLock>(std::in_place);
}

constinit Immortal<std::optional<dispatch::RecursiveLock>> gNoServerLock{makeNoServerLock};

constinit Immortal<dispatch::Queue> gChangeNotificationQueue{
    [] { return dispatch::Queue::serial("QB database changed notification queue"); }};

}  // namespace

namespace Quaybell::Database {

const dispatch::Queue& changeNotificationQueue() { return *gChangeNotificationQueue; }

}  // namespace Quaybell::Database

OSStatus _QBContextInit(QBContext* context) {
  kr::Ref<const RZError> error;
  if (_QBContextInitWithOptions(context, _QBDServiceDomain::defaultServiceDomain(), 0, &error)) return 0;
  return _QBGetOSStatusFromRZError(error.get());
}

Boolean _QBContextInitReturningError(QBContext* context, kr::Ref<const RZError>* outError) {
  return _QBContextInitWithOptions(context, _QBDServiceDomain::defaultServiceDomain(), 0, outError);
}

// The context's open, its copies and its destroy take and let go of the
// no-server lock in different functions, and only in a process without a
// daemon: beyond what the lock analysis can pair up.
Boolean _QBContextInitWithOptions(QBContext* context, const _QBDServiceDomain* domain,
                                  QBDatabaseContextAccessOptions options,
                                  kr::Ref<const RZError>* outError) QB_NO_THREAD_SAFETY_ANALYSIS {
  InitializingScope counting;
  context->db = nullptr;
  if (!domain) domain = _QBDServiceDomain::defaultServiceDomain();
  _QBDefaults* defaults = __QBDefaultsGetSharedInstance();
  kr::Ref<const RZError> error;
  kr::Ref<_QBDatabase> db =
      defaults->isServer() ? initInServer(options, &error) : initInClient(domain, options, &error);
  if (!db) {
    if (!error) error = makeError(RZOSStatusErrorDomain, kQBDataUnavailableErr, "_QBContextInitClient");
    if (!defaults->isServer()) {
      QB_LOG_ERROR(log(), "Failed to initialize client context with error %{public}@", error);
      kr::Ref<KRStringRef> message = kr::Ref<KRStringRef>::adopt(
          KRStringCreateWithFormat(nullptr, nullptr, KRSTR("_QBContextInitReturningError() failed with error %@"),
                                   error.get()));
      _QBSetCrashMessage(message.get());
      _QBClearCrashMessageAfterDelay(2.0);
    }
    if (outError) *outError = std::move(error);
    return false;
  }
  context->db = std::move(db);
  if (dispatch::RecursiveLock* lock = _QBDatabaseGetNoServerLock()) lock->lock();
  return true;
}

Boolean _QBContextInitWithPath(QBContext* context, KRStringRef path,
                               kr::Ref<const RZError>* outError) QB_NO_THREAD_SAFETY_ANALYSIS {
  if (!context) Quaybell::raiseInvalidParameter("ioContext != NULL", "_QBContextInitWithPath", "QBContext.mm");
  if (!path) Quaybell::raiseInvalidParameter("inPath != NULL", "_QBContextInitWithPath", "QBContext.mm");
  context->db = nullptr;
  kr::Ref<FSNode> node = makeNodeWithPath(path);
  kr::Ref<VXStoreRef> store = kr::Ref<VXStoreRef>::adopt(_QBCreateStoreWithFileContents(node.get(), outError));
  if (!store) return false;
  context->db = adoptDatabase(_QBDatabaseCreate(node.get(), QBSessionKey{0xFFFFFFFE, false}, store.get(), outError));
  if (!context->db) return false;
  // Every open context holds the no-server lock once, as _QBContextDestroy
  // releases it once: a context over a file takes it like any other, so that
  // destroying it never releases a hold that another context of this thread
  // owns, nor one that nobody took.
  if (dispatch::RecursiveLock* lock = _QBDatabaseGetNoServerLock()) lock->lock();
  return true;
}

void _QBContextDestroy(QBContext* context) QB_NO_THREAD_SAFETY_ANALYSIS {
  if (!context) return;
  const bool wasOpen = context->db != nullptr;
  context->db = nullptr;
  if (!wasOpen) return;
  if (dispatch::RecursiveLock* lock = _QBDatabaseGetNoServerLock()) lock->unlock();
}

Boolean _QBContextUpdate(QBContext* context, Boolean force, kr::Ref<const RZError>* outError) {
  _QBDefaults* defaults = __QBDefaultsGetSharedInstance();
  if (force && defaults->hasServer()) {
    QBSessionKey key = context && context->db ? context->db->sessionKey()
                                              : _QBDServiceDomain::defaultServiceDomain()->resolvedSessionKey();
    _QBReleaseLocalDatabase(key);
    if (!context) return true;
    _QBContextDestroy(context);
    return _QBContextInitReturningError(context, outError);
  }
  if (!context) return true;
  if (context->db && !_QBDatabaseNeedsUpdate(context->db.get())) return true;
  _QBContextDestroy(context);
  return _QBContextInitReturningError(context, outError);
}

void _QBContextInvalidate(void) {
  if (__QBDefaultsGetSharedInstance()->isServer()) {
    QB_LOG_DEBUG(log(), "_QBContextInvalidate is not implemented when running as the server.");
    return;
  }
  QBSessionKey key{static_cast<uint32_t>(geteuid()), false};
  _QBReleaseLocalDatabase(key);
  QB_LOG_DEFAULT(log(), "Client database invalidated for session: %@",
                 kr::Ref<KRStringRef>::adopt(_QBSessionKeyCopyDescription(key)));
}

Boolean _QBContextIsCurrentThreadInitializing(void) { return tInitializing != 0; }

dispatch::RecursiveLock* _QBDatabaseGetNoServerLock(void) {
  std::optional<dispatch::RecursiveLock>& lock = *gNoServerLock;
  return lock ? &*lock : nullptr;
}
