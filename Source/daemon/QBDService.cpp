// The daemon's service framework: which services an instance starts, how it
// starts them, and the floor of queued requests.
#include "QBDService.h"

#include "DWQ/DWQTransaction.h"
#include "Dispatch/Once.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/base/QBExitStatus.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/base/QBUtils.h"
#include "Quaybell/database/QBDatabaseSave.h"
#include "base/QBAssertions.h"
#include "base/QBImmortal.h"
#include "base/QBServiceTable.h"
#include "DWQ/DWQServiceFolder.h"
#include "DWQ/DWQSocketActivation.h"
#include "database/QBDReadService.h"
#include "tables/QBDModifyService.h"

#include <unistd.h>

#include <cstdlib>
#include <map>
#include <mutex>

namespace Quaybell::Daemon {

namespace {

// Picks the services this daemon instance runs from a fixed table, builds each through its starter
// and puts it behind a listener. An accepted connection gets a client object from the maker
// registered for the service's client class; each later invocation is matched to that client
// through the service's map and run inline or on the service's queue. Starters, client makers and
// queues are shared by the whole process, each behind its own lock, while every service has its
// own client map. Starters must be installed before the services start, and a client class needs
// its maker before its first connection.
bool always(const Instance&) { return true; }
bool notInSyncBubble(const Instance& instance) { return !instance.syncBubble; }

struct Starters {
  Starters() {
    // The services built below the daemon: the read and the modify service.
    byClass["_QBDReadService"] = [] {
      std::shared_ptr<MapDB::ReadService> service = MapDB::ReadService::make(MapDB::ReadService::daemonSource());
      if (!service) return ServiceImplementation{};
      return ServiceImplementation{service, service->interface(),
                                   [service](RZDWQConnection& peer) { return service->admitsPeer(peer); }};
    };
    byClass["_QBDModifyService"] = [] {
      std::shared_ptr<ModifyDB::ModifyService> service =
          ModifyDB::ModifyService::make(ModifyDB::ModifyService::daemonSource());
      return ServiceImplementation{service, service->interface(), {}};
    };
  }
  std::mutex lock;  // guards the fields below; nothing nests inside
  std::map<std::string, ServiceStarter> byClass;
  // The running services and their listeners, kept for the life of the daemon.
  std::vector<std::shared_ptr<_QBDService>> running;
  std::vector<kr::Ref<RZDWQListener>> listeners;
};

struct ClientClasses {
  dispatch::UnfairLock lock;  // guards makers; nothing nests inside
  std::unordered_map<const RZClass*, ClientMaker> makers QB_GUARDED_BY(lock);
};

// Client classes register from static initialisers, such as gRegistered in QBDReadClient.cpp,
// whose order across source files is not fixed. Reaching the registry through a function makes it
// usable at that stage.
ClientClasses& clientClasses() {
  static constinit Immortal<ClientClasses> instance;
  return instance.get();
}

ClientMaker clientMaker(const RZClass* clientClass) {
  ClientClasses& all = clientClasses();
  dispatch::UnfairLock::Guard guard(all.lock);
  auto found = all.makers.find(clientClass);
  return found == all.makers.end() ? nullptr : found->second;
}

const Log::Handle& log() { return *_QBDefaultLog(); }

Starters& starters() {
  static constinit Immortal<Starters> instance;
  return instance.get();
}

}  // namespace

// className is also the key under which the starter is installed, so the two spellings must match.
// keptServices hands out pointers to these rows, which stay valid because the table is static and
// constant.
const std::vector<ServiceDescription>& services() {
  static const std::vector<ServiceDescription> table = {
      {"_QBDReadService", "_QBDReadClient", kQBConnectionTypeMapDB, nullptr, false, &always},
      {"_QBDModifyService", "_QBDModifyClient", kQBConnectionTypeModifyDB, "com.orvane.quaybell.modify-service-queue",
       false, &notInSyncBubble},
      {"_QBDOpenService", "_QBDOpenClient", kQBConnectionTypeOpen, nullptr, false, &always},
      {"_QBDDeviceIdentifierService", "_QBDDeviceIdentifierClient", kQBConnectionTypeAdvertisingIdentifiers, nullptr,
       false, &always},
      {"_QBDTrustedSignatureService", "_QBDTrustedSignatureClient", kQBConnectionTypeTrustedSignatures,
       "Quaybell trusted signature queue", false, &always},
      {"_QBDDeviceEncryptionService", "_QBDDeviceEncryptionClient", kQBConnectionTypeEncryption, nullptr, true,
       &always},
  };
  return table;
}

void setServiceStarter(const char* className, ServiceStarter starter) {
  Starters& all = starters();
  std::lock_guard<std::mutex> guard(all.lock);
  all.byClass[className] = std::move(starter);
}

std::vector<std::string> servicesWithoutStarter() {
  std::vector<std::string> absent;
  Starters& all = starters();
  std::lock_guard<std::mutex> guard(all.lock);
  for (const ServiceDescription& service : services())
    if (!all.byClass.count(service.className)) absent.push_back(service.className);
  return absent;
}

// A service without a starter is left out silently, whereas a starter that gives no interface is
// an assertion failure later. In the sync bubble the modify service drops out; for a real user
// whose proxy UID is not 0, the device encryption service does. The lock is held while isEnabled
// runs, so such a function must not call setServiceStarter.
std::vector<const ServiceDescription*> keptServices(const Instance& instance) {
  std::vector<const ServiceDescription*> kept;
  Starters& all = starters();
  std::lock_guard<std::mutex> guard(all.lock);
  for (const ServiceDescription& service : services()) {
    if (service.DWQConnectionIsAlwaysPrivileged && _QBDefaults::proxyUIDForUID(instance.realUID) != 0) continue;
    if (!service.isEnabled(instance)) continue;
    if (!all.byClass.count(service.className)) continue;
    kept.push_back(&service);
  }
  return kept;
}

dispatch::Queue serviceQueue(const ServiceDescription& service) {
  if (!service.queueLabel) return {};
  // Made once per label; the queues live for the life of the process.
  static dispatch::UnfairLock lock;  // guards queues; making a queue is all that runs under it
  static constinit Immortal<std::map<std::string, dispatch::Queue>> queues;
  std::lock_guard<dispatch::UnfairLock> guard(lock);
  dispatch::Queue& queue = (*queues)[service.queueLabel];
  if (!queue) queue = dispatch::Queue::concurrent(service.queueLabel);
  return queue;
}

void registerClientClass(const RZClass* clientClass, ClientMaker maker) {
  ClientClasses& all = clientClasses();
  dispatch::UnfairLock::Guard guard(all.lock);
  all.makers[clientClass] = maker;
}

// The comparison is numeric: 0x15 becomes Default, while 0x16 and 0x19 pass unchanged.
dispatch::QoS serviceFloorQoS(dispatch::QoS caller) noexcept {
  return static_cast<uint8_t>(caller) >= 0x16 ? caller : dispatch::QoS::Default;
}

}  // namespace Quaybell::Daemon

