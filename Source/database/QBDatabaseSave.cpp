// The save timer, the save and remap sequence, the change notifications and
// the commit.
#include "QBDatabaseSave.h"

#include "DWQ/DWQTransaction.h"
#include "Ostrabase/RZPOSIXError.h"
#include "QBContext.h"
#include "QBContextErrors.h"
#include "QBDatabaseContext.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/base/QBDispatchUtils.h"
#include "Quaybell/base/QBLogging.h"
#include "base/NotifyToken.h"
#include "database/QBDBExecutionContext.h"
#include "database/QBDBHeader.h"
#include "database/QBDatabase.h"
#include "database/QBDatabaseStore.h"
#include "database/QBDatabaseStoreNode.h"
#include "database/QBSchema.h"
#include "base/QBHookSlot.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include "database/QBBodies.h"

using namespace Quaybell;
using namespace Quaybell::Database;

namespace {

// Saves the daemon's database and puts the written file to use. Callers arm work, which gathers as
// flags and observers in the session under the session lock; a timer or an immediate call then
// runs saveSession, which takes that work, writes the store and queues a remap. The remap opens
// the new file, makes it the server database and posts the change notifications, unless newer work
// has come in. A failed write is armed again with a growing delay, while a remap that fails twice
// ends the process. Processes other than the daemon never write the file here.
const Log::Handle& log() { return *_QBDatabaseGetLog(); }

// Set when a remap was skipped and cleared by the next one that succeeds; it only decides whether
// that success is logged.
std::atomic<bool> gSkippedRemap{false};

// The upper limit, in seconds, that nextSaveRetryDelay puts on the wait between retries.
constexpr double kMaxSaveRetryDelay = 60.0;
// The wait before the current retry of a failed write; 0 while the last
// write succeeded. Guarded by the session lock.
double gSaveRetryDelay = 0;

constinit HookSlot<SaveHooks> gSaveHooks;

struct ChangeFlag {
  uint32_t bit;
  const char* notification;
};
// Ties each header flag to the notification posted for it.
constexpr ChangeFlag kChangeFlags[] = {
    {kQBDBHeaderFlagApplicationsChanged, kQBApplicationsChangedNotification},
    {kQBDBHeaderFlagDocumentTypesChanged, kQBDocumentTypesChangedNotification},
    {kQBDBHeaderFlagURLTypesChanged, kQBURLTypesChangedNotification},
    {kQBDBHeaderFlagTypeDeclarationsChanged, kQBTypeDeclarationsChangedNotification},
};
// Must name the same flags as the table above. A flag listed only in the table would be posted but
// not cleared, and so posted again by the next save.
constexpr uint32_t kAllChangeFlags = kQBDBHeaderFlagApplicationsChanged | kQBDBHeaderFlagDocumentTypesChanged |
                                     kQBDBHeaderFlagURLTypesChanged | kQBDBHeaderFlagTypeDeclarationsChanged;

kr::Ref<KRStringRef> keyText(QBSessionKey key) { return kr::Ref<KRStringRef>::adopt(_QBSessionKeyCopyDescription(key)); }

void post(const char* name) { notifyd::NotifyToken::Post(kr::makeString(name).get()); }

// Calls each observer once and empties the list. saveSession calls this after its lock scope has
// ended.
void callObservers(std::vector<QBSaveObserver>& observers, bool completed, _QBDatabase* db, const RZError* error) {
  for (QBSaveObserver& observer : observers)
    if (observer) observer(completed, db, error);
  observers.clear();
}

// Posts the notification of each change flag set in db's header, then the
// general change notification and its per-user form; queues a write that
// clears the flags it posted for.
void postChangeNotifications(_QBDatabase* db) {
  for (const ChangeFlag& flag : kChangeFlags)
    if (_QBDatabaseGetHeader(db).flags & flag.bit) post(flag.notification);
  if (QBDBExecutionContext* context = QBDBExecutionContext::sharedServerInstance()) {
    // Holding a reference keeps the address from being reused before the queued write runs, so
    // comparing pointers there really tells whether it is the same database.
    kr::Ref<_QBDatabase> posted(db);
    context->performAsyncWrite([posted](QBDBExecutionContext*, const RZError*) {
      Database::Context ctx;
      if (QBContext* c = ctx) {
        // If another database has been installed meanwhile, its flags speak of changes not posted
        // here and must stay set.
        if (c->db.get() != posted.get()) {
          QB_LOG_DEFAULT(log(), "database was reset, not clearing change notification flags.");
          return;
        }
        _QBDatabaseSetHeaderFlag(c->db.get(), kAllChangeFlags, false);
      } else {
        QB_LOG_ERROR(log(), "could not connect to database in %s: %@", "_QBDatabasePostChangeNotifications_block_invoke",
                     ctx.error());
      }
    });
  }
  // Posted even when none of the four flags was set, so a listener of the general notification
  // hears of every call.
  post(kQBDatabaseChangeNotification);
  kr::Ref<KRStringRef> perUser = kr::Ref<KRStringRef>::adopt(_QBCreateDatabaseChangeNotificationNameForCurrentUser());
  notifyd::NotifyToken::Post(perUser.get());
}

// A new database over the file just written, carrying the saved database's
// caches and access context; the store file opened anew when that fails.
kr::Ref<_QBDatabase> remapDatabase(_QBDatabase* saved, kr::Ref<const RZError>* error) {
  kr::Ref<_QBDatabase> remapped;
  // Without a node there is no file to read. The error set here is only logged, and the fallback
  // below still gets its turn.
  if (!saved->node()) {
    *error = makeError(RZOSStatusErrorDomain, kQBParamErr, "_QBDatabaseCreateByRemappingDatabase");
  } else {
    kr::Ref<VXStoreRef> store = kr::Ref<VXStoreRef>::adopt(_QBCreateStoreWithFileContents(saved->node(), error));
    if (store)
      remapped = kr::Ref<_QBDatabase>::adopt(_QBDatabaseCreateWithAccessContext(
          saved->node(), saved->sessionKey(), store.get(), saved->accessContext(), error));
    if (remapped) {
      // The caches move only once the new database exists, so a failed attempt leaves the saved
      // one as it was.
      _QBSchemaTransferCache(saved->schema(), remapped->schema());
      remapped->setAccessContext(saved->accessContext());
    }
  }
  if (remapped) return remapped;
  QB_LOG_ERROR(log(), "_QBDatabaseCreateByRemappingDatabase failed with error %{public}@", *error);
  QB_LOG_ERROR(log(), "_QBDatabaseCreateByRemappingDatabase() returned error %{public}@", *error);
  QBDatabaseOpenStatus status = 0;
  // The second attempt opens the persistent store from scratch, without the saved database's
  // caches. Null is returned only when this fails too.
  remapped = kr::Ref<_QBDatabase>::adopt(_QBDatabaseCreateFromPersistentStore(kQBOpenOptionsRemap, &status, error));
  if (!remapped) QB_LOG_ERROR(log(), "_QBDatabaseCreateFromPersistentStore() returned error %{public}@", *error);
  return remapped;
}

void remapCompleted(bool success, uint8_t flags, const std::string& message);

// The queued remap: installs the written file as the daemon's database
// unless changes were made after the save.
void remap(QBDBExecutionContext* context, kr::Ref<_QBDatabase> saved, uint64_t savedSequence, uint8_t flags) {
  bool skip = false;
  {
    // The lock covers only the decision. It is released before the file is opened and before
    // remapCompleted, which may arm a save and take the lock itself.
    SessionGuard guard(sessionLock());
    QBSession* session = _QBGetSession(_QBServer_SelfSessionKey());
    _QBDatabase* current = session->db.get();
    // Work armed since the save means the file lacks changes the database
    // in memory holds: installing the file would undo them.
    skip = !current || !current->isSeeded() || _QBDatabaseGetSequenceNumber(current) != savedSequence ||
           session->pendingFlags != 0 || !session->saveObservers.empty();
  }
  if (skip) {
    gSkippedRemap = true;
    QB_LOG_DEFAULT(log(), "%{public}s Skipping database remap because there are unsaved local changes",
                   "_QBDatabaseRemap_block_invoke");
    // A skip counts as success, because reporting a failure would start the emergency save. No
    // notification is posted on this path.
    remapCompleted(true, flags, {});
    // Ends the transaction that saveSession began before queuing this remap; each way out of this
    // function has to do so once.
    dwq_transaction_end();
    return;
  }
  kr::Ref<const RZError> error;
  kr::Ref<_QBDatabase> remapped = remapDatabase(saved.get(), &error);
  // A database that opened but is not seeded counts as a failure, just as if none had been opened.
  if (remapped && remapped->isSeeded()) {
    // Installed before the commit, because the commit tells observers to open the database and
    // they should find the new one.
    context->setServerDatabase(remapped.get());
    _QBDatabaseCommit(remapped.get());
    if (gSkippedRemap.exchange(false))
      QB_LOG_DEFAULT(log(), "%{public}s remapped the database after skipping a previous remap",
                     "_QBDatabaseRemap_block_invoke");
    if (flags & (kQBSaveDatabaseChanged | kQBSaveHandlerPrefsChanged)) postChangeNotifications(remapped.get());
    remapCompleted(true, flags, {});
  } else {
    char text[512];
    kr::Ref<KRStringRef> errorText = error ? kr::Ref<KRStringRef>::adopt(KRCopyDescription(error.get())) : nullptr;
    std::snprintf(text, sizeof text,
                  "savedDB (%snull) WAS%s seeded, newDB (%snull) WAS%s seeded. Failed attempting to remap database, "
                  "abort to trigger seeding. Error: %s",
                  saved ? "NON-" : "", saved && saved->isSeeded() ? "" : " NOT", remapped ? "NON-" : "",
                  remapped && remapped->isSeeded() ? "" : " NOT",
                  errorText ? KRStringGetCStringPtr(errorText.get(), kKRStringEncodingUTF8) : "(null)");
    remapCompleted(false, flags, text);
  }
  dwq_transaction_end();
}

void remapCompleted(bool success, uint8_t flags, const std::string& message) {
  if (success) return;
  // A first failure leads to one immediate save and a second remap. The retry flag travels through
  // the session's pending flags into that save and back here, where its presence means the retry
  // has failed too.
  if (!(flags & kQBSaveRetriesRemap)) {
    QB_LOG_ERROR(log(), "Database remap failed, retrying emergency save immediately! %@ %@",
                 kr::makeString(message), nullptr);
    // The delay of NAN saves at once on this thread, which is allowed because the remap runs
    // inside a write of the execution context. The database flag is needed as well, since without
    // it the save would write nothing and queue no remap.
    _QBArmSaveTimerWithTimeout(kQBSaveDatabaseChanged | kQBSaveRetriesRemap, NAN, nullptr);
    return;
  }
  _QBDefaults* defaults = __QBDefaultsGetSharedInstance();
  if (defaults->isOrvaneInternal()) {
    kr::Ref<KRURLRef> from = defaults->databaseStoreFileURL();
    kr::Ref<KRURLRef> to = defaults->unremappableDatabaseStoreFileURL();
    std::error_code ec;
    if (from && to) {
      char fromPath[4096] = {}, toPath[4096] = {};
      KRURLGetFileSystemRepresentation(from.get(), true, reinterpret_cast<uint8_t*>(fromPath), sizeof fromPath);
      KRURLGetFileSystemRepresentation(to.get(), true, reinterpret_cast<uint8_t*>(toPath), sizeof toPath);
      // The error code overload is used so that a failed copy is only logged and does not throw on
      // the way to the abort.
      std::filesystem::copy_file(fromPath, toPath, std::filesystem::copy_options::overwrite_existing, ec);
      if (!ec)
        QB_LOG_DEFAULT(log(), "set aside borked database at %@", to);
      else
        QB_LOG_ERROR(log(), "could not set aside borked database to %@: %@", to, kr::makeString(ec.message()));
    }
  }
  kr::Ref<KRStringRef> text = kr::makeString(message);
  // Set before the abort, which does not return.
  _QBSetFaultscribeMessage(text.get());
  QB_LOG_FAULT(log(), "%{public}@", text);
  std::abort();
}

// A write that failed keeps its work: the flags of what was not written
// (the database with the remap retry's, the handler preferences) go back to
// the session, and the save is armed again after the back-off, so that a
// short full disk loses nothing. The other work of the save was done.
void retryFailedWrite(uint8_t unwritten) {
  double delay = 0;
  {
    SessionGuard guard(sessionLock());
    // Added with a bitwise or, since new work may have been armed while the write was running and
    // its flags must survive.
    _QBGetSession(_QBServer_SelfSessionKey())->pendingFlags |= unwritten;
    gSaveRetryDelay = nextSaveRetryDelay(gSaveRetryDelay, __QBDefaultsGetSharedInstance()->databaseSaveLatency());
    delay = gSaveRetryDelay;
  }
  QB_LOG_ERROR(log(), "Saving the database again in %.1f seconds", delay);
  // Passes no flags because they are already back in the session. The call comes after the lock
  // scope, as arming takes the session lock itself.
  _QBArmSaveTimerWithTimeout(0, delay, nullptr);
}

// The save of the daemon's session (the caller holds read or write access).
void saveSession() {
  kr::Ref<_QBDatabase> db;
  uint8_t flags = 0;
  std::vector<QBSaveObserver> observers;
  QBSessionKey key;
  {
    // Database, flags and observers are taken in one step under the lock. Work armed after this
    // point is left for the next save and is not reported as part of this one.
    SessionGuard guard(sessionLock());
    key = _QBServer_SelfSessionKey();
    QBSession* session = _QBGetSession(key);
    db = session->db;
    flags = std::exchange(session->pendingFlags, 0);
    observers.swap(session->saveObservers);
  }
  if (!db) {
    kr::Ref<const RZError> none = makeError(RZOSStatusErrorDomain, kQBDataUnavailableErr, "_QBSessionSave");
    // With no database there was nothing to save, so the observers are told that the save did not
    // complete.
    callObservers(observers, false, nullptr, none.get());
    return;
  }
  kr::Ref<const RZError> error;
  // A copy of the hooks, so replacing them during a long save does not affect this run.
  const SaveHooks hooks = saveHooks();
  // Runs before the write and does not depend on it: a save armed only for package extensions ends
  // up writing no store file.
  if ((flags & kQBSavePackageExtensionsChanged) && hooks.updateKernelPackageExtensions)
    hooks.updateKernelPackageExtensions(db.get());
  if (flags & (kQBSaveDatabaseChanged | kQBSaveHandlerPrefsChanged)) {
    const StoreWrite written = saveDatabase(db.get(), &error);
    if (written == StoreWrite::written) {
      QB_LOG_DEFAULT(log(), "%{public}s: saved database for session %@", "_QBSessionSave", keyText(key));
      SessionGuard guard(sessionLock());
      // A successful write starts the back-off afresh, so the next failure waits the short first
      // delay again.
      gSaveRetryDelay = 0;
    } else {
      QB_LOG_ERROR(log(), "%{public}s: error saving database for session %@: %{public}@", "_QBSessionSave",
                   keyText(key), error);
    }
    // Only a failed write is armed again. A refused one, with no path or a store that failed
    // validation, would meet the same refusal. The retry flag goes along so that a remap failure
    // after the repeated write still counts as the second.
    if (written == StoreWrite::failed)
      retryFailedWrite(kQBSaveDatabaseChanged | (flags & kQBSaveRetriesRemap));
    if (!error) {
      QBDBExecutionContext* context = QBDBExecutionContext::sharedServerInstance();
      if (context && db->isSeeded() && !__QBDefaultsGetSharedInstance()->isInSyncBubble()) {
        // Begun before the work is queued, so the transaction already covers the time the remap
        // waits for its turn.
        dwq_transaction_begin();
        // The remap compares this number with the current database's. If it is 41 here and 42 when
        // the remap runs, the file lacks a change and is not installed.
        const uint64_t sequence = _QBDatabaseGetSequenceNumber(db.get());
        // The captured reference keeps the saved database alive until the remap has run, even if
        // the session lets go of it.
        context->performAsyncWrite([db, sequence, flags](QBDBExecutionContext* c, const RZError*) {
          QBDBExecutionContext* target = c ? c : QBDBExecutionContext::sharedServerInstance();
          remap(target, db, sequence, flags);
        });
      } else {
        // Nothing is remapped: the notifications follow the write directly.
        postChangeNotifications(db.get());
      }
    }
  }
  // The preferences are saved whether or not the database write succeeded, and a failure here
  // re-arms the preferences alone.
  if ((flags & kQBSaveHandlerPrefsChanged) && hooks.saveHandlerPreferences) {
    if (int32_t status = hooks.saveHandlerPreferences(db.get())) {
      QB_LOG_ERROR(log(), "%{public}s: error saving prefs for session %@: %i", "_QBSessionSave", keyText(key), status);
      // Replaces an earlier error of the database write, so the observers get the preferences
      // error when both fail.
      error = makeError(RZOSStatusErrorDomain, status, "_QBSessionSave");
      retryFailedWrite(kQBSaveHandlerPrefsChanged);
    }
  }
  if (error) QB_LOG_ERROR(log(), "Error saving session: %{public}@", error);
  // The true says only that the save ran to its end. An observer must look at the error to know
  // whether everything was written.
  callObservers(observers, true, db.get(), error.get());
}

}  // namespace

