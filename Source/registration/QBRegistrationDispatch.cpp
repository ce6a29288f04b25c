// Registration requests carried to the daemon or into this process's own
// database, the daemon's entry that writes one, its I/O queue and its seeded
// state.
#include "registration/QBRegistrationDispatch.h"

#include "Kelvane/KRNumber.h"
#include "Ostrabase/RZDistributedNotificationCenter.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/database/QBDatabaseSave.h"
#include "Quaybell/database/QBSession.h"
#include "Quaybell/registration/QBRegistrationInfo.h"
#include "Quaybell/tables/QBBundleTable.h"
#include "base/QBAssertions.h"
#include "VXStore/VXString.h"
#include "base/QBImmortal.h"
#include "filesystem/FSNode.h"
#include "registration/QBBundleReadingServices.h"
#include "registration/QBInstallStepLog.h"
#include "registration/QBRegistrationRequests.h"
#include "tables/QBRegistrationServices.h"
#include "registration/QBBodies.h"

namespace {

using namespace Quaybell;


// Both tests are needed: the daemon itself is excluded by isServer, and a process with no daemon
// by hasServer. Either of those registers in process.
bool isClientWithDaemon() {
  _QBDefaults* defaults = __QBDefaultsGetSharedInstance();
  return defaults->hasServer() && !defaults->isServer();
}

// Bundle reading's registration in this process's database, on `request`.
QB_NODISCARD OSStatus registerHere(QBContext* context, const QBRegistrationInfo* request, KRDataRef bookmark, KRURLRef url,
                      KRDictionaryRef installationDictionary, uint32_t* unitOut, kr::Ref<KRArrayRef>* childItemsOut,
                      uint8_t* childItemsTrustedOut) {
  Boolean trusted = false;
  const OSStatus status = bundleReadingServices()._QBServerCreateBundleDataAndRegister(
      context, request, bookmark, url, installationDictionary, unitOut, childItemsOut, &trusted);
  if (childItemsTrustedOut) *childItemsTrustedOut = trusted;
  return status;
}

// Posts the notification of a newly registered bundle from the I/O queue.
void postApplicationRegistered(_QBDatabase* db, uint32_t unit, uint32_t options) {
  // The notification is built here, while the caller's context still holds the database open. The
  // block captures only the finished notification by reference count, never the database or the
  // unit, so it may run after the context is gone.
  kr::Ref<const RZNotification> notification = kr::Ref<const RZNotification>::adopt(
      _QBBundleGetRegistrationNotification(db, unit, options, KRSTR("com.orvane.Quaybell.applicationRegistered")));
  // With no notification to send, nothing is queued and the registration's result is unaffected.
  if (!notification) return;
  _QBServer_GetIOQueue().async([notification] {
    (void)RZDistributedNotificationCenter::defaultCenter()->postNotification(
        notification.get(), RZDistributedNotificationDeliverImmediately);
  });
}

kr::Ref<KRNumberRef> statusNumber(OSStatus status) {
  // The status is widened first because KRNumberCreate reads eight bytes through the pointer for
  // the 64-bit type, while an OSStatus has four.
  const int64_t value = status;
  return kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt64Type, &value));
}

// Being constinit, the holder needs no initializer at load, so its state does not depend on the
// order in which files are initialized.
constinit Immortal<dispatch::Queue> gIOQueue{[] { return dispatch::Queue::serial("com.orvane.qbd.registrationIO"); }};

}  // namespace

