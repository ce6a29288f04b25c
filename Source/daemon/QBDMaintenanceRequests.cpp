// The modify service's maintenance requests: their table entries, the
// daemon's handlers and the client's calls.
#include "daemon/QBDMaintenanceRequests.h"

#include "DWQ/DWQTransaction.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/base/QBUtils.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/database/QBDatabaseSave.h"
#include "Quaybell/database/QBDatabaseStore.h"
#include "VXStore/VXStore.h"
#include "daemon/QBDModifyEntitlements.h"
#include "daemon/QBDModifyReplies.h"
#include "tables/QBInstallMachineryServices.h"
#include "database/QBDatabaseStore.h"
#include "registration/QBRegistrationDispatch.h"
#include "tables/QBDModifyService.h"
#include "tables/QBDModifyServiceClient.h"
#include "tables/QBDModifyServiceInterface.h"
#include "tables/QBDaemonServices.h"
#include "tables/QBHooks.h"
#include "daemon/QBBodies.h"

namespace Quaybell::Maintenance {

namespace {

using ModifyDB::ModifyService;
namespace Replies = ModifyDB::Replies;

const Log::Handle& log() { return *_QBDefaultLog(); }

using namespace Classes;

// The service-wide rule; a refused request is logged and, when it has a
// reply, answered with -54.
bool mayModify(ModifyService& service, RZDWQConnection& peer, RZDWQReply& reply, const char* request) {
  if (service.peerMayModify(peer)) return true;
  service.refuse(peer, request, "the process may not change the database", reply, kQBPermissionErr);
  return false;
}

void handleResetServerStore(ModifyService& service, RZDWQConnection& peer, ServiceArguments, RZDWQReply reply) {
  _QBAssertRunningInServer("-[_QBDModifyClient resetServerStoreWithCompletionHandler:]");
  if (!mayModify(service, peer, reply, kResetServerStore)) return;
  bool entitled = false;
  Replies::inWrite([&](QBContext*, const RZError*) {
    entitled = ModifyDB::clientHasEntitlement(peer, ModifyDB::kQBCanResetServerStoreEntitlement);
    if (entitled) _QBResetServer();
  });
  if (!entitled)
    return service.refuse(peer, kResetServerStore, "the process lacks the entitlement", reply, kQBPermissionErr);
  reply({Replies::boolean(true), nullptr});
}

void handleSynchronizeWithDeployra(ModifyService& service, RZDWQConnection& peer, ServiceArguments, RZDWQReply none) {
  _QBAssertRunningInServer("-[_QBDModifyClient synchronizeWithDeployra]");
  if (!mayModify(service, peer, none, kSynchronizeWithDeployra)) return;
  if (!ModifyDB::peerMayMakeUncheckedRequest(peer))
    return service.refuse(peer, kSynchronizeWithDeployra,
                          "the system instance takes this request only from the system's users", none,
                          kQBPermissionErr);
  const pid_t pid = peer.processIdentifier();
  dwq_transaction_begin();
  _QBServer_GetIOQueue().async([pid] {
    QB_LOG_ERROR(log(), "Request to synchronize with Deployra made by pid %d", int(pid));
    installMachineryServices()._QBServer_SyncWithDeployra();
    dwq_transaction_end();
  });
}

void handleGarbageCollectDatabase(ModifyService& service, RZDWQConnection& peer, ServiceArguments, RZDWQReply reply) {
  _QBAssertRunningInServer("-[_QBDModifyClient garbageCollectDatabaseWithCompletionHandler:]");
  if (!mayModify(service, peer, reply, kGarbageCollectDatabase)) return;
  if (!ModifyDB::clientHasEntitlement(peer, ModifyDB::kQBCanForceDatabaseGCEntitlement)) {
    return service.refuse(peer, kGarbageCollectDatabase, "the process lacks the entitlement", reply, kQBPermissionErr,
                          ModifyDB::kQBCanForceDatabaseGCEntitlement);
  }
  RZDWQArguments answer;
  Replies::inWrite([&](QBContext* context, const RZError* openingError) {
    if (!context) {
      answer = ModifyDB::modifyServiceTable().failureReply(kGarbageCollectDatabase, openingError ? kr::Ref<const RZError>(openingError)
                                                : Replies::error(kQBDataUnavailableErr, kGarbageCollectDatabase));
      return;
    }
    if (_VXStoreGarbageCollect(context->db->store(), 1)) _QBArmSaveTimer(kQBSaveDatabaseChanged);
    answer = {Replies::boolean(true), nullptr};
  });
  reply(std::move(answer));
}

void handleForceSaveForTesting(ModifyService& service, RZDWQConnection& peer, ServiceArguments, RZDWQReply reply) {
  if (!mayModify(service, peer, reply, kForceSaveForTesting)) return;
  if (!ModifyDB::clientIsEntitledForEmbeddedRegistrationOperations(peer) &&
      !ModifyDB::clientHasEntitlement(peer, ModifyDB::kQBCanForceDatabaseSaveForTestingEntitlement)) {
    return service.refuse(peer, kForceSaveForTesting, "the process lacks the entitlement", reply, kQBPermissionErr);
  }
  Replies::inWrite([](QBContext*, const RZError*) { _QBSaveImmediately(kQBSaveDatabaseChanged | kQBSaveHandlerPrefsChanged); });
  reply({nullptr});
}

void addRequests() {
  ServiceTable<ModifyService>& table = ModifyDB::modifyServiceTable();
  table.add({kResetServerStore, {}, {success, error}, &handleResetServerStore});
  table.add({kSynchronizeWithDeployra, {}, {}, &handleSynchronizeWithDeployra, true});
  table.add({kGarbageCollectDatabase, {}, {success, error}, &handleGarbageCollectDatabase});
  table.add({kForceSaveForTesting, {}, {error}, &handleForceSaveForTesting});
}

// A client asked to reset its database asks its daemon.
void installCleaningHooks() {
  Database::CleaningHooks hooks = Database::cleaningHooks();
  hooks.resetServerThroughDaemon = [] {
    if (OSStatus status = resetServerStore()) QB_LOG_ERROR(log(), "Error %ld resetting the daemon's store", long(status));
  };
  Database::setCleaningHooks(std::move(hooks));
  DaemonServices bodies = Hooks<DaemonServices>::get();
  bodies._QBDModifyService_resetDatabase = [] { return resetServerStore(); };
  Hooks<DaemonServices>::install(bodies);
}


QB_NODISCARD OSStatus send(const char* request) {
  kr::Ref<const RZError> connectionError;
  std::optional<RZDWQArguments> reply = Replies::call(request, {}, &connectionError);
  const OSStatus status = Replies::statusOf(reply, connectionError.get());
  if (status) QB_LOG_ERROR(log(), "%{public}s failed: %ld", request, long(status));
  return status;
}

}  // namespace

OSStatus resetServerStore() { return send(kResetServerStore); }

void synchronizeWithDeployra() {
  // One-way: the call returns once the request is sent.
  kr::Ref<RZDWQConnection> connection = ModifyDB::ModifyClient::forDomain(nullptr).connection();
  if (!connection) return;
  // The caller gets no status from a one-way request, so this handler is where a failed send is
  // reported.
  connection->remoteObjectProxyWithErrorHandler([](const RZError* failed) {
    QB_LOG_ERROR(log(), "%{public}s failed: %@", kSynchronizeWithDeployra, failed);
  })->call(kSynchronizeWithDeployra, {});
}

OSStatus garbageCollectDatabase() { return send(kGarbageCollectDatabase); }

OSStatus forceSaveForTesting() { return send(kForceSaveForTesting); }

}  // namespace Quaybell::Maintenance

void Quaybell::Installation::installQBDMaintenanceRequests() {
  Quaybell::Maintenance::addRequests();
  Quaybell::Maintenance::installCleaningHooks();
}