namespace Quaybell::Database {

void setSaveHooks(SaveHooks hooks) { gSaveHooks.set(std::move(hooks)); }

SaveHooks saveHooks() { return gSaveHooks.get(); }

// Returns written, refused or failed, and sets the error for the last two. The caller uses the
// difference to decide whether trying again can help.
StoreWrite saveDatabase(_QBDatabase* db, kr::Ref<const RZError>* outError) {
  _QBDefaults* defaults = __QBDefaultsGetSharedInstance();
  if (!defaults->isServer() || defaults->isInSyncBubble()) {
    // Outside the daemon, or in the sync bubble, no file is touched: the commit only posts the
    // update notification, and the result still counts as written.
    _QBDatabaseCommit(db);
    return StoreWrite::written;
  }
  // The file to replace is found through the database's own node, so a database made without one
  // cannot be saved.
  kr::Ref<KRStringRef> path = copyNodePath(db->node());
  if (!path) {
    *outError = makeError(RZOSStatusErrorDomain, kQBFileNotFoundErr, "_QBDatabaseSave", "The database has no store file.");
    return StoreWrite::refused;
  }
  const std::string file = KRStringGetCStringPtr(path.get(), kKRStringEncodingUTF8);
  const uint32_t mode = defaults->databaseStoreFileMode() & 0xFFFF;
  VXStoreRef store = db->store();
  if (!_VXStoreValidate(store, kVXStoreValidateStructure)) {
    // Never written over the good file: the database stays in memory and a
    // copy is set aside for diagnosis.
    const std::string corrupt = file + "_corrupt";
    // The path is the store's own with _corrupt appended, so a later corrupt store replaces the
    // earlier copy. If this write fails as well, nothing is logged about it and the refusal
    // stands.
    if (_VXStoreWriteToPath(store, corrupt.c_str(), mode, kVXStoreWriteOptionAtomic) == 0)
      QB_LOG_ERROR(log(), "Wrote corrupt store file %{private}s", corrupt.c_str());
    *outError = makeError(RZOSStatusErrorDomain, kVXStoreErrValidation, "_QBDatabaseSave",
                          "The store failed validation and was not saved.");
    return StoreWrite::refused;
  }
  if (_VXStoreWriteToPath(store, file.c_str(), mode, kVXStoreWriteOptionAtomic) != 0) {
    // The write replaces the file atomically: the last good file stays. The
    // store's status would say only "disk full" or "cannot allocate"; the
    // system's cause says which.
    const int cause = errno ? errno : EIO;
    *outError = makeError(RZPOSIXErrorDomain, RZPOSIXErrorFromLinuxErrno(cause), "_QBDatabaseSave",
                          "The store file could not be written: " + std::string(std::strerror(cause)));
    QB_LOG_FAULT(log(), "Failed to save database to %{public}@: %{public}@", path, *outError);
    // The one result that makes saveSession keep the work and arm it again, since the cause may
    // pass.
    return StoreWrite::failed;
  }
  return StoreWrite::written;
}

// Starts with the latency and doubles up to the limit. With a latency of 2 the waits run 2, 4, 8,
// 16, 32 and then 60 each time, because 64 is cut to 60. A first wait above the limit is cut too.
double nextSaveRetryDelay(double previous, double latency) {
  return std::min(previous > 0 ? previous * 2 : latency, kMaxSaveRetryDelay);
}

}  // namespace Quaybell::Database

