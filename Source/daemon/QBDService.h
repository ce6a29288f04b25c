// QBDService.h — the daemon's service framework: the six services it
// starts, which of them a daemon instance runs, and the quality-of-service
// floor of queued requests.
//
// - kServices is the table of the six services in the order they start:
//   class name, connection type, queue, whether enabled here, whether it
//   exists only in the system's daemon (always privileged). A service is
//   kept unless it is always privileged in a daemon whose real user is not
//   a system user (proxy user 0), or is not enabled (the modify service in
//   the sync bubble), or has no starter in this build.
// - A starter is what a subsystem installs for its service: it answers the
//   service's implementation (the object doing its work, kept for the life
//   of the daemon; the interface with its handlers; the service's own check
//   of a new peer), or no interface when it cannot serve.
// - _QBDServiceStartAllServices (daemon only, once per process) starts the
//   kept services, each as a _QBDService listening on the name of its
//   connection type (the "system" form in the lightweight system instance),
//   and logs "Starting services: <names>" once all of them listen; a service
//   that cannot listen, or a socket handed over by the service manager that
//   none takes, is the daemon's reason not to serve. Services and listeners
//   live until the process ends.
// - _QBDService is a running service: its listener's delegate and the
//   delegate of every connection it accepts. A connection is accepted only
//   when the service's client class (looked up by name) is _QBDClient or a
//   subclass with a maker, the service has an interface, the client can be
//   made and the service's own peer check passes; anything else is refused
//   (logged) and never hears a message. An accepted connection's client is
//   kept in the client map until the connection is invalidated.
// - _QBDClient is an accepted client: every invocation of its connection
//   runs will → invoke → did. Without a queue all three run on the
//   connection's queue; with one, will runs there (it may block, as the
//   seeding wait does) and invoke and did run on the service's queue inside
//   an IPC transaction at the floor class of the caller.
// - _QBServer_MakeServiceFloorBlock wraps queued work in a block that runs at
//   the caller's quality of service, but never below the default class.
// Threads: the client map is guarded by one lock per service (nothing nests
// inside); everything else is set before the service starts.
#pragma once

#include "Dispatch/Block.h"
#include "Dispatch/QoS.h"
#include "Dispatch/Queue.h"
#include "Dispatch/Locks.h"
#include "Ostrabase/RZClass.h"
#include "Ostrabase/RZWeak.h"
#include "OstrabaseIPC/RZDWQConnection.h"
#include "OstrabaseIPC/RZDWQListener.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

class _QBDClient;

namespace Quaybell::Daemon {

// What decides which services a daemon instance keeps.
struct Instance {
  uint32_t realUID;
  bool syncBubble;
  bool lightweightSystemServer;
};

struct ServiceDescription {
  const char* className;
  const char* clientClassName;
  uint16_t connectionType;
  const char* queueLabel;  // null: requests run on the connection's queue
  bool DWQConnectionIsAlwaysPrivileged;
  bool (*isEnabled)(const Instance& instance);
};

// The six services, in the order they start.
const std::vector<ServiceDescription>& services();

// What a service does, as its subsystem supplies it.
struct ServiceImplementation {
  std::shared_ptr<void> owner;                // does the work; kept while the service runs
  kr::Ref<const RZDWQInterface> interface;    // the protocol with its handlers; null: cannot serve
  // The service's own check of a new peer (it logs its refusal); unset:
  // every peer.
  std::function<bool(RZDWQConnection& peer)> admitsPeer;
};
using ServiceStarter = std::function<ServiceImplementation()>;
// Installs the starter of the service named `className` (before the
// services start).
void setServiceStarter(const char* className, ServiceStarter starter);
// The services of services() that have no starter (they are not started).
std::vector<std::string> servicesWithoutStarter();

// The queue of a service's requests, made once per label (concurrent), or a
// null queue for a service whose requests run on the connection's queue.
dispatch::Queue serviceQueue(const ServiceDescription& service);

// How an accepted connection's client is made, per client class.
using ClientMaker = kr::Ref<_QBDClient> (*)(RZDWQConnection& connection, dispatch::Queue queue);
void registerClientClass(const RZClass* clientClass, ClientMaker maker);
template <class Client>
bool registerClientClass() {
  registerClientClass(Client::staticClass(), [](RZDWQConnection& connection, dispatch::Queue queue) {
    return kr::Ref<_QBDClient>::adopt(new Client(connection, std::move(queue)));
  });
  return true;
}


// The names of the classes this instance keeps, in starting order.
std::vector<const ServiceDescription*> keptServices(const Instance& instance);

// The class of queued work run for a caller of `caller`'s class: the
// caller's own from the default class up, else the default class.
dispatch::QoS serviceFloorQoS(dispatch::QoS caller) noexcept;

}  // namespace Quaybell::Daemon

