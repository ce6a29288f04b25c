// Change observers, and databases that one process pushes to another.
#include "DWQ/DWQ.h"
#include "System/AuditToken.h"
#include "QBContextErrors.h"
#include "QBDatabaseContext.h"
#include "QBDReadServiceClient.h"
#include "QBSession.h"
#include "Quaybell/base/QBCallerIdentity.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/base/QBDispatchUtils.h"
#include "Quaybell/base/QBLogging.h"
#include "database/QBDBHeader.h"
#include "database/QBDatabase.h"
#include "database/QBDatabaseStore.h"
#include "database/QBDatabaseStoreNode.h"
#include "base/QBImmortal.h"

#include <unistd.h>

#include <cstring>
#include <mutex>
#include <vector>

using namespace Quaybell;
using namespace Quaybell::Database;

// Carries database changes between processes in two ways. An observer registers for the update
// notification of a session; when it arrives, a coalesced delivery on the notification queue opens
// a fresh context and runs the observer's block. For pushed databases, one side packs the store's
// path and a descriptor into a DWQ dictionary, and the other side checks the sender, the store and
// its cache GUID before installing it as the local database. Adding and removing observers goes
// through barriers on the same queue, so the list needs no lock.
RZ_REGISTER_CLASS(_QBChangeObserver, RZObject);

namespace {

const Log::Handle& log() { return *_QBDatabaseGetLog(); }

// Every live observer; touched only on the notification queue.
std::vector<kr::Ref<_QBChangeObserver>>& changeObservers() {
  // The barriers that add and remove entries run alone on the queue and in the order they were
  // queued.
  static constinit Immortal<std::vector<kr::Ref<_QBChangeObserver>>> observers;
  return *observers;
}

// Runs the observer's block with a fresh context of its domain.
void deliverChange(const kr::Ref<_QBChangeObserver>& observer) {
  // A delivery already scheduled can still arrive after the observer was removed; removal empties
  // the block, and this test turns such a late delivery into nothing.
  if (!observer->block) return;
  Database::Context context;
  // If no context can be opened, this delivery is skipped without a report, and the observer next
  // hears of a change with the next notification. The context ends with this function, so the
  // block must not keep the pointer.
  if (QBContext* c = context._get(observer->domain.get(), 0)) observer->block(c);
}

kr::Ref<KRStringRef> keyText(QBSessionKey key) { return kr::Ref<KRStringRef>::adopt(_QBSessionKeyCopyDescription(key)); }

}  // namespace

// Returns a borrowed pointer, or null when context, database or block is missing. The observer
// stays alive through the list and the token's handler until it is removed, so a caller that wants
// it longer takes a reference.
_QBChangeObserver* _QBContextAddChangeObserver(QBContext* context, const _QBDServiceDomain* domain,
                                              std::function<void(QBContext*)> block) {
  if (!context || !context->db || !block) return nullptr;
  if (!domain) domain = _QBDServiceDomain::defaultServiceDomain();
  const QBSessionKey key = context->db->sessionKey();
  const QBSessionKey implied = domain->resolvedSessionKey();
  // A mismatch is only logged and the registration goes on: the notification to listen for comes
  // from the context's key, while the contexts handed to the block are opened on the domain.
  if (!sessionKeysEqual(key, implied))
    QB_LOG_FAULT(log(), "Adding change observer for context with session key %@ but service domain %@ implied session key %@",
                 keyText(key), domain, keyText(implied));
  kr::Ref<_QBChangeObserver> observer = _QBChangeObserver::make();
  observer->block = std::move(block);
  observer->uid = key.uid;
  // The domain is kept by reference because deliveries use it long after this call has returned.
  observer->domain = kr::Ref<const _QBDServiceDomain>(domain);
  const dispatch::Queue& queue = changeNotificationQueue();
  _QBChangeObserver* raw = observer.get();
  // The token's handler holds the observer; removing the observer cancels
  // the token, which ends that cycle.
  observer->notifyToken = notifyd::NotifyToken::RegisterDispatch(
      __QBDefaultsGetSharedInstance()->databaseUpdateNotificationNameForSessionKey(key).get(), queue, [observer] {
        // The flag belongs to this observer, so notifications are coalesced for each observer
        // separately. The work runs on the queue that also handles removal.
        _QBDispatchCoalescedAfterDelay(&observer->coalescingFlag, changeNotificationQueue(), 0.25,
                                       [observer] { deliverChange(observer); });
      });
  // Queued before the pointer is returned, so a removal asked for right after this call finds the
  // observer already in the list.
  queue.barrierAsync([observer] { changeObservers().push_back(observer); });
  return raw;
}

