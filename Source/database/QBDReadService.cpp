// The daemon's side of the read service "mapdb" and its blocking-fetch
// listener.
#include "QBDReadService.h"

#include "QBContextErrors.h"
#include "QBSession.h"
#include "Quaybell/database/QBDatabaseSave.h"
#include "Quaybell/base/QBCallerIdentity.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/database/QBDatabaseSave.h"
#include "base/QBEligibility.h"
#include "base/QBImmortal.h"
#include "database/QBDBExecutionContext.h"
#include "database/QBDatabase.h"
#include "Quaybell/database/QBDatabaseStore.h"
#include "database/QBDatabaseStoreNode.h"
#include "database/QBSeedingProgress.h"

#include <unistd.h>
#include "database/QBBodies.h"

namespace Quaybell::MapDB {

namespace {

// Hands the database's store to client processes over connections, and holds requests that arrive
// during a seeding until it has ended. start() fills the gaps in a Source of callbacks, sets up an
// anonymous listener for blocking fetches and, if given a name, a public one, then enters the
// service in a process-wide weak list. A client that asks during a seeding gets the anonymous
// listener's endpoint, and its blocking fetch there parks a reply in waiting_. That list is taken
// whole under waitingLock_, by seedingStateChanged or by invalidate, so each parked reply is sent
// once. Both the waiting thread and the session's seeding-ended observer trigger the answers.
const Log::Handle& log() { return *_QBDatabaseGetLog(); }

kr::Ref<const kr::Object> number(int64_t value) {
  return kr::Ref<const kr::Object>::adopt(rz::object(KRNumberCreate(nullptr, kKRNumberSInt64Type, &value)));
}

// What the daemon answers when it has no store to hand out.
kr::Ref<const RZError> noStoreError() {
  return Database::makeError(RZOSStatusErrorDomain, kQBDataUnavailableErr, "_QBServer_CopyServerStore");
}

// ---- The live services of this process --------------------------------------

dispatch::UnfairLock gServicesLock;  // guards gServices; nothing nests inside
// Weak pointers, so that the list does not keep a service alive.
constinit Immortal<std::vector<std::weak_ptr<ReadService>>> gServices QB_GUARDED_BY(gServicesLock);

void registerService(const std::shared_ptr<ReadService>& service) {
  dispatch::UnfairLock::Guard guard(gServicesLock);
  // Drops ended services at each registration, so the list does not grow with services that are
  // gone.
  std::erase_if(*gServices, [](const std::weak_ptr<ReadService>& w) { return w.expired(); });
  gServices->push_back(service);
}

// Accepts the peers of the read service, and those of the blocking-fetch
// listener, which only peers of the read service can reach (its endpoint
// travels in their replies).
class Acceptor final : public RZDWQListenerDelegate {
 public:
  Acceptor(std::weak_ptr<ReadService> service, kr::Ref<RZDWQInterface> blocking)
      : service_(std::move(service)), blocking_(std::move(blocking)) {}
  bool shouldAcceptNewConnection(RZDWQListener&, RZDWQConnection& connection) override {
    // An interface marks the delegate of the blocking-fetch listener: its peers are taken without
    // a further check and are not entered in the service's peer set.
    if (blocking_) {
      // The interface is set before the connection is resumed, so the first message already finds
      // it.
      connection.setExportedInterface(blocking_);
      connection.resume();
      return true;
    }
    std::shared_ptr<ReadService> service = service_.lock();
    if (!service) {
      logRefusal(log(), kServiceName, "a connection", connection, "the service has ended");
      return false;
    }
    return service->acceptPeer(connection);
  }

