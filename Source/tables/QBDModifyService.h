// QBDModifyService.h — the daemon's side of the modify service "modifydb":
// it answers the requests of its table (QBDModifyServiceInterface.h) that
// change the database, by delegating to its Source.
//
// - Every request that changes the database is served only for a peer that
//   may change it (by default peerMayModifyDatabase: the kernel's audit
//   token names the daemon's own effective user, or root). Every refusal —
//   such a peer, an argument that names nothing, a request after the service
//   ended — is logged with the peer's process ID, effective user and the
//   reason (Quaybell::logRefusal) and, for a request with a reply, answered
//   with an error. Calls whose arguments do not decode are refused and
//   logged by the remote-object layer before any handler runs.
// - While the daemon seeds its database no request is handled: each waits
//   on its connection's queue, without a time limit, for the seeding group
//   (_QBDatabaseGetSeedingGroup); those that arrive meanwhile queue up behind
//   it and proceed in the order the connection delivered them.
// - A registration is answered once, when the Source's completion runs
//   (after the write that records the container).
// - A removal is a wish, never an order: the daemon determines the
//   container's state itself and removes only a container it finds gone
//   (QBContainerCleanup.h).
// - A service that ends stops listening and ends its peer connections, so
//   that their clients reach the next daemon.
// Threads: handlers run on their connections' queues; the peers are kept by
// a ServicePeers.
#pragma once

#include "OstrabaseIPC/RZDWQConnection.h"
#include "OstrabaseIPC/RZDWQListener.h"
#include "base/QBServicePeers.h"
#include "base/QBTableServiceRefusals.h"
#include "tables/QBDModifyServiceInterface.h"
#include "tables/QBDaemonServices.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

class FSNode;

namespace Quaybell::ModifyDB {

// Whether the peer may change the database: its kernel audit token names
// the daemon's own effective user, or root. (The service-wide rule; each
// request adds its own checks.)
bool peerMayModifyDatabase(const RZDWQConnection& peer);

// Whether the peer may make a request that has no check of its own (marking
// the database seeded, resynchronising with the install machinery, removing
// a container, changing extension points, another application's preference
// value without the entitlement): in a per-user instance every peer that
// reaches it (its service folder is its user's alone, mode 0700); in the
// system instance only a peer whose kernel effective user maps to user 0.
bool peerMayMakeUncheckedRequest(const RZDWQConnection& peer);

// canRegisterContainer: whether the peer may register or refresh a
// container; every peer but one with an app container.
bool peerMayRegisterContainer(const RZDWQConnection& peer);

class ModifyService : public std::enable_shared_from_this<ModifyService>, public TableServiceRefusals<ModifyService> {
 public:
  struct Source {
    // Registers the container of the node's volume; completion once.
    std::function<void(const FSNode* node, DaemonServices::RegistrationCompletion completion)> registerContainer;
    // Removes the container when the daemon finds it gone.
    std::function<void(QBContainerID unit)> removeContainer;
    // Whether a peer may change the database; unset: peerMayModifyDatabase.
    std::function<bool(const RZDWQConnection& peer)> peerMayModify;
  };

  // Listens on the service's name (`privileged`: the system instance's);
  // null when no listener can be made.
  static std::shared_ptr<ModifyService> start(const std::string& serviceName, Source source, bool privileged = false);
  // The service without a listener: the daemon's service framework listens
  // for it, hands its accepted peers the interface() and makes them wait for
  // seeding.
  static std::shared_ptr<ModifyService> make(Source source);
  // The interface whose handlers call this service.
  const kr::Ref<RZDWQInterface>& interface() const noexcept { return interface_; }
  // The daemon's modify service: registration and removal in its database,
  // on the service name of connection type 1 (the system instance's for the
  // system session).
  static std::shared_ptr<ModifyService> startForDaemon();
  // The Source of the daemon's modify service (what startForDaemon serves).
  static Source daemonSource();
  ~ModifyService();

  // Stops listening and ends the peer connections.
  void invalidate();
  // Connects a new peer; false (logged) once the service has ended.
  bool acceptPeer(RZDWQConnection& peer);

  // The handlers of the table.
  void registerContainerURL(RZDWQConnection& peer, Quaybell::ServiceArguments arguments, RZDWQReply reply);
  void removeContainer(RZDWQConnection& peer, Quaybell::ServiceArguments arguments, RZDWQReply reply);

  // Whether the peer may change the database, by the service's rule (for
  // the requests that subsystems above the tables add).
  bool peerMayModify(const RZDWQConnection& peer) const { return source_.peerMayModify(peer); }

  // Where its refusals go (TableServiceRefusals).
  static const Log::Handle& refusalLog();
  static const char* refusalServiceName() { return kServiceName; }
  static const ServiceTable<ModifyService>& refusalTable(std::string_view) { return modifyServiceTable(); }

 private:
  explicit ModifyService(Source source) : source_(std::move(source)) {}
  // The service and its interface; `willHandle` runs before every handler.
  static std::shared_ptr<ModifyService> create(Source source, std::function<void()> willHandle);

  Source source_;
  kr::Ref<RZDWQListener> listener_;
  kr::Ref<RZDWQInterface> interface_;
  ServicePeers peers_;
};

}  // namespace Quaybell::ModifyDB
