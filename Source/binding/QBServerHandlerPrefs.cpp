// The daemon's changes of default handlers.
#include "binding/QBServerHandlerPrefs.h"

#include <memory>

#include "DWQ/DWQTransaction.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/binding/QBDefaultHandlerPermission.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/database/QBDBExecutionContext.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/database/QBDatabaseSave.h"
#include "Quaybell/database/QBDatabaseStrings.h"
#include "VXStore/VXString.h"
#include "base/QBErrors.h"
#include "binding/QBHandlerPref.h"
#include "binding/QBHandlerRequests.h"

namespace {

const Log::Handle& log() { return *_QBDefaultLog(); }

// A context opened for one setter and destroyed when it ends.
class OpenedContext {
 public:
  // context_ is declared before status_, so it is constructed by the time the initializer fills
  // it. Swapping the two members would break this.
  OpenedContext() : status_(_QBContextInit(&context_)) {}
  // Tests the raw status and not status(), so a context that opened without a database is
  // destroyed as well.
  ~OpenedContext() {
    if (status_ == 0) _QBContextDestroy(&context_);
  }
  OpenedContext(const OpenedContext&) = delete;
  OpenedContext& operator=(const OpenedContext&) = delete;

  // An open that succeeded but brought no database is reported as kQBDataUnavailableErr. db() may
  // be used only after this has returned 0.
  OSStatus status() const noexcept { return status_ ? status_ : (context_.db ? 0 : kQBDataUnavailableErr); }
  _QBDatabase* db() const noexcept { return context_.db.get(); }

 private:
  QBContext context_;
  OSStatus status_;
};

// A store string interned for the call, released when it ends.
class InternedString {
 public:
  // Takes over an id that the caller has already created, including the release.
  InternedString(_QBDatabase* db, VXStringID id) : db_(db), id_(id) {}
  // A null text, or one that cannot be interned, gives id 0, which the setters test and the
  // destructor skips.
  InternedString(_QBDatabase* db, KRStringRef text) : db_(db), id_(text ? _QBDatabaseCreateStringForKRString(db, text, true) : 0) {}
  // Releases through the database's store, so an object of this class must be declared after the
  // OpenedContext it depends on and is then destroyed before it.
  ~InternedString() {
    if (id_) (void)_VXStringRelease(db_->store(), id_);
  }
  InternedString(const InternedString&) = delete;
  InternedString& operator=(const InternedString&) = delete;
  VXStringID id() const noexcept { return id_; }

 private:
  _QBDatabase* db_;
  VXStringID id_;
};

}  // namespace

// Checks run from the outside in: the database, the content type, permission for the handler, the
// tag, then the handler string. Each failure returns before anything is set. The change is
// committed to the database here, but writing it to the journal is left to changeDurably.
OSStatus _QBServer_SetContentTypeHandler(KRStringRef contentType, uint32_t roles, KRStringRef handler,
                                         QBVersionNumber version) {
  roles = _QBEffectivePreferenceRolesMaskForMask(roles);
  OpenedContext context;
  if (OSStatus status = context.status()) return status;
  _QBDatabase* db = context.db();
  if (!contentType) return kQBDataErr;
  if (!QBHandlerPref::ValidateHandler(db, KRSTR("com.orvane.uniform-type-identifier"), contentType, handler))
    return kQBPermissionErr;
  QBBindingMapID map = kQBBindingMapNotFound;
  // CreateTagForContentType also fills in the map the tag belongs to, and SetRoleHandlerForTag
  // needs both. The wrapper releases the created tag on every return below.
  InternedString tag(db, QBHandlerPref::CreateTagForContentType(db, contentType, &map));
  if (!tag.id()) return kQBParamErr;
  InternedString handlerString(db, handler);
  if (!handlerString.id()) return kQBDataErr;
  QBHandlerPref::SetRoleHandlerForTag(db, tag.id(), map, roles, handlerString.id(), version);
  _QBDatabaseCommit(db);
  return 0;
}

OSStatus _QBServer_RemoveContentTypeHandler(KRStringRef contentType, uint32_t roles) {
  // The mask is brought to its effective form first, because the comparison with
  // kQBHandlerPrefAllRoles further down must see that form and not the caller's raw bits.
  roles = _QBEffectivePreferenceRolesMaskForMask(roles);
  OpenedContext context;
  if (OSStatus status = context.status()) return status;
  _QBDatabase* db = context.db();
  if (!contentType) return kQBDataErr;
  QBBindingMapID map = kQBBindingMapNotFound;
  // Looks the tag up instead of creating it, so there is nothing to release. A type without a tag
  // returns kQBParamErr.
  const VXStringID tag = QBHandlerPref::GetTagForContentType(db, contentType, &map);
  if (!tag) return kQBParamErr;
  // Removing for every role takes the all-roles handler too: the role rule
  // alone keeps it, and the user could never remove that choice.
  if (roles == kQBHandlerPrefAllRoles)
    QBHandlerPref::RemoveHandlersForTag(db, tag, map);
  else
    QBHandlerPref::RemoveRoleHandlerForTag(db, tag, map, roles);
  _QBDatabaseCommit(db);
  return 0;
}