 private:
  // The service owns the listener that holds this delegate; a strong pointer here would close a
  // cycle and the service would never be destroyed.
  std::weak_ptr<ReadService> service_;
  kr::Ref<RZDWQInterface> blocking_;  // set for the blocking-fetch listener
};

// The session tells the end of seeding to the live services.
void registerSeedingEndedObserver() { Database::addSeedingEndedObserver(&ReadService::seedingStateChangedEverywhere); }

// Holds the name of the marker function a thread is waiting in, or null. It points at a function's
// __func__, which has static storage, so a reader may keep the pointer after the wait.
std::atomic<const char*> gDaemonWaitMarker{nullptr};

}  // namespace

// Returns either an error alone or a store together with its node; each failing path leaves before
// the node is set.
ServedStore serveStore(VXStoreRef store, KRURLRef node) {
  ServedStore served;
  if (!store || !node) {
    served.error = noStoreError();
    return served;
  }
  OSStatus status = 0;
  int fd = _VXStoreCreateDWQRepresentation(store, &status);
  if (fd < 0) {
    // A failure that left the status at 0 is reported as an allocation failure, so that no error
    // is built from a success code.
    _QBGetRZErrorFromOSStatus(status ? status : kQBStoreCannotAllocateErr, &served.error);
    return served;
  }
  // The local descriptor is closed right after this, before the result is tested, so neither
  // outcome leaks it. This relies on the object holding its own duplicate.
  served.store = RZDWQFileDescriptor::descriptorWithFileDescriptor(fd);
  ::close(fd);
  if (!served.store) {
    _QBGetRZErrorFromOSStatus(kQBStoreCannotAllocateErr, &served.error);
    return served;
  }
  served.node = kr::Ref<KRURLRef>(node);
  return served;
}

// With an empty name start() makes no named listener; peers are then passed to acceptPeer
// directly.
std::shared_ptr<ReadService> ReadService::make(Source source) { return start("", std::move(source)); }

std::shared_ptr<ReadService> ReadService::start(const std::string& serviceName, Source source, bool privileged) {
  // Fills each missing callback with the daemon's behaviour, while callbacks the caller set are
  // kept. peerMayMap has to come first, because the default of peerMayConnect is a copy of it.
  if (!source.peerMayMap)
    source.peerMayMap = [](const RZDWQConnection& peer) { return _QBDWQConnectionMayMapDatabase(peer.dwqConnection()); };
  if (!source.peerMayConnect) source.peerMayConnect = source.peerMayMap;
  if (!source.eligibility)
    source.eligibility = [](uint64_t domain, kr::Ref<const RZError>* outError) {
      return EligibilityCache::shared().cachedAnswerForDomain(domain, outError);
    };
  if (!source.systemContentStore)
    source.systemContentStore = [] {
      kr::Ref<const RZError> error;
      kr::Ref<_QBDatabase> db = kr::adopt(_QBDatabaseCreateSystemContentDatabaseFromPersistentStore(&error));
      if (!db) {
        ServedStore served;
        // A missing database always comes back with an error, a general one when the call gave
        // none.
        served.error = error ? error : noStoreError();
        return served;
      }
      kr::Ref<KRURLRef> url = Database::nodeURL(db->node());
      return serveStore(db->store(), url.get());
    };
  std::shared_ptr<ReadService> service(new ReadService(std::move(source)));
  // The served interfaces and delegates get a weak pointer, since the service itself holds them.
  std::weak_ptr<ReadService> weak = service;
  service->readInterface_ = readServiceTable().makeServedInterface(weak, log());
  service->blockingInterface_ = blockingFetchTable().makeServedInterface(weak, log());
  service->blockingListener_ = RZDWQListener::anonymousListener();
  if (!service->blockingListener_) return nullptr;
  // Delegate first, then resume, so that no connection arrives while there is nobody to judge it.
  service->blockingListener_->setDelegate(std::make_shared<Acceptor>(weak, service->blockingInterface_));
  service->blockingListener_->resume();
  if (!serviceName.empty()) {
    service->listener_ = RZDWQListener::initWithMachServiceName(serviceName, privileged ? RZDWQConnectionPrivileged : 0);
    if (!service->listener_) return nullptr;
    service->listener_->setDelegate(std::make_shared<Acceptor>(weak, nullptr));
    service->listener_->resume();
  }
  // Registered only once every listener exists; a start that failed above never enters the list.
  registerService(service);
  return service;
}

ReadService::Source ReadService::daemonSource() {
  Source source;
  source.status = [] {
    // While a seeding runs its writes follow each other closely: the status
    // is answered from the session alone (seeding, no database read) rather
    // than after the seeding, so that a client sees the seeding go on.
    const dispatch::Group* group = _QBDatabaseGetSeedingGroup();
    // A wait with kTimeNow does not block: a nonzero result means that the group is still entered.
    // If the session's status lacks the seeding bit, control falls through to the header read
    // below.
    if (group && group->wait(dispatch::kTimeNow) != 0)
      if (const uint32_t seeding = Database::sessionSeedingStatus(); seeding & kStatusSeeding) return seeding;
    uint32_t status = 0;
    // The header is read under read access, never beside a write.
    if (QBDBExecutionContext* context = QBDBExecutionContext::sharedServerInstance())
      context->syncRead([&](QBDBExecutionContext*, const RZError*) { status = _QBDatabaseGetSessionStatus(); });
    return status;
  };
  // A seeding runs while its group is entered (the builder enters it before
  // it sets the status, and leaves it once seeding has ended).
  source.seedingRuns = [] {
    const dispatch::Group* group = _QBDatabaseGetSeedingGroup();
    return group && group->wait(dispatch::kTimeNow) != 0;
  };
  source.seedingProgress = [] {
    const Database::SeedingProgress progress = Database::seedingProgress();
    return std::pair<uint64_t, uint64_t>{progress.seeded, progress.total};
  };
  source.store = [] {
    ServedStore served;
    QBDBExecutionContext* context = QBDBExecutionContext::sharedServerInstance();
    if (!context) {
      served.error = noStoreError();
      return served;
    }
    context->syncRead([&](QBDBExecutionContext*, const RZError* error) {
      kr::Ref<const RZError> failure;
      kr::Ref<_QBDatabase> db = kr::Ref<_QBDatabase>::adopt(_QBServer_CopyLocalDatabase(&failure));
      if (!db) {
        // The most specific error wins: that of the copy, then that of the context, then the
        // general one. A client is thus never left with neither a store nor an error.
        served.error = failure ? failure : kr::Ref<const RZError>(error);
        if (!served.error) served.error = noStoreError();
        return;
      }
      kr::Ref<KRURLRef> url = Database::nodeURL(db->node());
      // The store is turned into a descriptor while read access is still held.
      served = serveStore(db->store(), url.get());
    });
    return served;
  };
  return source;
}

std::shared_ptr<ReadService> ReadService::startForDaemon() {
  _QBDefaults* defaults = __QBDefaultsGetSharedInstance();
  kr::Ref<KRStringRef> name = defaults->serviceNameForConnectionType(kQBConnectionTypeMapDB);
  // Without a configured service name there is nothing to listen on, and the caller gets null.
  if (!name) return nullptr;
  return start(KRStringGetCStringPtr(name.get(), kKRStringEncodingUTF8), daemonSource(),
               _QBServer_SelfSessionKey().systemSession);
}

// Requests still parked get an error instead of no answer. After an explicit invalidate this call
// does nothing.
ReadService::~ReadService() { invalidate(); }

const Log::Handle& ReadService::refusalLog() { return log(); }

const ServiceTable<ReadService>& ReadService::refusalTable(std::string_view request) {
  // A request the read table does not know is taken to belong to the blocking-fetch table.
  return readServiceTable().contains(request) ? readServiceTable() : blockingFetchTable();
}

bool ReadService::admitsPeer(RZDWQConnection& peer) const {
  // Only a process that may map the database hears the read service.
  if (source_.peerMayConnect(peer)) return true;
  refuse(peer, "a connection", "the process may not map the database");
  return false;
}

bool ReadService::acceptPeer(RZDWQConnection& peer) {
  if (!admitsPeer(peer)) return false;
  peer.setExportedInterface(readInterface_);
  // The peer joins the set before it is resumed, so that invalidate can reach any peer able to
  // send requests. Once the set has ended, add fails and the peer is turned away without having
  // been resumed.
  if (!peers_.add(peer)) {
    refuse(peer, "a connection", "the service has ended");
    return false;
  }
  peer.resume();
  return true;
}

void ReadService::getServerStatus(RZDWQConnection&, Quaybell::ServiceArguments, RZDWQReply reply) {
  reply({number(source_.status())});
}

void ReadService::getSeedingProgress(RZDWQConnection&, Quaybell::ServiceArguments, RZDWQReply reply) {
  std::pair<uint64_t, uint64_t> progress{0, 0};
  // Outside a running seeding the answer is 0 of 0, whatever counts an earlier seeding left
  // behind.
  if (source_.seedingProgress && seeding(source_.status())) progress = source_.seedingProgress();
  reply({number(int64_t(progress.first)), number(int64_t(progress.second))});
}

bool ReadService::seeding(uint32_t status) const {
  // The status bit alone is not enough when seedingRuns is given: a bit still set after the group
  // has been left would make clients wait for an end that is already past. Without the callback
  // the bit decides.
  return (status & kStatusSeeding) && (!source_.seedingRuns || source_.seedingRuns());
}

void ReadService::getServerStoreNonBlocking(RZDWQConnection&, Quaybell::ServiceArguments, RZDWQReply reply) {
  // Read once, so that the decision and the rebuild flag in the reply come from the same status.
  const uint32_t status = source_.status();
  if (seeding(status)) {
    // Seeding: the client waits on the blocking-fetch listener.
    reply({nullptr, nullptr, blockingListener_->endpoint(), number((status & kStatusManualRebuild) != 0), nullptr});
    return;
  }
  ServedStore served = source_.store();
  reply({served.store, served.node, nullptr, number(0), served.error});
}

// Answers at once when no seeding runs; otherwise the reply is parked and this handler returns
// without blocking.
void ReadService::getServerStoreBlocking(RZDWQConnection& peer, Quaybell::ServiceArguments, RZDWQReply reply) {
  if (!seeding(source_.status())) {
    sendStore(reply);
    return;
  }
  bool queued = false, first = false;
  {
    std::lock_guard<std::mutex> guard(waitingLock_);
    // Tested under the lock with which invalidate sets it and empties the list, so a reply is
    // either parked in time to be answered there or refused below.
    if (!invalidated_) {
      // Only the request that finds the list empty starts a wait. Of three requests during one
      // seeding, the first starts it and the other two just queue.
      first = waiting_.empty();
      waiting_.push_back(std::move(reply));
      queued = true;
    }
  }
  if (first) {
    // A block still in the queue does not keep the service alive; once it runs, it holds the
    // service until the wait is over.
    std::weak_ptr<ReadService> weak = weak_from_this();
    blockingQueue_.async([weak] {
      if (std::shared_ptr<ReadService> service = weak.lock()) service->waitForSeedingToAnswer();
    });
  }
  // The reply was moved only if it was queued, so it can still be used here.
  if (!queued) {
    refuse(peer, kGetServerStoreBlocking, "the service has ended", reply, noStoreError());
    return;
  }
  // Seeding may have ended between the check and the queueing; the waiting
  // list is taken whole, so a reply is sent once.
  seedingStateChanged();
}

void ReadService::getEligibilityAnswerForDomain(RZDWQConnection& peer, Quaybell::ServiceArguments arguments, RZDWQReply reply) {
  // A missing or mistyped argument becomes domain 0 and goes through the same check as any other.
  const uint64_t domain = arguments.get<uint64_t>(0).value_or(0);
  if (!_QBServer_AcquiesceToDeputizationForDomain(domain)) {
    refuse(peer, kGetEligibilityAnswerForDomain, "the domain " + std::to_string(domain) + " is not answered for clients",
           reply,
           Database::makeError(RZOSStatusErrorDomain, kQBParamErr, "getEligibilityAnswerForDomain",
                               "Can't ask to evaluate domain " + std::to_string(domain)));
    return;
  }
  // The right to map is checked per request as well, because admission uses peerMayConnect, which
  // a Source may set differently.
  if (!source_.peerMayMap(peer)) {
    refuse(peer, kGetEligibilityAnswerForDomain, "the process may not map the database", reply,
           Database::makeError(RZOSStatusErrorDomain, kQBPermissionErr, "getEligibilityAnswerForDomain",
                               kMayMapDatabaseEntitlement));
    return;
  }
  kr::Ref<const RZError> error;
  const std::optional<uint64_t> answer = source_.eligibility(domain, &error);
  // Either the number or the error is sent, with null in the other place.
  if (!answer) {
    reply({nullptr, error});
    return;
  }
  reply({kr::Ref<const kr::Object>::adopt(rz::object(_KRNumberCreateWithUInt64(nullptr, *answer))), nullptr});
}

void ReadService::getSystemContentStore(RZDWQConnection& peer, Quaybell::ServiceArguments, RZDWQReply reply) {
  if (!source_.peerMayMap(peer)) {
    refuse(peer, kGetSystemContentStore, "the process may not map the database", reply,
           Database::makeError(RZOSStatusErrorDomain, kQBPermissionErr, "getSystemContentStoreWithCompletionHandler",
                               "process may not map database"));
    return;
  }
  ServedStore served = source_.systemContentStore();
  // The failure is logged with the client's process id, and the reply below is sent in both cases.
  if (served.error)
    QB_LOG_ERROR(log(), "could not fetch system content store for %d: %@", int(peer.processIdentifier()),
                 served.error.get());
  reply({served.store, served.node, served.error});
}

void ReadService::getPreferredAppMarketplaces(RZDWQConnection&, Quaybell::ServiceArguments, RZDWQReply reply) {
  reply({nullptr, makeRZError(RZOSStatusErrorDomain, kQBUnimplementedErr, "getPreferredAppMarketplacesWithCompletion",
                              __LINE__)});
}

// Runs on blockingQueue_ and blocks its thread until the seeding group is empty. The status only
// picks which marker function the thread waits in; with no group it goes straight on to the
// answers.
void ReadService::waitForSeedingToAnswer() {
  if (const dispatch::Group* seeding = _QBDatabaseGetSeedingGroup()) {
    if (source_.status() & kStatusManualRebuild)
      __QUAYBELL_CLIENTS_ARE_WAITING_FOR_A_MANUAL_DATABASE_REBUILD_TO_COMPLETE__(seeding);
    else
      __QUAYBELL_CLIENTS_ARE_WAITING_FOR_THE_DATABASE_TO_FINISH_SEEDING__(seeding);
  }
  seedingStateChanged();
}

const char* ReadService::daemonWaitMarker() noexcept { return gDaemonWaitMarker.load(); }

void ReadService::sendStore(RZDWQReply& reply) {
  ServedStore served = source_.store();
  reply({served.store, served.node, served.error});
}

void ReadService::seedingStateChanged() {
  // Makes early calls harmless: while a seeding runs, the parked replies stay where they are.
  if (seeding(source_.status())) return;
  std::vector<RZDWQReply> replies;
  {
    std::lock_guard<std::mutex> guard(waitingLock_);
    // The waiting thread, the observer and a late request may all get here; whoever swaps first
    // sends the replies and the others find an empty list. The lock is released before the store
    // is fetched and the replies are sent.
    replies.swap(waiting_);
  }
  // Spares the store fetch when nobody waits.
  if (replies.empty()) return;
  // Fetched once, so that all waiters get the same store or the same error.
  ServedStore served = source_.store();
  for (RZDWQReply& r : replies) r({served.store, served.node, served.error});
}

void ReadService::seedingStateChangedEverywhere() {
  // Answered from another thread: the caller may be inside a write of the
  // execution context, and the answers read the database. The answers count
  // as part of the seeding (they hold the seeding group), so that whoever
  // waits for the seeding to end — the daemon's exit on a language change —
  // waits for them too and no waiting client loses its store.
  const dispatch::Group* seeding = _QBDatabaseGetSeedingGroup();
  // Entered before the block is queued, not inside it, so the group cannot run empty between the
  // two. As the group is then still entered, seeding() rests on the status bit, which must be
  // clear for the answers to go out.
  if (seeding) seeding->enter();
  dispatch::globalQueue(dispatch::QoS::Default).async([seeding] {
    std::vector<std::shared_ptr<ReadService>> live;
    {
      // Strong references are collected under the lock and used after it, since answering fetches
      // a store and sends replies.
      dispatch::UnfairLock::Guard guard(gServicesLock);
      for (const auto& w : *gServices)
        if (auto s = w.lock()) live.push_back(std::move(s));
    }
    for (const auto& s : live) s->seedingStateChanged();
    // Pairs with the enter above; leaving earlier would release those who wait for the answers.
    if (seeding) seeding->leave();
  });
}

size_t ReadService::waitingCount() const {
  std::lock_guard<std::mutex> guard(waitingLock_);
  return waiting_.size();
}

void ReadService::invalidate() {
  std::vector<RZDWQReply> replies;
  {
    std::lock_guard<std::mutex> guard(waitingLock_);
    // Makes a second call a no-op, such as the one from the destructor.
    if (invalidated_) return;
    invalidated_ = true;
    replies.swap(waiting_);
  }
  // Ending the set refuses later peers and returns the present ones, which are invalidated below.
  std::vector<kr::Ref<RZDWQConnection>> peers = peers_.end();
  if (listener_) listener_->invalidate();
  for (const kr::Ref<RZDWQConnection>& peer : peers) peer->invalidate();
  if (blockingListener_) blockingListener_->invalidate();
  // Clients parked for the end of seeding are told that there is no store, so their fetch ends.
  kr::Ref<const RZError> error = noStoreError();
  for (RZDWQReply& r : replies) r({nullptr, nullptr, error});
}

}  // namespace Quaybell::MapDB