// Takes effect later, when the barrier runs; a delivery may still happen between this call and
// that moment. Removing null, or an observer no longer in the list, does nothing.
void _QBContextRemoveChangeObserver(_QBChangeObserver* observer) {
  if (!observer) return;
  // Keeps the observer alive until the barrier has run, whatever the caller does with its own
  // reference.
  kr::Ref<_QBChangeObserver> held(observer);
  changeNotificationQueue().barrierAsync([held] {
    auto& all = changeObservers();
    for (auto it = all.begin(); it != all.end(); ++it) {
      if (it->get() != held.get()) continue;
      // Emptying the block also releases what it captured, without waiting for the last reference
      // to the observer to go.
      held->block = nullptr;
      held->notifyToken.cancel();
      all.erase(it);
      // The erase invalidates the iterator, so the loop must end here.
      return;
    }
  });
}

// ---- Pushed databases --------------------------------------------------------------

namespace {

// Holds the no-server lock for the scope when the process has one.
struct NoServerScope {
  // Read once, so the destructor unlocks the same lock the constructor took, or none if there was
  // none.
  dispatch::RecursiveLock* lock = _QBDatabaseGetNoServerLock();
  NoServerScope() {
    if (lock) lock->lock();
  }
  ~NoServerScope() {
    if (lock) lock->unlock();
  }
};

// The cache GUID of the daemon's own store for key: the local database's
// when the process has one, else the store the daemon serves now.
bool daemonLineage(QBSessionKey key, uint8_t guid[16]) {
  // Writes the GUID only when it returns true; on false the caller's buffer is untouched.
  kr::Ref<const RZError> ignored;
  kr::Ref<_QBDatabase> local = copyLocalDatabase(key, &ignored);
  // A database marked as forced was installed by _QBContextObserveChange. It cannot vouch for the
  // next pushed one, so the store served by the daemon is asked instead.
  if (local && !local->isForcedForRemoteUpdates()) {
    _QBDatabaseGetCacheGUIDBytes(local.get(), guid);
    return true;
  }
  if (!__QBDefaultsGetSharedInstance()->hasServer()) return false;
  kr::Ref<KRURLRef> url;
  kr::Ref<VXStoreRef> store;
  if (!_QBCopyServerStore(_QBDServiceDomain::defaultServiceDomain(), kQBDatabaseContextAccessOptionIfAvailable, &url,
                          &store, &ignored))
    return false;
  // This database has no node and serves only to read the GUID from the store; it is released on
  // return.
  kr::Ref<_QBDatabase> served = kr::Ref<_QBDatabase>::adopt(_QBDatabaseCreate(nullptr, key, store.get(), &ignored));
  if (!served) return false;
  _QBDatabaseGetCacheGUIDBytes(served.get(), guid);
  return true;
}

// Only logs; the caller still has to return false itself.
void refusePushed(const char* why) {
  QB_LOG_ERROR(log(), "Could not replace the local QB database with a pushed copy: %{public}@", kr::makeString(why));
}

}  // namespace

void _QBContextObserveChange(QBContext* context) {
  if (!context || !context->db) return;
  NoServerScope scope;
  // The mark is set before the database becomes the local one, so daemonLineage can tell it from
  // one the process opened itself. All three steps are made under the no-server lock when the
  // process has one.
  context->db->setForcedForRemoteUpdates(true);
  _QBSetLocalDatabase(context->db.get());
  _QBSetCurrentProcessMayMapDatabase(true);
}

