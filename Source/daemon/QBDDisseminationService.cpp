// The system instance's dissemination service: listener, remote clients and
// the three notices.
#include "daemon/QBDDisseminationService.h"

#include <atomic>
#include <memory>
#include <unordered_map>
#include <vector>

#include "Notify/Notify.h"
#include "Quaybell/base/QBCallerIdentity.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/base/QBLogging.h"
#include "base/QBServiceReplies.h"
#include "daemon/QBDContainerizedBundleInfo.h"
#include "daemon/QBDDisseminationInterface.h"

// Runs the system instance's end of dissemination: it accepts other daemons, answers their
// check-ins with a snapshot and pushes bundle changes to them. An accepted connection gets a
// remote client object, which enters a table and starts to receive notices once it has checked in.
// The table, the check-ins and the notices share one serial queue, so they need no lock; the
// running flag and the reply limit are atomics because they are used from elsewhere. A notice asks
// each client in turn and waits for its answer, and a client that cannot be reached is dropped.
RZ_REGISTER_CLASS(_QBDDisseminationRemoteClient, RZObject);

namespace {

using Quaybell::Dissemination::NoticeCompletion;

std::atomic<uint8_t> gServiceRunning{0};
// Kept as a plain nanosecond count so that it fits an atomic: a limit of 2 seconds is stored as
// 2,000,000,000.
std::atomic<int64_t> gNoticeReplyLimitNs{
    std::chrono::duration_cast<std::chrono::nanoseconds>(Quaybell::Dissemination::kNoticeReplyLimit).count()};

// The connected clients; touched on the dissemination queue only.
using ClientTable = std::unordered_map<const _QBDDisseminationRemoteClient*, kr::Ref<_QBDDisseminationRemoteClient>>;
ClientTable& connectedClients() {
  static auto* clients = [] {
    auto* made = new ClientTable();
    made->reserve(1);
    return made;
  }();
  return *clients;
}

// The table holds a reference of its own, so a client stays alive while listed. Adding one that is
// already there changes nothing.
void addClient(_QBDDisseminationRemoteClient* client) { connectedClients().try_emplace(client, client); }

// Removing an absent client does nothing. That matters because a client dropped by tell is removed
// a second time when its connection's invalidation handler runs.
void removeClient(_QBDDisseminationRemoteClient* client) { connectedClients().erase(client); }

const Log::Handle& log() { return *_QBDisseminationLog(); }

// The common path of the three notices. With no service running, the completion is called at once
// on the caller's thread; otherwise it is called on the service queue after the clients have been
// told. It gets null either way, since a client's failure is logged and not passed back to the
// caller.
template <class Each>
void notice(KRStringRef bundleID, NoticeCompletion completion, const char* pushedLine, Each each) {
  if (!_QBDisseminationServiceIsRunning()) {
    if (completion) completion(nullptr);
    return;
  }
  // Holds the identifier for the queued block, which may run after the caller has let go of it.
  kr::Ref<KRStringRef> identifier(bundleID);
  Quaybell::Dissemination::serviceQueue().async(
      [identifier, completion = std::move(completion), pushedLine, each = std::move(each)] {
        // A copy: a client that fails is dropped while the others are told.
        std::vector<kr::Ref<_QBDDisseminationRemoteClient>> clients;
        // The copied references also keep a client alive through its own tell, where removeClient
        // may take away the table's reference while the method still uses its members.
        for (const auto& [key, client] : connectedClients()) clients.push_back(client);
        // Clients are told one after another, so slow ones add up: three that never answer can
        // hold the queue for about three times the reply limit, and check-ins wait meanwhile.
        for (const auto& client : clients) each(*client);
        QB_LOG_INFO(log(), pushedLine, identifier.get());
        if (completion) completion(nullptr);
      });
}

}  // namespace

namespace Quaybell::Dissemination {

const dispatch::Queue& serviceQueue() {
  static const dispatch::Queue* queue = new dispatch::Queue(dispatch::Queue::serial("com.orvane.qbd.dissemination"));
  return *queue;
}

// Reads the table directly without moving to the service queue, so it belongs on that queue.
size_t connectedClientCount() { return connectedClients().size(); }

// Read anew for each message, so a new limit applies from the next one on and not to a wait in
// progress.
void setNoticeReplyLimit(std::chrono::nanoseconds limit) { gNoticeReplyLimitNs.store(limit.count()); }

}  // namespace Quaybell::Dissemination

