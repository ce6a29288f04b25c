// A daemon instance's side of dissemination: check-in, catching up, and the
// updates the service pushes.
#include "daemon/QBDDisseminationClient.h"

#include <cassert>
#include <mutex>

#include "DWQ/DWQTransaction.h"
#include "Kelvane/KRNumber.h"
#include "Quaybell/base/KRValueReaders.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/base/QBServiceArguments.h"
#include "Quaybell/database/QBDatabaseSave.h"
#include "Quaybell/registration/QBAppUnregistration.h"
#include "System/InstallMachinery.h"
#include "base/NotifyToken.h"
#include "base/QBErrors.h"
#include "base/QBHookSlot.h"
#include "base/QBServiceReplies.h"
#include "bundlereading/QBInstallDictionary.h"
#include "bundlereading/QBServerRecordUpdate.h"
#include "daemon/QBDContainerizedBundleInfo.h"
#include "daemon/QBDDisseminationInterface.h"
#include "daemon/QBDDisseminationService.h"
#include "daemon/QBDModifyReplies.h"
#include "registration/QBRegistrationDispatch.h"
#include "tables/QBInstallMachineryServices.h"
#include "daemon/QBBodies.h"

// Brings this daemon's database in line with the containerized bundles the service reports.
// Starting registers for the service's started notification and sends a check-in; the reply is
// compared with the local snapshot, and each identifier that differs goes through
// updateOutOfDateBundleID, which plans the change and writes it on the registration I/O queue.
// Notices pushed later enter through the shared implementation object and use that same update, or
// a metadata write. The current connection belongs to the client queue and the lookup function to
// a lock. A static object at the end hooks these functions up for the modify service and seeding.
RZ_REGISTER_CLASS(_QBDDisseminationClientImplementation, RZObject);

namespace {

using namespace Quaybell::Dissemination;

const Log::Handle& log() { return *_QBDisseminationLog(); }

// Marks the client queue, so that work meant for it can check where it runs.
constexpr char kClientQueueKey = 0;

ContainerizedAppInfoLookup platformLookup() {
  return [](KRStringRef bundleID, kr::Ref<const RZError>* error) {
    return DeployraCopyContainerizedAppInfoForQuaybell(bundleID, nullptr, error);
  };
}

std::mutex gLookupLock;  // guards lookupSlot(); nothing nests inside
ContainerizedAppInfoLookup& lookupSlot() {
  static auto* slot = new ContainerizedAppInfoLookup(platformLookup());
  return *slot;
}

// Returns a copy, so the lock is released before the lookup runs and a replacement made meanwhile
// cannot destroy the function in use.
ContainerizedAppInfoLookup currentLookup() {
  std::lock_guard lock(gLookupLock);
  return lookupSlot();
}

// The current connection; touched on the client queue only.
kr::Ref<RZDWQConnection>& currentConnection() {
  // Allocated once and never freed, so work still on the queue at process exit does not meet a
  // destroyed reference.
  static auto* connection = new kr::Ref<RZDWQConnection>();
  return *connection;
}

bool boolValue(KRDictionaryRef dictionary, const char* key) {
  return _QBGetBooleanFromKRType(KRDictionaryGetValue(dictionary, kr::constantString(key)));
}

// A value of another type counts as absent: a ParallelPlaceholderPath that is a number, say, adds
// no placeholder to the plan.
KRStringRef stringValue(KRDictionaryRef dictionary, const char* key) {
  const void* value = KRDictionaryGetValue(dictionary, kr::constantString(key));
  return value && KRGetTypeID(value) == KRStringGetTypeID() ? static_cast<KRStringRef>(value) : nullptr;
}

// The items of the install machinery's answer, collapsed per application.
kr::Ref<KRDictionaryRef> collapsed(KRDictionaryRef info) {
  // A null answer, a missing "Items" and an "Items" that is not an array all give null, which
  // planUpdate reads as no application and no placeholder.
  const void* items = info ? KRDictionaryGetValue(info, kr::constantString("Items")) : nullptr;
  if (!items || KRGetTypeID(items) != KRArrayGetTypeID()) return nullptr;
  return _QBGetCollapsedYNDictionaryForAppAndContentsDictionaries(static_cast<KRArrayRef>(items));
}

// Without a remote snapshot there is nothing to compare with, so the database stays as it is until
// another check-in succeeds. A failing local snapshot ends the work in the same way.
void handleCheckInReply(KRDictionaryRef remote, const RZError* remoteError) {
  if (!remote) {
    QB_LOG_ERROR(log(), "couldn't check into dissemination service! error from remote %@", remoteError);
    return;
  }
  QB_LOG_DEFAULT(log(), "handling dissemination checkin message.");
  kr::Ref<const RZError> error;
  kr::Ref<KRDictionaryRef> local = _QBCopyContainerizedBundleSnapshot(&error);
  if (!local) {
    QB_LOG_ERROR(log(), "couldn't get snapshot of containerized bundles: %@", error.get());
    return;
  }
  std::vector<kr::Ref<KRStringRef>> outOfDate = outOfDateBundleIDs(local.get(), remote);
  if (outOfDate.empty()) {
    QB_LOG_DEFAULT(log(), "Checking in found no out-of-date bundles.");
    return;
  }
  // This array serves the log line; the updates below walk the vector itself.
  kr::Ref<KRMutableArrayRef> list = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
  for (const auto& identifier : outOfDate) KRArrayAppendValue(list.get(), identifier.get());
  QB_LOG_DEFAULT(log(), "Checking in found out-of-date bundles: %@", list.get());
  // A failure is logged and the loop goes on, so one bundle that cannot be updated does not hold
  // back the rest. Each update enters the I/O queue separately, which lets other registration work
  // run in between.
  for (const auto& identifier : outOfDate)
    if (kr::Ref<const RZError> failed = updateOutOfDateBundleID(identifier.get()))
      QB_LOG_ERROR(log(), "Error updating %@: %@", identifier.get(), failed.get());
}

}  // namespace