void _QBArmSaveTimer(uint8_t flags) { _QBArmSaveTimerWithObserver(flags, nullptr); }

void _QBArmSaveTimerWithObserver(uint8_t flags, QBSaveObserver observer) {
  _QBArmSaveTimerWithTimeout(flags, __QBDefaultsGetSharedInstance()->databaseSaveInterval(), std::move(observer));
}

// NAN stands for no delay at all: the save runs before this returns. The calling thread must
// already be active in the execution context.
void _QBSaveImmediately(uint8_t flags) { _QBArmSaveTimerWithTimeout(flags, NAN, nullptr); }

// The single entry for arming a save. The flags are added to what is already pending, and passing
// 0 just schedules the work that is there. The observer is called once, either right here on a
// refusal or by the save that takes it.
void _QBArmSaveTimerWithTimeout(uint8_t flags, double delay, QBSaveObserver observer) {
  _QBDefaults* defaults = __QBDefaultsGetSharedInstance();
  if (!defaults->isServer() || defaults->isInSyncBubble()) {
    if (observer) {
      kr::Ref<const RZError> error = makeError(RZPOSIXErrorDomain, kRZPOSIXErrorENOTSUP, "_QBArmSaveTimerWithTimeout",
                                               "Only the daemon saves the database.");
      // Called directly, before this function returns, so a caller must not hold anything its
      // observer needs.
      observer(false, nullptr, error.get());
    }
    return;
  }
  QBDBExecutionContext* context = QBDBExecutionContext::sharedServerInstance();
  if (!context) {
    if (observer) {
      kr::Ref<const RZError> error = makeError(RZOSStatusErrorDomain, kQBDataUnavailableErr, "_QBArmSaveTimerWithTimeout",
                                               "The daemon has no execution context.");
      observer(false, nullptr, error.get());
    }
    return;
  }
  SessionGuard guard(sessionLock());
  QBSession* session = _QBGetSession(_QBServer_SelfSessionKey());
  // Flags from several calls gather here until one save takes them all together.
  session->pendingFlags |= flags;
  if (observer) session->saveObservers.push_back(std::move(observer));
  // While seeding the work waits; the end of seeding arms the save.
  if (session->state & kQBSessionSeeding) return;
  // NAN compares unequal to everything, itself included, so it has to be recognised with isnan.
  if (std::isnan(delay)) {
    // saveSession relies on its caller for database access; the timer path gets it from syncRead,
    // and this path has to have it already.
    context->assertActiveForThisThread("_QBSaveImmediately");
    // saveSession takes the session lock itself and calls observers, which may arm new work. The
    // lock is taken again afterwards because the guard releases it on leaving the function.
    sessionLock().unlock();
    saveSession();
    sessionLock().lock();
    return;
  }
  // The coalescing state sits in the session, so calls from different places share one timer.
  // Their flags are already pending and are picked up by whichever save runs first.
  _QBDispatchCoalescedAfterDelay(&session->saveCoalescing, context->maintenanceQueue(), delay, [context] {
    context->syncRead([](QBDBExecutionContext*, const RZError*) { saveSession(); });
  });
}

