// The daemon's side of the modify service "modifydb".
#include "tables/QBDModifyService.h"

#include <unistd.h>

#include "DWQ/DWQTransaction.h"
#include "Kelvane/KRNumber.h"
#include "Quaybell/base/QBCallerIdentity.h"
#include "Quaybell/base/QBDefaults.h"
#include "base/QBErrors.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/database/QBDBExecutionContext.h"
#include "Quaybell/database/QBDatabaseSave.h"
#include "Quaybell/database/QBSession.h"
#include "database/QBDatabaseContext.h"
#include "filesystem/FSNode.h"
#include "tables/QBContainerCleanup.h"

namespace Quaybell::ModifyDB {

namespace {

// Serves requests to register and remove container units that arrive over connections to the
// modify service. The listener offers a new connection to the Acceptor, which passes it to
// acceptPeer; once resumed there, its requests reach registerContainerURL and removeContainer.
// Both check the peer and the arguments before acting through the functions in Source, which
// daemonSource ties to the container code. Ending the service, by invalidate or by its destructor,
// closes the listener and the peers it has collected.
const Log::Handle& log() { return *_QBDatabaseGetLog(); }

// Stores the value as a signed 64-bit number, which holds a 32-bit unit unchanged.
kr::Ref<const kr::Object> number(uint64_t value) {
  return kr::Ref<const kr::Object>::adopt(rz::object(KRNumberCreate(nullptr, kKRNumberSInt64Type, &value)));
}

// The unit a number names: a container unit identifier is a nonzero 32-bit
// word.

class Acceptor final : public RZDWQListenerDelegate {
 public:
  explicit Acceptor(std::weak_ptr<ModifyService> service) : service_(std::move(service)) {}
  bool shouldAcceptNewConnection(RZDWQListener&, RZDWQConnection& connection) override {
    std::shared_ptr<ModifyService> service = service_.lock();
    if (!service) {
      logRefusal(log(), kServiceName, "a connection", connection, "the service has ended");
      return false;
    }
    return service->acceptPeer(connection);
  }

