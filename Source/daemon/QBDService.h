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
// - A starter is what a subsystem installs for its service: it listens on
//   the given name (privileged: the system instance's folder) and answers an
//   object that keeps the service alive, or null when it cannot listen.
// - _QBDServiceStartAllServices (daemon only, once per process) logs
//   "Starting services: <names>" and starts the kept services, each on the
//   name of its connection type (the "system" form in the lightweight system
//   instance); a service that cannot listen is an assertion failure. The
//   services live until the process ends.
// - _QBServer_MakeServiceFloorBlock wraps queued work in a block that runs at
//   the caller's quality of service, but never below the default class.
#pragma once

#include "Dispatch/Block.h"
#include "Dispatch/QoS.h"
#include "Dispatch/Queue.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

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

using ServiceStarter = std::function<std::shared_ptr<void>(const std::string& serviceName, bool privileged)>;
// Installs the starter of the service named `className` (before the
// services start).
void setServiceStarter(const char* className, ServiceStarter starter);

// The names of the classes this instance keeps, in starting order.
std::vector<const ServiceDescription*> keptServices(const Instance& instance);

// The class of queued work run for a caller of `caller`'s class: the
// caller's own from the default class up, else the default class.
dispatch::QoS serviceFloorQoS(dispatch::QoS caller) noexcept;

}  // namespace Quaybell::Daemon

// Starts every kept service once per process (daemon only).
void _QBDServiceStartAllServices();
// A block running `body` at the floor class of the calling thread.
dispatch::Block _QBServer_MakeServiceFloorBlock(dispatch::Block body);
// Runs a queued request on `queue`: inside an IPC transaction and at the
// floor class of the caller; the transaction ends after `body` has run.
void _QBDServiceSubmitQueued(const dispatch::Queue& queue, dispatch::Block body);