// Writes nothing; it only posts the session's update notification, the same name that
// _QBContextAddChangeObserver registers for. A null database is ignored.
void _QBDatabaseCommit(_QBDatabase* db) {
  if (!db) return;
  kr::Ref<KRStringRef> name = __QBDefaultsGetSharedInstance()->databaseUpdateNotificationNameForSessionKey(db->sessionKey());
  QB_LOG_DEBUG(log(), "NotifyToken::Post(%{public}@)", name);
  notifyd::NotifyToken::Post(name.get());
}

// The caller owns the returned reference and must release it.
KRURLRef _QBDatabaseCopyURLForUser(uint32_t uid) {
  return __QBDefaultsGetSharedInstance()->databaseStoreFileURLWithUID(uid).leak();
}

// Appends a dot and the effective user ID, for example .501. The ID is printed as a signed int, so
// 4294967294 becomes -2, and a listener has to build the name the same way. The caller releases
// the string.
KRStringRef _QBCreateDatabaseChangeNotificationNameForCurrentUser(void) {
  return kr::makeString(std::string(kQBDatabaseChangeNotification) + "." + std::to_string(static_cast<int>(geteuid())))
      .leak();
}

namespace {

// A group of the daemon, made on first use; none in any other process.
std::optional<dispatch::Group> makeDaemonGroup() {
  // The answer is kept with the group, so whether this process has one is settled at first use.
  if (!__QBDefaultsGetSharedInstance()->isServer()) return std::nullopt;
  return dispatch::Group::create();
}

constinit Immortal<std::optional<dispatch::Group>> gDeployraSyncupGroup{makeDaemonGroup};
constinit Immortal<std::optional<dispatch::Group>> gSeedingGroup{makeDaemonGroup};
constinit Immortal<std::optional<dispatch::Group>> gInstallingGroup{makeDaemonGroup};

// Turns a missing group into null, so callers outside the daemon have to test the result before
// using it.
const dispatch::Group* daemonGroup(Immortal<std::optional<dispatch::Group>>& group) {
  return group->has_value() ? &**group : nullptr;
}

}  // namespace