OSStatus _QBDispatchRegistration(QBContext* context, const QBRegistrationInfo* request, KRDataRef bookmark,
                                 KRURLRef bundleURL, KRDictionaryRef installationDictionary, uint32_t* unitOut,
                                 kr::Ref<KRArrayRef>* childItemsOut, uint8_t* childItemsTrustedOut) {
  // A missing request counts as options 0, so a client with a daemon still sends it there instead
  // of registering in process.
  const uint32_t options = request ? request->options : 0;
  if (isClientWithDaemon() && !(options & kQBRegisterInProcess))
    return _QBRegisterItemInfo(request, bookmark, nullptr, bundleURL, installationDictionary, unitOut, childItemsOut,
                               childItemsTrustedOut);
  // leak gives up the copy's reference and adopt takes it over, so the count stays balanced
  // through the cast. The copy is what lets the retry below set a bit without touching the
  // caller's request.
  kr::Ref<QBRegistrationInfo> copy =
      request ? kr::Ref<QBRegistrationInfo>::adopt(static_cast<QBRegistrationInfo*>(request->mutableCopy().leak()))
              : QBRegistrationInfo::init();
  OSStatus status = registerHere(context, copy.get(), bookmark, bundleURL, installationDictionary, unitOut,
                                 childItemsOut, childItemsTrustedOut);
  // Trust is this process's own to decide only over its own database: the
  // daemon, and a client writing the daemon's store in process, keep the
  // refusal.
  _QBDefaults* defaults = __QBDefaultsGetSharedInstance();
  // Three kinds of process reach this point: the daemon (isServer), a client that asked for
  // in-process work (hasServer), and a process with neither. Only the last gives true.
  const bool ownDatabase = !defaults->hasServer() && !defaults->isServer();
  // The test for the trusted bit keeps the retry from repeating an attempt that already had it.
  // Other errors are returned as they are.
  if (status == kQBUntrustedReplacementErr && ownDatabase && !(copy->options & kQBRegisterTrusted)) {
    QB_LOG_DEFAULT(*_QBInstallLog(), "Retrying registration of %@ with trusted bit", bundleURL);
    copy->options |= kQBRegisterTrusted;
    // The second attempt writes to the same outputs and replaces the status, so the caller sees
    // only its result. There is no third attempt.
    status = registerHere(context, copy.get(), bookmark, bundleURL, installationDictionary, unitOut, childItemsOut,
                          childItemsTrustedOut);
  }
  return status;
}

OSStatus _QBRegisterDirectoryNode(QBContext* context, const FSNode* node, const QBRegistrationInfo* request,
                                  KRDataRef bookmark, KRDictionaryRef installationDictionary,
                                  kr::Ref<KRArrayRef>* childItemsOut, uint8_t* childItemsTrustedOut,
                                  uint32_t* unitOut) {
  // The URL is borrowed from the node, so the node has to stay alive until the dispatch returns. A
  // null node and a node without a URL both end in kQBParamErr.
  KRURLRef url = node ? node->URL() : nullptr;
  if (!url) return kQBParamErr;
  return _QBDispatchRegistration(context, request, bookmark, url, installationDictionary, unitOut, childItemsOut,
                                 childItemsTrustedOut);
}

OSStatus _QBRegisterItemInfo(const QBRegistrationInfo* request, KRDataRef bookmark, KRDataRef diskImageBookmark,
                             KRURLRef bundleURL, KRDictionaryRef installationDictionary, uint32_t* unitOut,
                             kr::Ref<KRArrayRef>* childItemsOut, uint8_t* childItemsTrustedOut) {
  // The results are gathered in a local item first, which is what keeps the caller's outputs
  // untouched when the call fails.
  Registration::RegisteredItem item;
  const OSStatus status =
      Registration::registerItemInfo(request, bookmark, diskImageBookmark, bundleURL, installationDictionary, &item);
  if (status != 0) return status;
  if (unitOut) *unitOut = item.unit;
  // Moving hands over the item's reference; the caller's previous array, if it had one, is
  // released by the assignment.
  if (childItemsOut) *childItemsOut = std::move(item.childItems);
  if (childItemsTrustedOut) *childItemsTrustedOut = item.childItemsTrusted;
  return 0;
}