 private:
  // Weak because the service holds the listener that uses this delegate; a strong pointer here
  // could keep the service alive for good, and its destructor would not run.
  std::weak_ptr<ModifyService> service_;
};

}  // namespace

// Accepts root and the user this process runs as: a daemon running as user 501 accepts 0 and 501
// and refuses 502. A null token names no user and is refused first.
bool peerMayModifyDatabase(const RZDWQConnection& peer) {
  const audit_token_t token = peer.auditToken();
  if (sys::isNullAuditToken(token)) return false;
  const uid_t euid = audit_token_to_euid(token);
  return euid == 0 || euid == ::geteuid();
}

// Outside the system server all peers pass. Inside it, the peer's user must map to 0 through
// proxyUIDForUID.
bool peerMayMakeUncheckedRequest(const RZDWQConnection& peer) {
  if (!__QBDefaultsGetSharedInstance()->isSystemServer()) return true;
  const audit_token_t token = peer.auditToken();
  return !sys::isNullAuditToken(token) && _QBDefaults::proxyUIDForUID(audit_token_to_euid(token)) == 0;
}

// The app container alone decides; a peer that is sandboxed without one may register.
bool peerMayRegisterContainer(const RZDWQConnection& peer) {
  Boolean sandboxed = false, appContainer = false;
  _QBIsDWQConnectionSandboxed(peer.dwqConnection(), &sandboxed, &appContainer);
  return !appContainer;
}

std::shared_ptr<ModifyService> ModifyService::create(Source source, std::function<void()> willHandle) {
  // Fills in the default check, so the request handlers can call peerMayModify without testing it.
  if (!source.peerMayModify) source.peerMayModify = &peerMayModifyDatabase;
  std::shared_ptr<ModifyService> service(new ModifyService(std::move(source)));
  // Set after construction, because the interface needs a weak pointer to a service that a
  // shared_ptr already owns.
  service->interface_ =
      modifyServiceTable().makeServedInterface(std::weak_ptr<ModifyService>(service), log(), std::move(willHandle));
  return service;
}

std::shared_ptr<ModifyService> ModifyService::make(Source source) { return create(std::move(source), {}); }

std::shared_ptr<ModifyService> ModifyService::start(const std::string& serviceName, Source source, bool privileged) {
  // No request is handled while the daemon seeds its database: each waits,
  // without a time limit, on its connection's queue.
  std::shared_ptr<ModifyService> service = create(std::move(source), [] {
    if (const dispatch::Group* seeding = _QBDatabaseGetSeedingGroup()) (void)seeding->wait();
  });
  service->listener_ = RZDWQListener::initWithMachServiceName(serviceName, privileged ? RZDWQConnectionPrivileged : 0);
  if (!service->listener_) return nullptr;
  // The delegate is in place before resume, since connections can arrive from then on.
  service->listener_->setDelegate(std::make_shared<Acceptor>(service));
  service->listener_->resume();
  return service;
}

ModifyService::Source ModifyService::daemonSource() {
  Source source;
  // Registration is asynchronous here, and that rules out a caller's context, hence the null.
  source.registerContainer = [](const FSNode* node, DaemonServices::RegistrationCompletion completion) {
    // The work runs on the registration queue, the recording in a write.
    _QBContainerAddWithNode(nullptr, node, false, std::move(completion));
  };
  source.removeContainer = [](QBContainerID unit) {
    QBDBExecutionContext* execution = QBDBExecutionContext::sharedServerInstance();
    if (!execution) return;
    // Begun before the write is queued and ended inside it, so the process counts as busy while
    // the removal is pending.
    dwq_transaction_begin();
    execution->performAsyncWrite([unit](QBDBExecutionContext*, const RZError*) {
      {
        // The inner braces close this context before the transaction ends.
        Database::Context context;
        if (QBContext* c = context) (void)Containers::removeContainerIfGone(c, unit, true);
      }
      dwq_transaction_end();
    });
  };
  return source;
}

std::shared_ptr<ModifyService> ModifyService::startForDaemon() {
  _QBDefaults* defaults = __QBDefaultsGetSharedInstance();
  kr::Ref<KRStringRef> name = defaults->serviceNameForConnectionType(kQBConnectionTypeModifyDB);
  if (!name) return nullptr;
  return start(KRStringGetCStringPtr(name.get(), kKRStringEncodingUTF8), daemonSource(),
               _QBServer_SelfSessionKey().systemSession);
}

ModifyService::~ModifyService() { invalidate(); }

const Log::Handle& ModifyService::refusalLog() { return log(); }

// The interface is set before resume, so that the first request finds it. The peer is added before
// resume too, so a service that has ended refuses it while it is still idle.
bool ModifyService::acceptPeer(RZDWQConnection& peer) {
  peer.setExportedInterface(interface_);
  if (!peers_.add(peer)) {
    refuse(peer, "a connection", "the service has ended");
    return false;
  }
  peer.resume();
  return true;
}

// Checks the right to modify, then the URL, then the app container. Each refusal carries the reply
// and an error code, so the peer is not left waiting.
void ModifyService::registerContainerURL(RZDWQConnection& peer, Quaybell::ServiceArguments arguments, RZDWQReply reply) {
  if (!source_.peerMayModify(peer)) {
    refuse(peer, kRegisterContainerURL, "the process may not change the database", reply, kQBPermissionErr);
    return;
  }
  KRURLRef url = arguments.get<KRURLRef>(0);
  kr::Ref<FSNode> node = url ? FSNode::nodeWithURL(url, 0, nullptr) : nullptr;
  if (!node) {
    refuse(peer, kRegisterContainerURL, url ? "the URL is not a file URL" : "no URL was given", reply, kQBParamErr,
           "invalid containerURL");
    return;
  }
  if (!peerMayRegisterContainer(peer)) {
    refuse(peer, kRegisterContainerURL, "the process has an app container", reply, kQBPermissionErr,
           "May not register container");
    return;
  }
  // The reply is sent once, by the completion (on whatever thread the
  // registration ends).
  auto sink = std::make_shared<RZDWQReply>(std::move(reply));
  // The completion may be copied on its way into the database write; the copies share one reply
  // through sink.
  source_.registerContainer(node.get(), [sink](QBContainerID unit, const RZError* error) {
    (*sink)({number(unit), kr::Ref<const RZError>(error)});
  });
}

// Takes the reply without using it, so a refusal here passes none on. Removal needs both peer
// checks, one more than registration asks of the user.
void ModifyService::removeContainer(RZDWQConnection& peer, Quaybell::ServiceArguments arguments, RZDWQReply) {
  if (!source_.peerMayModify(peer) || !peerMayMakeUncheckedRequest(peer)) {
    refuse(peer, kRemoveContainer, "the process may not change the database");
    return;
  }
  // An argument that cannot be had becomes 0 and is refused like a 0 that was sent.
  const QBContainerID unit = arguments.get<QBContainerID>(0).value_or(0);
  if (unit == 0) {
    refuse(peer, kRemoveContainer, "the argument names no container unit");
    return;
  }
  source_.removeContainer(unit);
}

void ModifyService::invalidate() {
  // Ends the peer list first, so that a connection arriving during the shutdown is refused by
  // acceptPeer and not missed by the loop below.
  std::vector<kr::Ref<RZDWQConnection>> peers = peers_.end();
  // A service from make has no listener.
  if (listener_) listener_->invalidate();
  for (const kr::Ref<RZDWQConnection>& peer : peers) peer->invalidate();
}

}  // namespace Quaybell::ModifyDB