void _QBStartDisseminationServerIfNecessary() {
  if (!__QBDefaultsGetSharedInstance()->isSystemServer()) return;
  QB_LOG_DEFAULT(log(), "starting dissemination service");
  static std::once_flag once;
  std::call_once(once, [] {
    // The delegate and the listener are static and never freed, so the service lasts as long as
    // the process.
    static auto* delegate = new std::shared_ptr<_QBDDisseminationService>(std::make_shared<_QBDDisseminationService>());
    kr::Ref<KRStringRef> name =
        __QBDefaultsGetSharedInstance()->serviceNameForConnectionType(kQBConnectionTypeDissemination);
    static auto* listener = new kr::Ref<RZDWQListener>(RZDWQListener::initWithMachServiceName(
        KRStringGetCStringPtr(name.get(), kKRStringEncodingUTF8), RZDWQConnectionPrivileged));
    (*listener)->setDelegate(*delegate);
    (*listener)->resume();
    // The order matters: the listener is resumed first, so a daemon woken by the notification can
    // connect, and the flag is set before the post, so changes noted from then on are queued for
    // the clients.
    gServiceRunning.store(1);
    notify_post(_QBDisseminationServiceStartedKestovarNotification);
  });
}

bool _QBDisseminationServiceIsRunning() { return gServiceRunning.load() != 0; }

// Sends the same message as an uninstallation. The client asks the install machinery what exists
// now, so it does not need to be told which of the two took place.
void _QBDDisseminationServiceNoteBundleInstalled(KRStringRef bundleID, NoticeCompletion completion) {
  kr::Ref<KRStringRef> identifier(bundleID);
  notice(bundleID, std::move(completion), "pushed bundle installation information to clients for %@",
         [identifier](_QBDDisseminationRemoteClient& client) {
           client.noteInstallationActivityForBundleIdentifier(identifier.get());
         });
}

void _QBDDisseminationServiceNoteBundleUninstalled(KRStringRef bundleID, NoticeCompletion completion) {
  kr::Ref<KRStringRef> identifier(bundleID);
  notice(bundleID, std::move(completion), "pushed bundle uninstallation information to clients for %@",
         [identifier](_QBDDisseminationRemoteClient& client) {
           client.noteInstallationActivityForBundleIdentifier(identifier.get());
         });
}

void _QBDDisseminationServiceNoteBundleUpdated(KRStringRef bundleID, KRDictionaryRef storeMetadata,
                                               KRDictionaryRef placeholderMetadata, NoticeCompletion completion) {
  kr::Ref<KRStringRef> identifier(bundleID);
  // Both dictionaries are retained for the queued block; either may be null and is then sent as
  // null.
  kr::Ref<KRDictionaryRef> store(storeMetadata), placeholder(placeholderMetadata);
  notice(bundleID, std::move(completion), "pushed bundle metadata update information to clients for %@",
         [identifier, store, placeholder](_QBDDisseminationRemoteClient& client) {
           client.noteBundleMetadataUpdatedForIdentifier(identifier.get(), store.get(), placeholder.get());
         });
}

bool _QBDDisseminationService::shouldAcceptNewConnection(RZDWQListener&, RZDWQConnection& connection) {
  // Per-user instances run as their users, so their signed entitlement is
  // their user's claim; that is enough here, since a client only reads the
  // snapshot and hears notices, and changes nothing for anyone else.
  if (!_QBCheckEntitlementForDWQConnectionInScope(connection.dwqConnection(), kr::constantString(kQBIsServerEntitlement),
                                                  DWQ_SCOPE_PEER_USER)) {
    QB_LOG_ERROR(log(), "pid %d is not an qbd agent and may not use the dissemination service",
                 int(connection.processIdentifier()));
    return false;
  }
  // Interfaces, queue and handler are set before the resume below, so no message can arrive at a
  // half-configured connection.
  kr::Ref<_QBDDisseminationRemoteClient> client = _QBDDisseminationRemoteClient::initWithConnection(connection);
  connection.setExportedInterface(_QBDDisseminationServerInterface());
  connection.setExportedObject(client.get());
  connection.setRemoteObjectInterface(_QBDDisseminationClientInterface());
  // Puts this connection's messages on the queue that owns the client table, in order with notices
  // and removals.
  connection.setTargetQueue(Quaybell::Dissemination::serviceQueue());
  connection.setInvalidationHandler([client] {
    QB_LOG_DEFAULT(log(), "Dissemination client disconnected: connection invalidated");
    client->connectionInterrupted();
  });
  connection.resume();
  return true;
}