OSStatus _QBServer_RegisterItemInfo(const QBRegistrationInfo* request, KRDataRef bookmark,
                                    KRDictionaryRef registrationData, KRDictionaryRef installationDictionary,
                                    uint32_t* unitOut, uint32_t* wrappedBundleUnitOut, Boolean* childItemsTrustedOut,
                                    kr::Ref<KRStringRef>* bundleIdentifierOut) {
  // The start is logged before the request is checked. Every branch below falls through to the
  // finish call at the end, so the two entries stay paired; an early return added between them
  // would break that.
  _QBLogStepStart(Registration::kInstallStepRegistration, false, nullptr, KRSTR("_QBServerRegisterItemInfo begin"));
  OSStatus status = 0;
  kr::Ref<KRStringRef> identifier;
  if (!request) {
    status = kQBParamErr;
  } else if (request->version != kQBRegistrationInfoVersion) {
    // A request of another version is turned away before its other fields are used, since their
    // layout or meaning may differ.
    QB_LOG_ERROR(*_QBDefaultLog(), "%{public}s: registration info version should be %llu but is %llu",
                 __PRETTY_FUNCTION__, (unsigned long long)kQBRegistrationInfoVersion,
                 (unsigned long long)request->version);
    status = kQBServerCommunicationError;
  } else {
    QBContext context;
    // If the context cannot be opened, its status goes straight to the finish log and the outputs
    // are left alone.
    status = _QBContextInit(&context);
    if (status == 0) {
      // Both start at zero so that a registration that fails without setting them reports no unit
      // and posts no notification.
      uint32_t unit = 0;
      Boolean registeredNew = false;
      status = bundleReadingServices()._QBServerItemInfoRegistration(&context, request, bookmark, registrationData,
                                                                     installationDictionary, &unit, wrappedBundleUnitOut,
                                                                     &registeredNew, childItemsTrustedOut);
      _QBDatabase* db = context.db.get();
      if (status == 0) {
        kr::Ref<const RZError> ignored;
        // The daemon must have written to its own local database, since that is the one committed
        // and saved next. The check compares object identity, and a local database that could not
        // be obtained fails it as well, which is why the error itself is not looked at.
        kr::Ref<_QBDatabase> local = kr::Ref<_QBDatabase>::adopt(_QBServer_CopyLocalDatabase(&ignored));
        if (local.get() != db)
          raiseAssertionFailure(__PRETTY_FUNCTION__, "QBServerInterface",
                                "server local database differed from context after registration?");
        // The commit comes before the save timer and before the notification, so both follow a
        // completed change. A failed registration reaches none of the three.
        _QBDatabaseCommit(db);
        _QBArmSaveTimer(kQBSaveDatabaseChanged | kQBSavePackageExtensionsChanged);
      }
      // Plug-ins and other actions skip this block: they post nothing, and their identifier output
      // is set to null below.
      if (request->action == kQBRegistrationActionRegisterBundle && unit != 0) {
        if (status == 0 && registeredNew) {
          postApplicationRegistered(db, unit, request->options);
        } else if (status == 0) {
          QB_LOG_DEFAULT(*_QBRegistrationLog(),
                         "Registration succeeded, but did not actually register anything new; returning existing "
                         "bundle 0x%llx and not sending app-registered notification.",
                         (unsigned long long)unit);
        }
        // The unit is looked up only when the caller wants the identifier, so otherwise the finish
        // log has none either. This does not depend on the status: a failed registration that
        // still names a unit can return its identifier.
        const QBBundleData* data = bundleIdentifierOut ? _QBBundleGet(db, unit) : nullptr;
        // The string is copied out of the store here because the bundle data is read through the
        // database, which the context releases next.
        if (data && data->base.exactIdentifier)
          identifier = kr::adopt(_VXStringCopyKRString(db->store(), data->base.exactIdentifier));
      }
      _QBContextDestroy(&context);
      // The assignment also happens when no identifier was found, replacing an old value with
      // null. The local reference remains for the finish log.
      if (bundleIdentifierOut) *bundleIdentifierOut = identifier;
      if (unitOut) *unitOut = unit;
    }
  }
  _QBLogStepFinished(Registration::kInstallStepRegistration, status == 0, identifier.get(),
                     KRSTR("_QBServerRegisterItemInfo result = %@"), statusNumber(status).get());
  return status;
}

dispatch::Queue _QBServer_GetIOQueue() { return *gIOQueue; }

Boolean _QBServer_SetDatabaseIsSeeded(Boolean seeded) {
  // The session is told first, so its seeding state changes even when the context cannot be opened
  // and the function returns false. False therefore covers both an unchanged database and one that
  // was not reached.
  _QBDatabaseSessionSetSeedingInProgress(!seeded);
  QBContext context;
  if (_QBContextInit(&context) != 0) return false;
  _QBDatabase* db = context.db.get();
  // Converting to bool makes every nonzero value equal to true. With a seeded database, passing 0
  // marks seeding in progress, stores false, commits and returns true; passing 0 again finds no
  // difference and returns false.
  const bool changed = db->isSeeded() != bool(seeded);
  if (changed) {
    db->setSeeded(seeded);
    _QBDatabaseCommit(db);
  }
  _QBContextDestroy(&context);
  return changed;
}

namespace {

void installDispatch() {
  RegistrationServices bodies = Hooks<RegistrationServices>::get();
  bodies._QBServer_GetIOQueue = &_QBServer_GetIOQueue;
  Hooks<RegistrationServices>::install(bodies);
}

}  // namespace

void Quaybell::Installation::installRegistrationDispatch() {
  ::installDispatch();
}