OSStatus _QBServer_SetSchemeHandler(KRStringRef scheme, KRStringRef handler, QBVersionNumber version) {
  OpenedContext context;
  if (OSStatus status = context.status()) return status;
  _QBDatabase* db = context.db();
  // Permission is checked before either string is interned, so a refused handler adds nothing to
  // the store.
  if (!QBHandlerPref::ValidateHandler(db, KRSTR("public.url-scheme"), scheme, handler)) return kQBPermissionErr;
  InternedString schemeString(db, scheme);
  InternedString handlerString(db, handler);
  // Either string may have failed alone; the wrappers release whichever one was created. A null
  // scheme or handler also ends here if validation let it pass.
  if (!schemeString.id() || !handlerString.id()) return kQBDataErr;
  // A scheme handler is set for all roles at once, which is why this function takes no role mask,
  // and why the removal below takes every handler of the tag.
  QBHandlerPref::SetRoleHandlerForTag(db, schemeString.id(), kQBBindingMapURLScheme, kQBHandlerPrefAllRoles,
                                      handlerString.id(), version);
  _QBDatabaseCommit(db);
  return 0;
}

OSStatus _QBServer_RemoveSchemeHandler(KRStringRef scheme) {
  OpenedContext context;
  if (OSStatus status = context.status()) return status;
  _QBDatabase* db = context.db();
  // A null scheme and one unknown to the database both give 0 and the same error.
  const VXStringID tag = scheme ? _QBDatabaseGetStringForKRString(db, scheme, true) : 0;
  if (!tag) return kQBDataErr;
  QBHandlerPref::RemoveHandlersForTag(db, tag, kQBBindingMapURLScheme);
  _QBDatabaseCommit(db);
  return 0;
}

// Clears every handler preference in one commit. Unlike changeDurably, it does not write the
// journal itself: it arms the save timer and returns true before the save has happened.
Boolean _QBServer_RemoveAllHandlers(kr::Ref<const RZError>* outError) {
  QBContext context;
  if (!_QBContextInitReturningError(&context, outError)) return false;
  QBHandlerPref::RemoveAll(context.db.get());
  _QBDatabaseCommit(context.db.get());
  _QBContextDestroy(&context);
  _QBArmSaveTimer(kQBSaveDatabaseChanged | kQBSaveHandlerPrefsChanged);
  return true;
}

namespace Quaybell::ServerHandlerPrefs {

// Runs a change and reports success only once the preferences are written. The change is expected
// to commit its own work, as the setters above do with contexts of their own; this context serves
// the journal and the rollback.
OSStatus changeDurably(const std::function<OSStatus()>& change) {
  OpenedContext context;
  if (OSStatus status = context.status()) return status;
  // A change that fails returns its own error, and nothing is written or restored.
  if (OSStatus status = change()) return status;
  const OSStatus saved = QBHandlerPref::SaveToJournal(context.db());
  if (saved == 0) return 0;
  // The units go back to what the file holds (the preferences keep the
  // file's contents when a write fails), so nothing is answered, shown or
  // saved later as a choice that a restart would lose.
  QB_LOG_ERROR(log(), "The handler change is rolled back: writing the handler preferences failed with %ld",
               long(saved));
  // CopyHandlers hands over an owned array, which must live until Restore has read it. The
  // restored units are then committed, and the caller gets the write error, not 0.
  kr::Ref<KRArrayRef> stored = kr::adopt(QBHandlerPref::CopyHandlers());
  (void)QBHandlerPref::Restore(context.db(), stored.get());
  _QBDatabaseCommit(context.db());
  return saved;
}

}  // namespace Quaybell::ServerHandlerPrefs