// An accepted client connection of a service.
class _QBDClient : public RZObject {
  RZ_DECLARE_CLASS(_QBDClient);

  // Keeps the connection; `queue` (may be null) is where invocations run.
  // Daemon only (an assertion failure elsewhere).
  _QBDClient(RZDWQConnection& connection, dispatch::Queue queue);
  ~_QBDClient() override;

  RZDWQConnection& DWQConnection() const noexcept { return *connection_; }
  const dispatch::Queue& queue() const noexcept { return queue_; }

  // Runs one invocation: will, then invoke and did (see above).
  void handleDWQInvocation(RZDWQInvocation invocation, bool isReply);

 protected:
  // Runs on the connection's queue before the invocation; may block.
  virtual void willHandleInvocation(RZDWQInvocation& invocation, bool isReply);
  // Runs the invocation.
  virtual void invokeServiceInvocation(RZDWQInvocation& invocation, bool isReply);
  virtual void didHandleInvocation(RZDWQInvocation& invocation, bool isReply);

 private:
  kr::Ref<RZDWQConnection> connection_;
  dispatch::Queue queue_;
};

// A running service (see above).
class _QBDService final : public RZDWQListenerDelegate,
                          public RZDWQConnectionDelegate,
                          public std::enable_shared_from_this<_QBDService> {
 public:
  // The service of `description` on `listener` (not yet resumed): it becomes
  // the listener's delegate.
  static std::shared_ptr<_QBDService> make(const Quaybell::Daemon::ServiceDescription& description,
                                           Quaybell::Daemon::ServiceImplementation implementation,
                                           RZDWQListener& listener);

  // The class hooks, from the service table and the implementation.
  const Quaybell::Daemon::ServiceDescription& description() const noexcept { return description_; }
  uint16_t connectionType() const noexcept { return description_.connectionType; }
  const RZClass* clientClass() const noexcept;
  const RZDWQInterface* DWQInterface() const noexcept { return implementation_.interface.get(); }
  dispatch::Queue dispatchQueue() const { return Quaybell::Daemon::serviceQueue(description_); }
  kr::Ref<RZDWQListener> listener() const noexcept { return listener_.load(); }

  bool shouldAcceptNewConnection(RZDWQListener& listener, RZDWQConnection& connection) override;
  void clientBorn(_QBDClient& client, RZDWQConnection& connection);
  void connectionWasInvalidated(RZDWQConnection& connection);
  kr::Ref<_QBDClient> clientForConnection(const RZDWQConnection& connection) const;
  size_t clientCount() const;
  void handleInvocation(RZDWQConnection& connection, RZDWQInvocation invocation, bool isReply) override;

 private:
  _QBDService(const Quaybell::Daemon::ServiceDescription& description,
              Quaybell::Daemon::ServiceImplementation implementation, RZDWQListener& listener);
  const Quaybell::Daemon::ServiceDescription description_;  // a copy: the table row of the service
  Quaybell::Daemon::ServiceImplementation implementation_;
  RZWeak<RZDWQListener> listener_;
  mutable dispatch::UnfairLock clientMapMutex_;  // guards clientMap_
  std::unordered_map<const RZDWQConnection*, kr::Ref<_QBDClient>> clientMap_ QB_GUARDED_BY(clientMapMutex_);
};

// Waits, without a time limit, until the daemon no longer seeds its
// database (the seeding group is empty).
void _QBDServiceWaitForSeeding();
// Why the daemon could not serve its kept services now ("cannot serve
// <name>: <reason>": another process listens on a name, the folder of the
// services is not usable); empty when it could. Holds nothing.
std::string _QBDServiceWhyServicesCannotListen();
// Why the services did not start: the daemon's exit status
// (Quaybell/base/QBExitStatus.h) and its reason; status 0 when they did.
struct ServicesStartFailure {
  int status = 0;
  std::string why;
};
// Starts every kept service once per process (daemon only), then logs
// "Starting services: <names>"; answers why it could not (a name another
// process took, sockets the service manager handed over that no service
// listens on), status 0 when every service listens. Later calls answer the
// first one's outcome.
ServicesStartFailure _QBDServiceStartAllServices();
// A block running `body` at the floor class of the calling thread.
dispatch::Block _QBServer_MakeServiceFloorBlock(dispatch::Block body);
// Runs a queued request on `queue`: inside an IPC transaction and at the
// floor class of the caller; the transaction ends after `body` has run.
void _QBDServiceSubmitQueued(const dispatch::Queue& queue, dispatch::Block body);
