// QBDReadService.h — the daemon's side of the read service "mapdb": it
// answers the requests of its table (QBDReadServiceInterface.h) with the
// status word and the store of its Source.
//
// - Only a peer that may map the database is connected (by default
//   _QBDWQConnectionMayMapDatabase, from the kernel's audit token), and the
//   requests that answer what the database holds check it again; every
//   refusal — such a peer, a request after the service ended — is logged
//   with the peer's process ID, effective user and the reason
//   (Quaybell::logRefusal). Calls whose arguments do not decode are refused
//   and logged by the remote-object layer before any handler runs.
// - Each handler checks what it must, refuses with a logged reason or
//   delegates: the status word and the store come from the Source, which the
//   daemon reads under read access of its execution context.
// - While the daemon seeds, the non-blocking fetch answers with the endpoint
//   of the service's anonymous blocking-fetch listener; blocking fetches wait
//   (each reply is kept) until seeding ends, and are then answered once. The
//   daemon seeds when its status says so and a seeding really runs (the
//   seeding group is not empty): a status flag left set with no seeding
//   behind it (a client may set it) never keeps a store from anyone. A
//   service that ends answers every waiting fetch with an error and ends its
//   peer connections, so that their clients reach the next daemon.
// - While fetches wait, one thread of the service's blocking-fetch queue
//   waits in the marker of the seeding (manual rebuild or not) for the
//   seeding group to empty, and then answers them.
// Threads: handlers run on their connections' queues; the waiting fetches and
// the ended flag are guarded by one lock, and answered from the thread that
// ends the seeding; the peers are kept by a ServicePeers.
#pragma once

#include "OstrabaseIPC/RZDWQConnection.h"
#include "OstrabaseIPC/RZDWQFileDescriptor.h"
#include "OstrabaseIPC/RZDWQListener.h"
#include "QBDReadServiceInterface.h"
#include "base/QBServicePeers.h"
#include "base/QBTableServiceRefusals.h"
#include "VXStore/VXStore.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Quaybell::MapDB {

// A store as the daemon hands it out.
struct ServedStore {
  kr::Ref<const RZDWQFileDescriptor> store;
  kr::Ref<KRURLRef> node;
  kr::Ref<const RZError> error;
};
// The IPC form of a store and the URL of its file; an error when the store
// cannot be handed out.
ServedStore serveStore(VXStoreRef store, KRURLRef node);

class ReadService : public std::enable_shared_from_this<ReadService>, public TableServiceRefusals<ReadService> {
 public:
  struct Source {
    std::function<uint32_t()> status;  // the session status word (seeding 0x80, manual rebuild 0x400)
    std::function<ServedStore()> store;
    // Whether a peer may map the database; unset: _QBDWQConnectionMayMapDatabase.
    std::function<bool(const RZDWQConnection& peer)> peerMayMap;
    // Whether a peer is connected; unset: peerMayMap (a peer that may not map
    // the database never hears the service).
    std::function<bool(const RZDWQConnection& peer)> peerMayConnect;
    // The daemon's eligibility answer of a domain; unset: the process's
    // eligibility cache (base/QBEligibility.h).
    std::function<std::optional<uint64_t>(uint64_t domain, kr::Ref<const RZError>* outError)> eligibility;
    // The system-content copy of the database as the daemon hands it out;
    // unset: the copy's store file, opened for each request
    // (_QBDatabaseCreateSystemContentDatabaseFromPersistentStore).
    std::function<ServedStore()> systemContentStore;
    // Whether a seeding really runs now; unset: the status word's seeding
    // bit alone tells.
    std::function<bool()> seedingRuns;
    // How far the seeding has come (items registered or tried, found so
    // far); unset: 0 of 0.
    std::function<std::pair<uint64_t, uint64_t>()> seedingProgress;
  };

  // Listens on the read service's name (`privileged`: the system
  // instance's); null when no listener can be made.
  static std::shared_ptr<ReadService> start(const std::string& serviceName, Source source, bool privileged = false);
  // The service without a listener of its own (its blocking-fetch listener
  // runs): the daemon's service framework listens for it and hands its
  // accepted peers the interface(); null when no listener can be made.
  static std::shared_ptr<ReadService> make(Source source);
  // The interface whose handlers call this service.
  const kr::Ref<RZDWQInterface>& interface() const noexcept { return readInterface_; }
  // Whether a new peer may hear the service (the refusal is logged).
  bool admitsPeer(RZDWQConnection& peer) const;
  // The daemon's read service: the status word of its session and its
  // database as the execution context gives it, on the service name of
  // connection type 0 (the system instance's for the system session).
  static std::shared_ptr<ReadService> startForDaemon();
  // The Source of the daemon's read service (what startForDaemon serves).
  static Source daemonSource();
  ~ReadService();