namespace {

// The removal itself, where the database may be written.
void removeAllWithBundleIDNow(KRStringRef bundleIdentifier, const QBHandlerPrefRemovalCompletion& completion) {
  // Calls the completion exactly once on every path, and after the context is destroyed wherever
  // one was opened, so the callback does not run with this database context still open.
  QBContext context;
  kr::Ref<const RZError> error;
  if (!_QBContextInitReturningError(&context, &error)) {
    QB_LOG_ERROR(log(), "Error getting the database context when removing handler prefs for %@: %@", bundleIdentifier,
                 error.get());
    completion(false, error.get());
    return;
  }
  _QBDatabase* db = context.db.get();
  const VXStringID string = _QBDatabaseGetStringForKRString(db, bundleIdentifier, true);
  // An identifier the database has no string for cannot match a stored handler, so it is answered
  // as an application not found, without touching the preferences.
  if (!string) {
    _QBContextDestroy(&context);
    QB_LOG_INFO(log(), "Unable to remove all prefs with bundleID %{public}@, returning kQBApplicationNotFoundErr",
                bundleIdentifier);
    completion(false, Quaybell::makeRZError(RZOSStatusErrorDomain, kQBApplicationNotFoundErr,
                                            "_QBHandlerPrefRemoveAllWithBundleID", __LINE__)
                          .get());
    return;
  }
  QBHandlerPref::RemoveRoleHandlersMatchingBundleID(db, string);
  OSStatus saved = 0;
  if (__QBDefaultsGetSharedInstance()->isServer()) {
    // Durable before the caller hears of it, or rolled back to what the
    // file holds and refused.
    saved = QBHandlerPref::SaveToJournal(db);
    if (saved) (void)QBHandlerPref::Restore(db, kr::adopt(QBHandlerPref::CopyHandlers()).get());
    // Runs after a successful write and after a rollback alike, since both have changed the units.
    // The timer is armed only on success.
    _QBDatabaseCommit(db);
    if (!saved) _QBArmSaveTimer(kQBSaveDatabaseChanged | kQBSaveHandlerPrefsChanged);
  }
  _QBContextDestroy(&context);
  if (saved) {
    QB_LOG_ERROR(log(), "Removing handler prefs for %@ is rolled back: writing them failed with %ld", bundleIdentifier,
                 long(saved));
    completion(false, Quaybell::makeRZErrorWithDebugDescription(RZOSStatusErrorDomain, saved,
                                                                "_QBHandlerPrefRemoveAllWithBundleID", __LINE__,
                                                                "The handler preferences could not be written.")
                          .get());
    return;
  }
  completion(true, nullptr);
}

}  // namespace

void _QBHandlerPrefRemoveAllWithBundleID(KRStringRef bundleIdentifier, QBHandlerPrefRemovalCompletion completion) {
  // Calling an empty std::function throws, so a missing completion is replaced by one that does
  // nothing, and the later code can call it without a test.
  if (!completion) completion = [](bool, const RZError*) {};
  // Returns before the transaction begins, so this path needs no matching end.
  if (!bundleIdentifier) {
    completion(false, Quaybell::makeRZError(RZOSStatusErrorDomain, kQBParamErr, "_QBHandlerPrefRemoveAllWithBundleID",
                                            __LINE__)
                          .get());
    return;
  }
  // Keeps the process from being ended in the middle of the removal.
  dwq_transaction_begin();
  _QBDefaults* defaults = __QBDefaultsGetSharedInstance();
  // Holds the identifier for the asynchronous write, which may run after the caller has let go of
  // its own reference.
  kr::Ref<KRStringRef> identifier(bundleIdentifier);
  if (defaults->isServer()) {
    QBDBExecutionContext* execution = QBDBExecutionContext::sharedServerInstance();
    // No write will be queued, so this path must report the failure and end the transaction
    // itself.
    if (!execution) {
      completion(false, Quaybell::makeRZError(RZOSStatusErrorDomain, kQBDataUnavailableErr,
                                              "_QBHandlerPrefRemoveAllWithBundleID", __LINE__)
                            .get());
      dwq_transaction_end();
      return;
    }
    // The block captures the identifier and the completion by value and ends the transaction after
    // the removal. The return that follows skips the end at the bottom; without it the transaction
    // would be ended twice.
    execution->performAsyncWrite([identifier, completion](QBDBExecutionContext*, const RZError*) {
      removeAllWithBundleIDNow(identifier.get(), completion);
      dwq_transaction_end();
    });
    return;
  }
  // A process with a server passes the request on, and one without a server does the removal
  // itself, here and now.
  if (defaults->hasServer()) {
    Quaybell::HandlerRequests::removeAllHandlerPrefsForBundleID(identifier.get(), completion);
  } else {
    removeAllWithBundleIDNow(identifier.get(), completion);
  }
  // Balances the begin for the two routes that did not queue a write.
  dwq_transaction_end();
}