// Each records its name while it waits; the empty statement after the wait
// keeps the compiler from turning the call into a jump.
#define QB_WAIT_IN_MARKER(seeding)                     \
  Quaybell::MapDB::gDaemonWaitMarker.store(__func__);  \
  (void)(seeding)->wait();                             \
  Quaybell::MapDB::gDaemonWaitMarker.store(nullptr);   \
  asm volatile("" ::: "memory")

// Kept out of line so that the waiting thread has a stack frame with this name, which tells this
// wait from the one below.
__attribute__((noinline)) void __QUAYBELL_CLIENTS_ARE_WAITING_FOR_A_MANUAL_DATABASE_REBUILD_TO_COMPLETE__(
    const dispatch::Group* seeding) {
  QB_WAIT_IN_MARKER(seeding);
}

__attribute__((noinline)) void __QUAYBELL_CLIENTS_ARE_WAITING_FOR_THE_DATABASE_TO_FINISH_SEEDING__(
    const dispatch::Group* seeding) {
  QB_WAIT_IN_MARKER(seeding);
}

void Quaybell::Installation::installQBDReadService() {
  // Has to run for the end of a seeding to be announced to the services; otherwise parked replies
  // depend on the thread in waitForSeedingToAnswer or on a later request.
  Quaybell::MapDB::registerSeedingEndedObserver();
}