void _QBContextReleaseObservedChange(QBContext* context) {
  if (!context || !context->db) return;
  NoServerScope scope;
  _QBReleaseLocalDatabaseEvenIfForced(context->db->sessionKey());
  // Undoes the permission forced on by _QBContextObserveChange by working it out again from this
  // process's own audit token.
  _QBSetCurrentProcessMayMapDatabase(_QBAuditTokenMayMapDatabase(_QBGetAuditTokenForSelf()));
}

// Always returns a dictionary that the caller must release. A path or store that cannot be had is
// logged and left out, and observeDatabaseChange4Pagewright refuses an object without either key.
dwq_object_t _QBDatabaseCreateDWQObjectForNodeAndStore(KRURLRef node, VXStoreRef store) {
  dwq_object_t object = dwq_dictionary_create(nullptr, nullptr, 0);
  kr::Ref<KRStringRef> path = node ? kr::Ref<KRStringRef>::adopt(KRURLCopyFileSystemPath(node, kKRURLPOSIXPathStyle))
                                   : nullptr;
  if (path)
    dwq_dictionary_set_string(object, "path", KRStringGetCStringPtr(path.get(), kKRStringEncodingUTF8));
  else
    QB_LOG_ERROR(log(), "could not get file system representation of store node while making DWQ object: %@", node);
  OSStatus status = 0;
  int fd = store ? _VXStoreCreateDWQRepresentation(store, &status) : -1;
  if (fd >= 0) {
    dwq_dictionary_set_fd(object, "store", fd);
    ::close(fd);
  } else {
    kr::Ref<const RZError> error;
    // With a null store nothing has set a status, so the 0 is replaced by a parameter error;
    // otherwise the log would show success.
    _QBGetRZErrorFromOSStatus(status ? status : kQBParamErr, &error);
    QB_LOG_ERROR(log(), "could not create DWQ representation of store while making DWQ object: %@", error);
  }
  dwq_dictionary_set_uint64(object, "insecureProcessID", static_cast<uint64_t>(getpid()));
  return object;
}

kr::Ref<_QBChangeObserver> QBDatabaseContext::addDatabaseChangeObserver4Pagewright(PushedObjectHandler handler) {
  if (!handler) return nullptr;
  // Declared at the top of the function because the context opened from it is still in use for the
  // first push at the end.
  Database::Context opened;
  QBContext* context = _QBDatabaseContextGetCurrentContext();
  if (!context) context = opened;
  if (!context) return nullptr;
  // The object is released as soon as the handler returns, so a handler that sends it later must
  // retain it.
  auto push = [handler](QBContext* c) {
    kr::Ref<KRURLRef> url = nodeURL(c->db->node());
    dwq_object_t object = _QBDatabaseCreateDWQObjectForNodeAndStore(url.get(), c->db->store());
    handler(object);
    dwq_release(object);
  };
  kr::Ref<_QBChangeObserver> observer(_QBContextAddChangeObserver(context, nullptr, push));
  // The receiver gets the present database at once instead of waiting for a change. This first
  // call runs on the caller's thread, the later ones on the notification queue, so the handler has
  // to cope with both.
  if (observer) push(context);
  return observer;
}

void QBDatabaseContext::removeDatabaseChangeObserver4Pagewright(_QBChangeObserver* observer) {
  _QBContextRemoveChangeObserver(observer);
}