namespace Quaybell::Dissemination {

// Being serial, the queue keeps two reconnects from overlapping, which is what lets the current
// connection go without a lock.
const dispatch::Queue& clientQueue() {
  static const dispatch::Queue* queue =
      new dispatch::Queue(dispatch::Queue::serial("com.orvane.qbd.dissemination.client"));
  return *queue;
}

// Takes effect at the next update; one that has already copied its lookup finishes with the old
// function. Setting an empty function makes updates fail with -4.
void setContainerizedAppInfoLookup(ContainerizedAppInfoLookup lookup) {
  std::lock_guard lock(gLookupLock);
  lookupSlot() = std::move(lookup);
}

void restoreContainerizedAppInfoLookup() { setContainerizedAppInfoLookup(platformLookup()); }

// Touches no database, so the choice of actions can be checked apart from the write that carries
// them out. The registrations keep the order in which the collapsed dictionaries are visited, a
// parallel placeholder following directly after its application.
UpdatePlan planUpdate(KRDictionaryRef info, bool machineryFailed) {
  UpdatePlan plan;
  bool hasApplication = false, hasPlaceholder = false;
  kr::Ref<KRDictionaryRef> applications = collapsed(info);
  KRDictionaryApplyBlock(applications.get(), KRDictionaryGetTypeID(), [&](const void*, const void* value) {
    auto dictionary = static_cast<KRDictionaryRef>(value);
    plan.registrations.emplace_back(dictionary);
    const bool placeholder = boolValue(dictionary, "IsPlaceholder");
    KRStringRef parallelPath = stringValue(dictionary, "ParallelPlaceholderPath");
    if (!placeholder) hasApplication = true;
    // An application with a parallel path sets both flags. With IsPlaceholder false and a path
    // present, the plan gets two registrations and no unregistration, because both halves exist.
    if (placeholder || parallelPath) hasPlaceholder = true;
    if (parallelPath) {
      // The change is made on a copy because the original dictionary is already in the plan and
      // must still register the application at its own path. The copy keeps the remaining keys and
      // differs in the three set here.
      kr::Ref<KRMutableDictionaryRef> copy = kr::adopt(KRDictionaryCreateMutableCopy(nullptr, 0, dictionary));
      KRDictionarySetValue(copy.get(), kr::constantString("IsPlaceholder"), kKRBooleanTrue);
      KRDictionarySetValue(copy.get(), kr::constantString("Path"), parallelPath);
      KRDictionarySetValue(copy.get(), kr::constantString("IsParallelPlaceholder"), kKRBooleanTrue);
      plan.registrations.emplace_back(copy.get());
    }
    return true;
  });
  // The half that was not seen is the half to unregister: an application alone gives kind 1 (drop
  // the placeholder), a placeholder alone gives 2 (drop the application), and neither gives 1 | 2
  // = 3. After a machinery failure the kind stays 0, since an answer that never came does not
  // prove the bundle is gone.
  if (!machineryFailed && !(hasApplication && hasPlaceholder))
    plan.unregistrationKind = hasApplication ? kQBUnregisterAppPlaceholderOnly
                              : hasPlaceholder ? kQBUnregisterAppApplicationOnly
                                               : (kQBUnregisterAppPlaceholderOnly | kQBUnregisterAppApplicationOnly);
  return plan;
}

}  // namespace Quaybell::Dissemination