  // Stops listening; waiting blocking fetches get an error.
  void invalidate();
  // The number of blocking fetches waiting for seeding to end.
  size_t waitingCount() const;
  // The daemon-side marker the blocking-fetch queue waits in now (its
  // function's name), or null when it does not wait.
  static const char* daemonWaitMarker() noexcept;
  // Answers the waiting blocking fetches when the daemon no longer seeds.
  void seedingStateChanged();
  // Calls seedingStateChanged() on every live service of the process.
  static void seedingStateChangedEverywhere();

  // Connects a new peer of the read service, or refuses it (logged); false
  // when refused.
  bool acceptPeer(RZDWQConnection& peer);

  // The handlers of the tables.
  void getServerStatus(RZDWQConnection& peer, Quaybell::ServiceArguments arguments, RZDWQReply reply);
  // 0 and 0 while no seeding runs (seeding() of the status word).
  void getSeedingProgress(RZDWQConnection& peer, Quaybell::ServiceArguments arguments, RZDWQReply reply);
  void getServerStoreNonBlocking(RZDWQConnection& peer, Quaybell::ServiceArguments arguments, RZDWQReply reply);
  void getServerStoreBlocking(RZDWQConnection& peer, Quaybell::ServiceArguments arguments, RZDWQReply reply);
  // The domain must be the one the daemon answers for clients
  // (_QBServer_AcquiesceToDeputizationForDomain) and the peer may map the
  // database; each refusal is logged and answered with its error.
  void getEligibilityAnswerForDomain(RZDWQConnection& peer, Quaybell::ServiceArguments arguments, RZDWQReply reply);
  // Only to a peer that may map the database (a refusal is logged); a store
  // that cannot be had is logged with the peer's process ID and answered
  // with its error.
  void getSystemContentStore(RZDWQConnection& peer, Quaybell::ServiceArguments arguments, RZDWQReply reply);
  // Always (none, -4): no preferred marketplaces on this platform.
  void getPreferredAppMarketplaces(RZDWQConnection& peer, Quaybell::ServiceArguments arguments, RZDWQReply reply);

  // Where its refusals go (TableServiceRefusals).
  static const Log::Handle& refusalLog();
  static const char* refusalServiceName() { return kServiceName; }
  static const ServiceTable<ReadService>& refusalTable(std::string_view request);

 private:
  explicit ReadService(Source source) : source_(std::move(source)) {}
  void sendStore(RZDWQReply& reply);
  // Whether clients must wait for a seeding: the status word says it runs,
  // and it does.
  bool seeding(uint32_t status) const;

  // Waits on the blocking-fetch queue, in the marker of the current
  // seeding, until the seeding group empties; then answers the waiting
  // fetches.
  void waitForSeedingToAnswer();

  Source source_;
  dispatch::Queue blockingQueue_ = dispatch::Queue::serial("com.orvane.qbd.QBDatabaseBlockingFetchServer");
  kr::Ref<RZDWQListener> listener_;
  kr::Ref<RZDWQListener> blockingListener_;
  kr::Ref<RZDWQInterface> readInterface_;
  kr::Ref<RZDWQInterface> blockingInterface_;
  mutable std::mutex waitingLock_;  // guards waiting_ and invalidated_; nothing nests inside
  std::vector<RZDWQReply> waiting_;
  ServicePeers peers_;  // the read service's live peer connections
  bool invalidated_ = false;
};

}  // namespace Quaybell::MapDB

// The daemon-side waits of the blocking fetch: each waits, without a time
// limit, until `seeding` is empty. They stay separate functions, never
// inlined, so that a backtrace of the waiting thread names why it waits.
void __QUAYBELL_CLIENTS_ARE_WAITING_FOR_A_MANUAL_DATABASE_REBUILD_TO_COMPLETE__(const dispatch::Group* seeding);
void __QUAYBELL_CLIENTS_ARE_WAITING_FOR_THE_DATABASE_TO_FINISH_SEEDING__(const dispatch::Group* seeding);