// Adding is queued because the table belongs to the service queue. The block is queued before the
// connection is resumed, so on this serial queue the client is listed before its check-in is
// handled.
kr::Ref<_QBDDisseminationRemoteClient> _QBDDisseminationRemoteClient::initWithConnection(RZDWQConnection& connection) {
  auto client = kr::Ref<_QBDDisseminationRemoteClient>::adopt(new _QBDDisseminationRemoteClient(connection));
  Quaybell::Dissemination::serviceQueue().async([client] { addClient(client.get()); });
  return client;
}

// The extra reference keeps the object alive until the queued removal has run, even if the
// connection lets go of it first.
void _QBDDisseminationRemoteClient::connectionInterrupted() {
  kr::Ref<_QBDDisseminationRemoteClient> self(this);
  Quaybell::Dissemination::serviceQueue().async([self] { removeClient(self.get()); });
}

void _QBDDisseminationRemoteClient::registerDisseminationSinkWithReply(RZDWQReply reply) {
  QB_LOG_DEFAULT(log(), "checking in dissemination client from pid %d", int(connection_->processIdentifier()));
  kr::Ref<const RZError> error;
  kr::Ref<KRDictionaryRef> snapshot = _QBCopyContainerizedBundleSnapshot(&error);
  // Set on the service queue in the same step as the snapshot, so a notice queued meanwhile runs
  // afterwards and reaches this client. It is set even when the snapshot failed: the client gets
  // the error but still hears later changes.
  hasCheckedIn_ = true;
  reply({kr::Ref<const kr::Object>(rz::object(snapshot.get())), kr::Ref<const kr::Object>(error.get())});
}

void _QBDDisseminationRemoteClient::tell(const char* selector, RZDWQArguments arguments, KRStringRef bundleID) {
  const pid_t pid = connection_->processIdentifier();
  bool failed = false;
  kr::Ref<RZDWQRemoteObjectProxy> proxy = connection_->synchronousRemoteObjectProxyWithErrorHandler(
      [&](const RZError* error) {
        QB_LOG_ERROR(log(), "Error on connection to pid %d while noting installation activity: %@", int(pid), error);
        failed = true;
      },
      std::chrono::nanoseconds(gNoticeReplyLimitNs.load()));
  kr::Ref<KRStringRef> identifier(bundleID);
  proxy->call(selector, std::move(arguments), [&](RZDWQArguments reply) {
    if (const RZError* error = Quaybell::replyError(reply))
      QB_LOG_ERROR(log(), "Couldn't note installation activity of %@ with connection from pid %d: %@",
                   identifier.get(), int(pid), error);
  });
  if (!failed) return;
  // A client that cannot be told in time is let go; it compares snapshots at
  // its next check-in.
  removeClient(this);
  connection_->invalidate();
}

void _QBDDisseminationRemoteClient::noteInstallationActivityForBundleIdentifier(KRStringRef bundleID) {
  // Before its check-in a client has no snapshot to build on, and the one it then receives is
  // taken afresh, so the notice is skipped.
  if (!hasCheckedIn_) return;
  tell(kQBDisseminationModifiedSelector, {kr::Ref<const kr::Object>(rz::object(bundleID))}, bundleID);
}

void _QBDDisseminationRemoteClient::noteBundleMetadataUpdatedForIdentifier(KRStringRef bundleID,
                                                                           KRDictionaryRef storeMetadata,
                                                                           KRDictionaryRef placeholderMetadata) {
  if (!hasCheckedIn_) return;
  // The order must match the classes declared for this selector: identifier, store metadata,
  // placeholder metadata.
  tell(kQBDisseminationMetadataSelector,
       {kr::Ref<const kr::Object>(rz::object(bundleID)), kr::Ref<const kr::Object>(rz::object(storeMetadata)),
        kr::Ref<const kr::Object>(rz::object(placeholderMetadata))},
       bundleID);
}