kr::Ref<const RZError> updateOutOfDateBundleID(KRStringRef bundleID) {
  kr::Ref<const RZError> result;
  _QBServer_GetIOQueue().sync([&] {
    kr::Ref<const RZError> machineryError;
    kr::Ref<KRDictionaryRef> info;
    if (ContainerizedAppInfoLookup lookup = currentLookup()) {
      info = lookup(bundleID, &machineryError);
    } else {
      machineryError = Quaybell::makeRZErrorWithDebugDescription(RZOSStatusErrorDomain, kQBUnimplementedErr, __func__, __LINE__,
                                                       "the install machinery is not available");
    }
    result = machineryError;
    UpdatePlan plan = planUpdate(info.get(), machineryError != nullptr);
    if (plan.registrations.empty() && plan.unregistrationKind == 0) return;
    Quaybell::ModifyDB::Replies::inWrite([&](QBContext* context, const RZError* openingError) {
      if (!context) {
        if (openingError) result = kr::Ref<const RZError>(openingError);
        return;
      }
      for (const auto& dictionary : plan.registrations) {
        kr::Ref<const RZError> error;
        if (!_QBRegisterYNInstallDictionary(dictionary.get(), &error) && error) result = error;
      }
      if (plan.unregistrationKind) {
        const OSStatus status = _QBUnregisterAppWithBundleID(nullptr, bundleID, plan.unregistrationKind, nullptr);
        if (status)
          result = Quaybell::makeRZErrorWithDebugDescription(RZOSStatusErrorDomain, status, __func__, __LINE__, {});
      }
    });
    _QBArmSaveTimer(1);
  });
  return result;
}

void _reconnectAndSendCheckinMessage() {
  assert(clientQueue().getSpecific(&kClientQueueKey) == &kClientQueueKey);
  QB_LOG_DEFAULT(log(), "checking into dissemination service");
  kr::Ref<KRStringRef> name =
      __QBDefaultsGetSharedInstance()->serviceNameForConnectionType(kQBConnectionTypeDissemination);
  kr::Ref<RZDWQConnection> connection = RZDWQConnection::initWithMachServiceName(
      KRStringGetCStringPtr(name.get(), kKRStringEncodingUTF8), RZDWQConnectionPrivileged);
  connection->setInterruptionHandler([] { QB_LOG_ERROR(log(), "Connection to dissemination service interrupted"); });
  connection->setRemoteObjectInterface(_QBDDisseminationServerInterface());
  connection->setExportedInterface(_QBDDisseminationClientInterface());
  connection->setExportedObject(_QBDDisseminationClientImplementation::sharedInstance());
  connection->setTargetQueue(clientQueue());
  kr::Ref<RZDWQConnection>& current = currentConnection();
  if (current && current.get() != connection.get()) current->invalidate();
  current = connection;
  connection->resume();

  dwq_transaction_begin();  // "com.orvane.qbd.dissemination.client.checkin"
  auto ended = std::make_shared<std::once_flag>();
  auto end = [ended] { std::call_once(*ended, [] { dwq_transaction_end(); }); };
  kr::Ref<RZDWQRemoteObjectProxy> proxy = connection->remoteObjectProxyWithErrorHandler([end](const RZError* error) {
    QB_LOG_ERROR(log(), "error checking in with dissemination service: %@", error);
    end();
  });
  proxy->call(kQBDisseminationCheckInSelector, {}, [end](RZDWQArguments reply) {
    handleCheckInReply(Quaybell::argumentAt<KRDictionaryRef>(reply, 0), Quaybell::replyError(reply));
    end();
  });
}