const dispatch::Group* _QBDatabaseGetDeployraSyncupGroup(void) { return daemonGroup(gDeployraSyncupGroup); }

const dispatch::Group* _QBDatabaseGetSeedingGroup(void) { return daemonGroup(gSeedingGroup); }

const dispatch::Group* _QBDatabaseGetInstallingGroup(void) { return daemonGroup(gInstallingGroup); }

dispatch::UnfairLock* _QBDatabaseGetRegisterInstallResultsLock(void) {
  // Held by the install-machinery sync while it waits for the installing group and synchronises:
  // whatever the synchronisation takes nests inside.
  static dispatch::UnfairLock lock;
  return &lock;
}

namespace {

// Work armed while seeding ran waits for its end: save it now.
void saveWorkArmedWhileSeeding() {
  bool pending;
  {
    // The lock ends with this scope, since the arming below takes it again.
    SessionGuard guard(sessionLock());
    QBSession* session = _QBGetSession(_QBServer_SelfSessionKey());
    pending = session->pendingFlags != 0 || !session->saveObservers.empty();
  }
  // Flags of 0 add no new work; the call only sets the timer that was held back during seeding. It
  // waits for the save latency, not the longer-term save interval that _QBArmSaveTimer uses.
  if (pending) _QBArmSaveTimerWithTimeout(0, __QBDefaultsGetSharedInstance()->databaseSaveLatency(), nullptr);
}

// Cleaning arms the save and a reset commits through the functions here, and
// the end of seeding saves what was armed while it ran.
void installSaveHooks() {
  // Starts from the hooks already set and changes two of them, so the others keep their values.
  CleaningHooks hooks = cleaningHooks();
  hooks.armSave = [] { _QBArmSaveTimerWithObserver(kQBSaveDatabaseChanged, nullptr); };
  hooks.commitDatabase = [](_QBDatabase* db) { _QBDatabaseCommit(db); };
  setCleaningHooks(std::move(hooks));
  addSeedingEndedObserver(&saveWorkArmedWhileSeeding);
}

}  // namespace

// Until this has run, the two cleaning hooks and the seeding observer are not in place, and work
// armed during seeding stays pending until something else arms a save.
void Quaybell::Installation::installDatabaseSave() {
  ::installSaveHooks();
}