using namespace Quaybell::Daemon;

namespace {

// The services this daemon keeps, each with the name it listens on; a
// service whose name cannot be made is an assertion failure.
struct NamedService {
  const ServiceDescription* service;
  std::string name;
};
std::vector<NamedService> keptServicesWithNames() {
  _QBDefaults* defaults = __QBDefaultsGetSharedInstance();
  const bool lightweight = defaults->isLightweightSystemServer();
  std::vector<NamedService> named;
  for (const ServiceDescription* service :
       keptServices({static_cast<uint32_t>(::getuid()), defaults->isInSyncBubble(), lightweight})) {
    kr::Ref<KRStringRef> name = defaults->serviceNameForConnectionType(service->connectionType, lightweight);
    if (!name) {
      const std::string text = "Failed to create DWQ service name for class " + std::string(service->className);
      Quaybell::raiseAssertionFailure(__PRETTY_FUNCTION__, "QBDService.cpp", text.c_str());
    }
    named.push_back({service, std::string(kr::utf8(name.get()))});
  }
  return named;
}

bool listensPrivileged() { return _QBDefaults::proxyUIDForUID(static_cast<uint32_t>(::geteuid())) == 0; }

}  // namespace

std::string _QBDServiceWhyServicesCannotListen() {
  std::string why;
  for (const NamedService& kept : keptServicesWithNames())
    if (!dwq::serviceNameIsFree(kept.name, listensPrivileged(), &why)) return "cannot serve " + kept.name + ": " + why;
  return {};
}