void _QBStartDisseminationClientServiceIfNecessary() {
  if (__QBDefaultsGetSharedInstance()->isSystemServer()) return;
  static std::once_flag once;
  std::call_once(once, [] {
    const dispatch::Queue& queue = clientQueue();
    // Must come before the first check-in, whose assertion looks for this mark. The key's address
    // is what identifies the queue; its value of 0 is never read.
    queue.setSpecific(&kClientQueueKey, const_cast<char*>(&kClientQueueKey));
    // Waits until the first check-in has been sent, so the first call must not come from the
    // client queue. Registration precedes the check-in so that a service starting between the two
    // is still noticed.
    queue.sync([&] {
      static auto* token = new Quaybell::notifyd::NotifyToken(Quaybell::notifyd::NotifyToken::RegisterDispatch(
          kr::constantString(_QBDisseminationServiceStartedKestovarNotification), queue, [] {
            QB_LOG_DEFAULT(log(), "got dissemination service started notification.");
            _reconnectAndSendCheckinMessage();
          }));
      if (!token->isValid())
        QB_LOG_ERROR(log(), "error registering for dissemination started notification: %ld", long(-1));
      // Sent even if the registration failed, since the service may already be running.
      _reconnectAndSendCheckinMessage();
    });
  });
}

_QBDDisseminationClientImplementation* _QBDDisseminationClientImplementation::sharedInstance() {
  static auto* shared = new _QBDDisseminationClientImplementation();
  return shared;
}

// Runs the whole update before calling the completion, and calls it before returning. The service
// waits for this answer up to its reply limit, so a slow update can cost this client its
// connection.
void _QBDDisseminationClientImplementation::bundleContainerizedBundleModifiedWithIdentifier(
    KRStringRef bundleID, const Completion& completion) const {
  QB_LOG_DEFAULT(log(), "bundle containerized bundle %@ was modified.", bundleID);
  kr::Ref<const RZError> error = updateOutOfDateBundleID(bundleID);
  completion(error.get());
}

void _QBDDisseminationClientImplementation::bundleMetadataUpdatedForIdentifier(KRStringRef bundleID,
                                                                               KRDictionaryRef storeMetadata,
                                                                               KRDictionaryRef placeholderMetadata,
                                                                               const Completion& completion) const {
  QB_LOG_DEFAULT(log(), "bundle metadata for bundle-containerized bundle %@ was modified.", bundleID);
  OSStatus status = 0;
  Quaybell::ModifyDB::Replies::inWrite([&](QBContext* context, const RZError*) {
    status = context ? _QBServer_UpdateDatabaseWithInfo(bundleID, storeMetadata, placeholderMetadata, false) : kQBDataErr;
  });
  if (!status) return completion(nullptr);
  kr::Ref<const RZError> error =
      Quaybell::makeRZErrorWithDebugDescription(RZOSStatusErrorDomain, status, __func__, __LINE__, {});
  completion(error.get());
}

namespace {

// The dissemination functions the modify service and seeding call.
void installDissemination() {
  using Quaybell::InstallMachineryServices;
  InstallMachineryServices bodies = Quaybell::Hooks<InstallMachineryServices>::get();
  bodies._QBDisseminationServiceIsRunning = [] { return _QBDisseminationServiceIsRunning(); };
  bodies._QBStartDisseminationServerIfNecessary = [] { _QBStartDisseminationServerIfNecessary(); };
  bodies._QBStartDisseminationClientServiceIfNecessary = [] { _QBStartDisseminationClientServiceIfNecessary(); };
  bodies._QBDDisseminationServiceNoteBundleInstalled = [](KRStringRef bundleID,
                                                          InstallMachineryServices::Completion completion) {
    _QBDDisseminationServiceNoteBundleInstalled(bundleID, std::move(completion));
  };
  bodies._QBDDisseminationServiceNoteBundleUninstalled = [](KRStringRef bundleID,
                                                            InstallMachineryServices::Completion completion) {
    _QBDDisseminationServiceNoteBundleUninstalled(bundleID, std::move(completion));
  };
  bodies._QBDDisseminationServiceNoteBundleUpdated = [](KRStringRef bundleID, KRDictionaryRef store,
                                                        KRDictionaryRef placeholder,
                                                        InstallMachineryServices::Completion completion) {
    _QBDDisseminationServiceNoteBundleUpdated(bundleID, store, placeholder, std::move(completion));
  };
  Quaybell::Hooks<InstallMachineryServices>::install(bodies);
}

}  // namespace

void Quaybell::Installation::installQBDDisseminationClient() {
  ::installDissemination();
}