// Nothing in the process changes until every check has passed: shape, sender, user, store contents
// and GUID, in that order. Any false return leaves the local database as it was.
bool QBDatabaseContext::observeDatabaseChange4Pagewright(dwq_object_t object) {
  if (!object || dwq_get_type(object) != DWQ_TYPE_DICTIONARY) return false;
  const char* path = dwq_dictionary_get_string(object, "path");
  dwq_object_t storeValue = dwq_dictionary_get_value(object, "store");
  if (!path || !storeValue || dwq_get_type(storeValue) != DWQ_TYPE_FD) {
    QB_LOG_ERROR(log(),
                 "Could not replace the local QB database with a pushed copy because the pushed DWQ object was "
                 "malformed.");
    return false;
  }
  // The sender is the kernel's peer of the connection the object came in
  // on, never the process ID the object states.
  dwq_connection_t sender = dwq_dictionary_get_remote_connection(object);
  if (!sender) {
    refusePushed("the object did not come from another process");
    return false;
  }
  audit_token_t token;
  dwq_connection_get_audit_token(sender, &token);
  if (sys::isNullAuditToken(token)) {
    refusePushed("the sender is not known");
    return false;
  }
  const uid_t peer = audit_token_to_euid(token);
  // A process running as user 501 accepts pushes from 501 and from root, and refuses one from 502.
  if (peer != geteuid() && peer != 0) {
    refusePushed("the sender runs as another user");
    return false;
  }
  QB_LOG_DEFAULT(log(), "Replacing local QB database with a copy pushed by process %llu.",
                 static_cast<unsigned long long>(token.val[sys::kAuditTokenProcessID]));
  int fd = dwq_dictionary_dup_fd(object, "store");
  OSStatus status = 0;
  kr::Ref<VXStoreRef> store = kr::Ref<VXStoreRef>::adopt(fd >= 0 ? _VXStoreCreateWithDWQRepresentation(fd, &status) : nullptr);
  // The descriptor was duplicated for this function and is closed on every path, whether or not a
  // store came out of it.
  if (fd >= 0) ::close(fd);
  if (!store || !_VXStoreValidate(store.get(), kVXStoreValidateContents)) {
    refusePushed("the pushed store is damaged");
    return false;
  }
  // The session is that of this process's effective user; nothing in the pushed object can choose
  // another.
  const QBSessionKey key{static_cast<uint32_t>(geteuid()), false};
  kr::Ref<const RZError> error;
  kr::Ref<FSNode> node = makeNodeWithPath(kr::makeString(path).get());
  kr::Ref<_QBDatabase> db = kr::Ref<_QBDatabase>::adopt(_QBDatabaseCreate(node.get(), key, store.get(), &error));
  if (!db) {
    QB_LOG_ERROR(log(), "Could not replace the local QB database with a pushed copy: %@", error);
    return false;
  }
  uint8_t pushed[16] = {}, own[16] = {};
  _QBDatabaseGetCacheGUIDBytes(db.get(), pushed);
  // Both GUIDs are compared over all 16 bytes. If the daemon's own GUID cannot be found there is
  // nothing to compare with, and the push is refused as well.
  if (!daemonLineage(key, own) || std::memcmp(pushed, own, 16) != 0) {
    refusePushed("the pushed store is not the daemon's");
    return false;
  }
  QBContext context{db};
  _QBContextObserveChange(&context);
  return true;
}

void QBDatabaseContext::getSystemContentDatabaseObject4Pagewright(SystemContentHandler handler) {
  if (!handler) return;
  MapDB::ReadClient::forDomain(nullptr).fetchSystemContentStore([handler = std::move(handler)](MapDB::FetchReply reply) {
    if (!reply.succeeded()) {
      // A reply without a store and without an error is the daemon's fault,
      // never a success.
      kr::Ref<const RZError> error =
          reply.error ? reply.error
                      : makeError(RZOSStatusErrorDomain, kQBDataErr, "getSystemContentDatabaseObject4Pagewright",
                                  "The daemon's reply holds no store.");
      // The handler is called once for a reply, with either an object or an error and never both.
      // The error is released when this function returns.
      handler(nullptr, error.get());
      return;
    }
    dwq_object_t object = _QBDatabaseCreateDWQObjectForNodeAndStore(reply.node.get(), reply.store.get());
    handler(object, nullptr);
    dwq_release(object);
  });
}

// Opens a context on the default domain just to learn which session to release. If that fails,
// nothing is released.
void QBDatabaseContext::releaseObservedDatabase4Pagewright() {
  Database::Context context;
  if (QBContext* c = context) _QBContextReleaseObservedChange(c);
}