ServicesStartFailure _QBDServiceStartAllServices() {
  static dispatch::OnceFlag once;
  static ServicesStartFailure failure;
  dispatch::once(once, [] {
    _QBAssertRunningInServer(__PRETTY_FUNCTION__);
    const std::vector<NamedService> kept = keptServicesWithNames();
    Starters& all = starters();
    const bool privileged = listensPrivileged();
    for (const NamedService& named : kept) {
      const ServiceDescription* service = named.service;
      const auto fail = [&](const char* what) {
        const std::string text = what + std::string(service->className);
        Quaybell::raiseAssertionFailure(__PRETTY_FUNCTION__, "QBDService.cpp", text.c_str());
      };
      ServiceStarter starter;
      {
        std::lock_guard<std::mutex> guard(all.lock);
        starter = all.byClass[service->className];
      }
      kr::Ref<RZDWQListener> listener =
          RZDWQListener::initWithMachServiceName(named.name, privileged ? RZDWQConnectionPrivileged : 0);
      if (!listener) fail("Failed to create DWQ listener for class ");
      ServiceImplementation implementation = starter();
      if (!implementation.interface) fail("Failed to create DWQ service object of class ");
      std::shared_ptr<_QBDService> running = _QBDService::make(*service, std::move(implementation), *listener);
      listener->resume();
      // A name that another process took since the daemon checked it, or a
      // folder that went bad: the daemon cannot serve.
      if (const std::string reason = listener->invalidationReason(); !reason.empty()) {
        failure = {kQBExitCannotServe, "cannot serve " + named.name + ": " + reason};
        return;
      }
      std::lock_guard<std::mutex> guard(all.lock);
      all.running.push_back(std::move(running));
      all.listeners.push_back(std::move(listener));
    }
    // Sockets the service manager made for names this daemon does not serve
    // would keep their clients waiting on a socket nobody answers.
    if (std::string why = dwq::whyHandedListenersAreUnused(); !why.empty()) {
      failure = {kQBExitUnusableConfiguration, std::move(why)};
      return;
    }
    // Said once every service listens, so that a client that reads it can
    // connect at once.
    std::string names;
    for (const NamedService& named : kept)
      names += (names.empty() ? "" : ", ") + std::string(named.service->className);
    QB_LOG_DEFAULT(*_QBDefaultLog(), "Starting services: %{public}@", kr::makeString(names).get());
  });
  return failure;
}

// The caller's class is read now, on the calling thread, and not when the block runs, so the block
// must be made by the thread whose class should count.
dispatch::Block _QBServer_MakeServiceFloorBlock(dispatch::Block body) {
  return dispatch::makeBlock(dispatch::kBlockAssignCurrent, serviceFloorQoS(dispatch::currentQoS()), 0,
                             std::move(body));
}

void _QBDServiceWaitForSeeding() {
  if (const dispatch::Group* seeding = _QBDatabaseGetSeedingGroup()) (void)seeding->wait();
}

void _QBDServiceSubmitQueued(const dispatch::Queue& queue, dispatch::Block body) {
  // Beginning the transaction before the submission makes it cover the time spent waiting in the
  // queue too. The matching end is in the block, so `body` has to return normally for the two to
  // balance.
  dwq_transaction_begin();
  queue.async(_QBServer_MakeServiceFloorBlock([body = std::move(body)]() mutable {
    body();
    dwq_transaction_end();
  }));
}

// ---- _QBDClient -----------------------------------------------------------------

RZ_REGISTER_CLASS(_QBDClient, RZObject);

_QBDClient::_QBDClient(RZDWQConnection& connection, dispatch::Queue queue)
    : connection_(&connection), queue_(std::move(queue)) {
  _QBAssertRunningInServer(__PRETTY_FUNCTION__);
}

_QBDClient::~_QBDClient() = default;

// The default hooks do nothing around a plain invoke. An override of invokeServiceInvocation has
// to call invoke itself or the base version, or the request does not run.
void _QBDClient::willHandleInvocation(RZDWQInvocation&, bool) {}
void _QBDClient::invokeServiceInvocation(RZDWQInvocation& invocation, bool) { invocation.invoke(); }
void _QBDClient::didHandleInvocation(RZDWQInvocation&, bool) {}

// With a queue, this step for one invocation can overlap the invoke or did step of an earlier one,
// so state that a subclass shares between its hooks needs its own guard.
void _QBDClient::handleDWQInvocation(RZDWQInvocation invocation, bool isReply) {
  willHandleInvocation(invocation, isReply);
  if (!queue_) {
    // Inline on the connection's queue: no copy, no block.
    invokeServiceInvocation(invocation, isReply);
    didHandleInvocation(invocation, isReply);
    return;
  }
  // Keeps the client alive until the block has run, even if the connection is invalidated and the
  // map entry dropped in the meantime.
  kr::Ref<_QBDClient> self(this);
  _QBDServiceSubmitQueued(queue_, [self, invocation = std::move(invocation), isReply]() mutable {
    self->invokeServiceInvocation(invocation, isReply);
    self->didHandleInvocation(invocation, isReply);
  });
}

// ---- _QBDService ----------------------------------------------------------------

_QBDService::_QBDService(const ServiceDescription& description, ServiceImplementation implementation,
                         RZDWQListener& listener)
    : description_(description), implementation_(std::move(implementation)), listener_(&listener) {}

std::shared_ptr<_QBDService> _QBDService::make(const ServiceDescription& description,
                                               ServiceImplementation implementation, RZDWQListener& listener) {
  std::shared_ptr<_QBDService> service(new _QBDService(description, std::move(implementation), listener));
  listener.setDelegate(service);
  return service;
}

const RZClass* _QBDService::clientClass() const noexcept { return RZClass::named(description_.clientClassName); }

// The checks come first and the connection is set up only after all have passed. The service's own
// peer check runs before the maker, so no client is made for a peer it turns down.
bool _QBDService::shouldAcceptNewConnection(RZDWQListener&, RZDWQConnection& connection) {
  const auto refuse = [&](const char* reason) {
    Quaybell::logRefusal(log(), description_.className, "a connection", connection, reason);
    return false;
  };
  const RZClass* client = clientClass();
  if (!client || !client->isSubclassOfClass(_QBDClient::staticClass()))
    return refuse("the service's client class is not a client class");
  if (!DWQInterface()) return refuse("the service has no interface");
  const ClientMaker maker = clientMaker(client);
  if (!maker) return refuse("the service's client class cannot make clients");
  if (implementation_.admitsPeer && !implementation_.admitsPeer(connection)) return false;  // logged by the service
  kr::Ref<_QBDClient> made = maker(connection, dispatchQueue());
  if (!made) return refuse("the client could not be made");

  connection.setExportedInterface(DWQInterface());
  connection.setExportedObject(made.get());
  connection.setDelegate(shared_from_this());
  // The connection stores this handler, so a strong capture of the connection would keep it alive
  // through itself.
  std::weak_ptr<_QBDService> weakService = weak_from_this();
  RZWeak<RZDWQConnection> weakConnection(&connection);
  connection.setInvalidationHandler([weakService, weakConnection] {
    std::shared_ptr<_QBDService> service = weakService.lock();
    if (!service) return;
    kr::Ref<RZDWQConnection> gone = weakConnection.load();
    if (!gone) {
      QB_LOG_FAULT(log(), "connection service %{public}s was unexpectedly nil in invalidation handler",
                   service->description_.className);
      return;
    }
    // The client holds its connection strongly, so both links to the client are cut: the exported
    // object here and the map entry in the next call.
    gone->setExportedObject(nullptr);
    service->connectionWasInvalidated(*gone);
  });
  // The client must be in the map before resume, or the first invocation could find no client in
  // handleInvocation and be discarded.
  clientBorn(*made, connection);
  connection.resume();
  return true;
}

void _QBDService::clientBorn(_QBDClient& client, RZDWQConnection& connection) {
  dispatch::UnfairLock::Guard guard(clientMapMutex_);
  clientMap_[&connection] = kr::Ref<_QBDClient>(&client);
}

void _QBDService::connectionWasInvalidated(RZDWQConnection& connection) {
  kr::Ref<_QBDClient> dropped;  // released outside the lock
  dispatch::UnfairLock::Guard guard(clientMapMutex_);
  auto found = clientMap_.find(&connection);
  if (found == clientMap_.end()) return;
  dropped = std::move(found->second);
  clientMap_.erase(found);
}

kr::Ref<_QBDClient> _QBDService::clientForConnection(const RZDWQConnection& connection) const {
  dispatch::UnfairLock::Guard guard(clientMapMutex_);
  auto found = clientMap_.find(&connection);
  return found == clientMap_.end() ? nullptr : found->second;
}

size_t _QBDService::clientCount() const {
  dispatch::UnfairLock::Guard guard(clientMapMutex_);
  return clientMap_.size();
}

void _QBDService::handleInvocation(RZDWQConnection& connection, RZDWQInvocation invocation, bool isReply) {
  kr::Ref<_QBDClient> client = clientForConnection(connection);
  if (!client) {
    QB_LOG_FAULT(log(), "client was unexpectedly nil for connection pid %d for %{public}s",
                 int(connection.processIdentifier()), description_.className);
    // Its caller is answered with nothing rather than left waiting.
    invocation.discard();
    return;
  }
  // The map's lock is already released and `client` is an owned reference, so an invocation that
  // blocks, as in the seeding wait, does not hold up the service's other connections.
  client->handleDWQInvocation(std::move(invocation), isReply);
}
