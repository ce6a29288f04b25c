// The read service "mapdb": the interfaces, the daemon's side and the
// client's fetch of the daemon's store.
#include "QBMapDB.h"

#include "DWQ/DWQ.h"
#include "Dispatch/Locks.h"
#include "QBContextErrors.h"
#include "Quaybell/base/QBCallerIdentity.h"
#include "Quaybell/base/QBDefaults.h"
#include "Ostrabase/RZPOSIXError.h"
#include "Quaybell/base/QBLogging.h"
#include "QBSession.h"
#include "database/QBDBExecutionContext.h"
#include "database/QBDatabase.h"
#include "database/QBDatabaseStoreNode.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <unordered_map>

namespace Quaybell::MapDB {

namespace {

// Hands the daemon's database store to client processes as a file descriptor over DWQ connections.
// A client first asks without blocking; while the daemon is seeding it receives an endpoint in
// place of a store and asks again there, where the reply is held back until seeding ends.
// ReadService is the daemon's half: its Source supplies status and store, and seedingStateChanged
// sends the waiting replies. _QBCopyServerStore drives the client's half with retries, over
// connections cached by session key; availability records by the same key remember a positive
// answer.
constexpr uint32_t kStatusSeeding = 0x80;
// Looked at while seeding is also set, to tell the client which kind of wait it is in.
constexpr uint32_t kStatusManualRebuild = 0x400;
constexpr uint64_t kOptionIfAvailable = 0x1;
constexpr int kMaxFailures = 10;

kr::Ref<const kr::Object> number(int64_t value) {
  return kr::Ref<const kr::Object>::adopt(rz::object(KRNumberCreate(nullptr, kKRNumberSInt64Type, &value)));
}

const RZClass* storeClass() { return RZDWQFileDescriptor::staticClass(); }

// ---- The live services of this process --------------------------------------

dispatch::UnfairLock gServicesLock;  // guards gServices; nothing nests inside
// Weak entries, so being listed does not keep a service alive. The vector is made at the first
// registration and is not destroyed at exit.
std::vector<std::weak_ptr<ReadService>>* gServices = nullptr;

void registerService(const std::shared_ptr<ReadService>& service) {
  std::lock_guard<dispatch::UnfairLock> guard(gServicesLock);
  if (!gServices) gServices = new std::vector<std::weak_ptr<ReadService>>();
  // Sweeping at each registration keeps ended services from piling up in the list.
  std::erase_if(*gServices, [](const std::weak_ptr<ReadService>& w) { return w.expired(); });
  gServices->push_back(service);
}

// One delegate class for both listeners. With an interface in blocking_ it exports that and
// resumes the connection itself; with none it needs a live service and a caller that passes the
// mapping check, and leaves the rest to acceptReadServiceConnection.
class Acceptor final : public RZDWQListenerDelegate {
 public:
  Acceptor(std::weak_ptr<ReadService> service, kr::Ref<RZDWQInterface> blocking)
      : service_(std::move(service)), blocking_(std::move(blocking)) {}
  bool shouldAcceptNewConnection(RZDWQListener&, RZDWQConnection& connection) override {
    if (blocking_) {
      connection.setExportedInterface(blocking_);
      connection.resume();
      return true;
    }
    std::shared_ptr<ReadService> service = service_.lock();
    // Only a process that may map the database hears the read service.
    if (!service || !_QBDWQConnectionMayMapDatabase(connection.dwqConnection())) return false;
    service->acceptReadServiceConnection(connection);
    return true;
  }

 private:
  // Weak, because the service owns the listener that holds this delegate; a strong reference would
  // close a cycle and the destructor would never run.
  std::weak_ptr<ReadService> service_;
  kr::Ref<RZDWQInterface> blocking_;  // set for the blocking-fetch listener
};

}  // namespace

// The reply classes are listed by position, and readFetchReply reads by the same positions: store
// 0, node 1, endpoint 2, rebuild flag 3, error 4. A change here has to be made there and in the
// handlers too.
kr::Ref<RZDWQInterface> makeReadServiceInterface() {
  kr::Ref<RZDWQInterface> i = RZDWQInterface::interfaceWithProtocol("_QBDReadService");
  i->addSelector(kGetServerStatus, {}, {{RZClass::number()}});
  i->addSelector(kGetServerStoreNonBlocking, {},
                 {{storeClass(), RZClass::url(), RZDWQListenerEndpoint::staticClass(), RZClass::number(),
                   RZError::staticClass()}});
  return i;
}

// The shorter reply has store 0, node 1 and error 2, with neither endpoint nor flag.
kr::Ref<RZDWQInterface> makeBlockingFetchInterface() {
  kr::Ref<RZDWQInterface> i = RZDWQInterface::interfaceWithProtocol("QBDatabaseBlockingFetchInterface");
  i->addSelector(kGetServerStoreBlocking, {}, {{storeClass(), RZClass::url(), RZError::staticClass()}});
  return i;
}

// Answers either a store with its node or an error. The node is set last, so no failure path
// returns one.
ServedStore serveStore(VXStoreRef store, KRURLRef node) {
  ServedStore served;
  if (!store || !node) {
    served.error = Database::makeError(RZOSStatusErrorDomain, -10813, "_QBServer_CopyServerStore");
    return served;
  }
  OSStatus status = 0;
  int fd = _VXStoreCreateDWQRepresentation(store, &status);
  if (fd < 0) {
    // A failure that reports status 0 is given an allocation error, so the caller does not receive
    // a missing store with no reason.
    _QBGetRZErrorFromOSStatus(status ? status : kVXStoreErrCannotAllocate, &served.error);
    return served;
  }
  // The local descriptor is closed right after this, whether or not the object could be made, so
  // the object has to hold a descriptor of its own.
  served.store = RZDWQFileDescriptor::descriptorWithFileDescriptor(fd);
  ::close(fd);
  if (!served.store) {
    _QBGetRZErrorFromOSStatus(kVXStoreErrCannotAllocate, &served.error);
    return served;
  }
  served.node = kr::Ref<KRURLRef>(node);
  return served;
}

// ---- The daemon's side --------------------------------------------------------

std::shared_ptr<ReadService> ReadService::start(const std::string& serviceName, Source source, bool privileged) {
  std::shared_ptr<ReadService> service(new ReadService(std::move(source)));
  // This cannot move into the constructor: makeServedReadInterface calls weak_from_this, which is
  // empty until a shared_ptr owns the service.
  service->readInterface_ = service->makeServedReadInterface();
  service->blockingInterface_ = makeBlockingFetchInterface();
  std::weak_ptr<ReadService> weak = service;
  // The handler holds the service weakly, since the service owns the interface that holds the
  // handler. If the service is gone, three nulls still complete the call, and the waiting client
  // makes its own error from the empty reply.
  service->blockingInterface_->setHandler(kGetServerStoreBlocking,
                                          [weak](RZDWQConnection&, RZDWQArguments, RZDWQReply reply) {
                                            if (std::shared_ptr<ReadService> s = weak.lock())
                                              s->answerBlocking(std::move(reply));
                                            else
                                              reply({nullptr, nullptr, nullptr});
                                          });
  // The anonymous listener is set up before the named one starts, because a request arriving there
  // during seeding is answered with this listener's endpoint.
  service->blockingListener_ = RZDWQListener::anonymousListener();
  if (!service->blockingListener_) return nullptr;
  // The delegate is in place before the listener resumes, so no connection arrives without one.
  // The named listener below keeps the same order.
  service->blockingListener_->setDelegate(std::make_shared<Acceptor>(weak, service->blockingInterface_));
  service->blockingListener_->resume();
  // With an empty name the service runs on the anonymous listener alone.
  if (!serviceName.empty()) {
    service->listener_ = RZDWQListener::initWithMachServiceName(serviceName, privileged ? RZDWQConnectionPrivileged : 0);
    if (!service->listener_) return nullptr;
    service->listener_->setDelegate(std::make_shared<Acceptor>(weak, nullptr));
    service->listener_->resume();
  }
  // Listed last, so a start that fails part way is not told about seeding; its destructor
  // invalidates what was already running.
  registerService(service);
  return service;
}

std::shared_ptr<ReadService> ReadService::startForDaemon() {
  Source source;
  source.status = [] {
    // Without an execution context the status stays 0, which reads as not seeding. The client then
    // goes on to ask for the store and gets the error from there.
    uint32_t status = 0;
    // The header is read under read access, never beside a write.
    if (QBDBExecutionContext* context = QBDBExecutionContext::sharedServerInstance())
      context->syncRead([&](QBDBExecutionContext*, const RZError*) { status = _QBDatabaseGetSessionStatus(); });
    return status;
  };
  source.store = [] {
    ServedStore served;
    QBDBExecutionContext* context = QBDBExecutionContext::sharedServerInstance();
    if (!context) {
      served.error = Database::makeError(RZOSStatusErrorDomain, -10813, "_QBServer_CopyServerStore");
      return served;
    }
    // The database is copied and its descriptor made inside one read, so no write comes between
    // the two.
    context->syncRead([&](QBDBExecutionContext*, const RZError* error) {
      kr::Ref<const RZError> failure;
      kr::Ref<_QBDatabase> db = kr::Ref<_QBDatabase>::adopt(_QBServer_CopyLocalDatabase(&failure));
      if (!db) {
        // The most specific error wins: the one from copying the database, then the one the read
        // was given, then the general one.
        served.error = failure ? failure : kr::Ref<const RZError>(error);
        if (!served.error) served.error = Database::makeError(RZOSStatusErrorDomain, -10813, "_QBServer_CopyServerStore");
        return;
      }
      kr::Ref<KRURLRef> url = Database::nodeURL(db->node());
      served = serveStore(db->store(), url.get());
    });
    return served;
  };
  _QBDefaults* defaults = __QBDefaultsGetSharedInstance();
  kr::Ref<KRStringRef> name = defaults->serviceNameForConnectionType(kQBConnectionTypeMapDB);
  // No configured name means no read service in this process.
  if (!name) return nullptr;
  return start(KRStringGetCStringPtr(name.get(), kKRStringEncodingUTF8), std::move(source),
               _QBServer_SelfSessionKey().systemSession);
}

// Waiting replies are answered with an error even when the owner merely drops the service. By now
// the weak references have expired, so the peers' invalidation handlers do nothing.
ReadService::~ReadService() { invalidate(); }

// Builds the shared interface description and adds the daemon's handlers. They hold the service
// weakly, so a request that comes in as the service ends gets an empty reply and does not keep it
// alive.
kr::Ref<RZDWQInterface> ReadService::makeServedReadInterface() {
  kr::Ref<RZDWQInterface> i = makeReadServiceInterface();
  std::weak_ptr<ReadService> weak = weak_from_this();
  i->setHandler(kGetServerStatus, [weak](RZDWQConnection&, RZDWQArguments, RZDWQReply reply) {
    std::shared_ptr<ReadService> s = weak.lock();
    reply({number(s ? s->source_.status() : 0)});
  });
  i->setHandler(kGetServerStoreNonBlocking, [weak](RZDWQConnection&, RZDWQArguments, RZDWQReply reply) {
    std::shared_ptr<ReadService> s = weak.lock();
    if (!s) {
      // All five positions are filled even for an empty reply, because the client rejects a
      // shorter one as corrupt.
      reply({nullptr, nullptr, nullptr, number(0), nullptr});
      return;
    }
    // One reading serves both tests below, so they cannot disagree. Status 0x480 yields an
    // endpoint with flag 1, status 0x80 an endpoint with flag 0, and status 0x400 goes on to the
    // store.
    uint32_t status = s->source_.status();
    if (status & kStatusSeeding) {
      // Seeding: the client waits on the blocking-fetch listener.
      reply({nullptr, nullptr, s->blockingListener_->endpoint(), number((status & kStatusManualRebuild) != 0), nullptr});
      return;
    }
    ServedStore served = s->source_.store();
    reply({served.store, served.node, nullptr, number(0), served.error});
  });
  return i;
}

void ReadService::acceptReadServiceConnection(RZDWQConnection& connection) {
  connection.setExportedInterface(readInterface_);
  // The service keeps its peers until they go away, so that its own end
  // ends them too: their clients then reach the next service.
  std::weak_ptr<ReadService> weak = weak_from_this();
  // A plain pointer used for comparison alone. A counted reference would make the connection own
  // itself through its handler.
  RZDWQConnection* peer = &connection;
  connection.setInvalidationHandler([weak, peer] {
    if (std::shared_ptr<ReadService> s = weak.lock()) {
      std::lock_guard<std::mutex> guard(s->waitingLock_);
      std::erase_if(s->peers_, [peer](const kr::Ref<RZDWQConnection>& c) { return c.get() == peer; });
    }
  });
  {
    std::lock_guard<std::mutex> guard(waitingLock_);
    // Once invalidate has emptied the list nobody would end this peer, so it is neither kept nor
    // resumed.
    if (invalidated_) return;
    peers_.push_back(kr::Ref<RZDWQConnection>(&connection));
  }
  // Resumed after it has joined peers_, so that an early invalidation finds the entry to remove.
  connection.resume();
}

// Outside seeding the store is sent at once; during seeding the reply is queued for
// seedingStateChanged. The status is asked before waitingLock_ is taken, since the daemon's source
// may have to wait for read access to the database.
void ReadService::answerBlocking(RZDWQReply reply) {
  if (source_.status() & kStatusSeeding) {
    {
      std::lock_guard<std::mutex> guard(waitingLock_);
      if (!invalidated_) {
        waiting_.push_back(std::move(reply));
      }
    }
    if (reply) {
      // The service is going away.
      reply({nullptr, nullptr, Database::makeError(RZOSStatusErrorDomain, -10813, "_QBServer_CopyServerStore")});
      return;
    }
    // Seeding may have ended between the check and the queueing; the waiting
    // list is taken whole, so a reply is sent once.
    seedingStateChanged();
    return;
  }
  ServedStore served = source_.store();
  reply({served.store, served.node, served.error});
}

// Sends the waiting replies once seeding is over and does nothing while it still runs, so extra
// calls do no harm.
void ReadService::seedingStateChanged() {
  if (source_.status() & kStatusSeeding) return;
  std::vector<RZDWQReply> replies;
  {
    std::lock_guard<std::mutex> guard(waitingLock_);
    // Swapping the list out under the lock gives two simultaneous callers separate replies, and
    // lets the slow part, reading the store and replying, run without the lock.
    replies.swap(waiting_);
  }
  if (replies.empty()) return;
  // The store is fetched once and shared by all the waiting clients; if fetching fails they all
  // get the same error.
  ServedStore served = source_.store();
  for (RZDWQReply& r : replies) r({served.store, served.node, served.error});
}

void ReadService::seedingStateChangedEverywhere() {
  // Answered from another thread: the caller may be inside a write of the
  // execution context, and the answers read the database.
  dispatch::globalQueue(dispatch::QoS::Default).async([] {
    // Strong references are gathered under the lock and used after it is released. They keep the
    // services alive during the loop, and the database reads do not happen under an unfair lock.
    std::vector<std::shared_ptr<ReadService>> live;
    {
      std::lock_guard<dispatch::UnfairLock> guard(gServicesLock);
      if (gServices)
        for (const auto& w : *gServices)
          if (auto s = w.lock()) live.push_back(std::move(s));
    }
    for (const auto& s : live) s->seedingStateChanged();
  });
}

namespace {

// The session tells the end of seeding to the live services.
struct RegisterSeedingEndedObserver {
  // Runs at static initialization. A process that has started no service is told as well, and
  // finds gServices still null.
  RegisterSeedingEndedObserver() { Database::addSeedingEndedObserver(&ReadService::seedingStateChangedEverywhere); }
} gRegisterSeedingEndedObserver;

}  // namespace

// A snapshot: the number may be out of date as soon as the lock is released.
size_t ReadService::waitingCount() const {
  std::lock_guard<std::mutex> guard(waitingLock_);
  return waiting_.size();
}

// Ends the service once; later calls, including the destructor's, return at the flag. The flag and
// both swaps share one locked section, so a peer or reply arriving afterwards is turned away and
// not left in a list nobody empties.
void ReadService::invalidate() {
  std::vector<RZDWQReply> replies;
  std::vector<kr::Ref<RZDWQConnection>> peers;
  {
    std::lock_guard<std::mutex> guard(waitingLock_);
    if (invalidated_) return;
    invalidated_ = true;
    replies.swap(waiting_);
    peers.swap(peers_);
  }
  if (listener_) listener_->invalidate();
  // Done without waitingLock_, because a peer's invalidation handler takes that lock and could
  // deadlock here.
  for (const kr::Ref<RZDWQConnection>& peer : peers) peer->invalidate();
  if (blockingListener_) blockingListener_->invalidate();
  kr::Ref<const RZError> error = Database::makeError(RZOSStatusErrorDomain, -10813, "_QBServer_CopyServerStore");
  for (RZDWQReply& r : replies) r({nullptr, nullptr, error});
}

// ---- The client's side -------------------------------------------------------------

FetchReply readFetchReply(const RZDWQArguments& arguments, bool withEndpoint) {
  FetchReply reply;
  // The error is the last position of either reply form, index 4 of five or 2 of three, so this
  // one size test also covers the lower indices read below.
  const size_t errorIndex = withEndpoint ? 4 : 2;
  if (arguments.size() <= errorIndex) {
    reply.error = Database::makeError(RZMochrelErrorDomain, RZCoderReadCorruptError, "_QBCopyStoreFromServer",
                                      "The daemon's reply does not hold a store.");
    return reply;
  }
  reply.error = kr::Ref<const RZError>(rz::cast<RZError>(arguments[errorIndex].get()));
  if (withEndpoint) {
    reply.endpoint = kr::Ref<const RZDWQListenerEndpoint>(rz::cast<RZDWQListenerEndpoint>(arguments[2].get()));
    uint64_t flag = 0;
    // The type is checked before the cast because the reply comes from another process. A position
    // that holds no number leaves the flag 0, an ordinary wait.
    if (arguments[3] && arguments[3]->typeID() == KRNumberGetTypeID())
      _KRNumberGetUInt64Value(static_cast<KRNumberRef>(static_cast<const void*>(arguments[3].get())), &flag);
    reply.manualRebuild = flag != 0;
  }
  if (arguments[1] && arguments[1]->typeID() == KRURLGetTypeID())
    reply.node = kr::Ref<KRURLRef>(static_cast<KRURLRef>(static_cast<const void*>(arguments[1].get())));
  if (const RZDWQFileDescriptor* descriptor = rz::cast<RZDWQFileDescriptor>(arguments[0].get())) {
    int fd = descriptor->dup();
    // Preset for the case where the descriptor cannot be duplicated: the store call is then
    // skipped and would leave no status to report.
    OSStatus status = kVXStoreErrCannotAllocate;
    VXStoreRef store = fd >= 0 ? _VXStoreCreateWithDWQRepresentation(fd, &status) : nullptr;
    if (fd >= 0) ::close(fd);
    // When no store results, an error sent by the daemon is kept; the local status is used in its
    // absence.
    if (store)
      reply.store = kr::Ref<VXStoreRef>::adopt(store);
    else if (!reply.error)
      _QBGetRZErrorFromOSStatus(status, &reply.error);
  }
  return reply;
}

namespace {

dispatch::UnfairLock gConnectionsLock;  // guards gConnections; nothing nests inside
// One connection per session key, shared by the threads of this process until
// dropCachedReadConnection removes it.
std::unordered_map<uint64_t, kr::Ref<RZDWQConnection>>* gConnections = nullptr;

// Keyed by the resolved session, so different domain objects that resolve to the same session
// share one connection and one availability record.
uint64_t domainKey(const _QBDServiceDomain* domain) {
  return sessionKeyWord(domain->resolvedSessionKey());
}

kr::Ref<RZDWQConnection> makeReadConnection(const _QBDServiceDomain* domain) {
  _QBDefaults* defaults = __QBDefaultsGetSharedInstance();
  QBSessionKey key = domain->resolvedSessionKey();
  kr::Ref<KRStringRef> name = defaults->serviceNameForConnectionType(kQBConnectionTypeMapDB);
  if (!name) return {};
  const char* text = KRStringGetCStringPtr(name.get(), kKRStringEncodingUTF8);
  kr::Ref<RZDWQConnection> connection;
  // Reaching another user's daemon needs the target uid, which is set on the raw connection before
  // it is wrapped and resumed.
  if (domain->targetsOtherUser()) {
    dwq_connection_t raw = dwq_connection_create_mach_service(text, dispatch::Queue(), 0);
    if (!raw) return {};
    dwq_connection_set_target_uid(raw, key.uid);
    connection = RZDWQConnection::initWithDWQConnection(raw);
    // Gives up the reference from creation; the wrapper keeps the connection from here on.
    dwq_release(raw);
  } else {
    connection = RZDWQConnection::initWithMachServiceName(text, key.systemSession ? RZDWQConnectionPrivileged : 0);
  }
  if (!connection) return {};
  // The interface is set before the connection is resumed and before another thread can get it
  // from the cache.
  connection->setRemoteObjectInterface(makeReadServiceInterface());
  connection->resume();
  return connection;
}

}  // namespace

// The connection is made while the lock is held, so two threads asking for the same key end up
// with one. A failed attempt is not stored, and the next call tries again.
kr::Ref<RZDWQConnection> readServiceConnection(const _QBDServiceDomain* domain) {
  const uint64_t key = domainKey(domain);
  std::lock_guard<dispatch::UnfairLock> guard(gConnectionsLock);
  if (!gConnections) gConnections = new std::unordered_map<uint64_t, kr::Ref<RZDWQConnection>>();
  auto it = gConnections->find(key);
  if (it != gConnections->end()) return it->second;
  kr::Ref<RZDWQConnection> connection = makeReadConnection(domain);
  if (connection) gConnections->emplace(key, connection);
  return connection;
}

// Removes the cached connection if it is still the one that failed. If thread A has already
// replaced it, a late report from thread B about the old one leaves the new one alone. A null
// connection removes whatever is cached.
void dropCachedReadConnection(const _QBDServiceDomain* domain, const RZDWQConnection* connection) {
  kr::Ref<RZDWQConnection> dropped;
  {
    std::lock_guard<dispatch::UnfairLock> guard(gConnectionsLock);
    if (!gConnections) return;
    auto it = gConnections->find(domainKey(domain));
    if (it == gConnections->end() || (connection && it->second.get() != connection)) return;
    // Moved out so that the invalidation runs after the lock is released.
    dropped = std::move(it->second);
    gConnections->erase(it);
  }
  dropped->invalidate();
}

// True means the daemon replied, whatever the status. When there is no connection at all it
// returns false and leaves error untouched, so callers cannot count on an error being set.
bool copyServerStatus(const _QBDServiceDomain* domain, uint32_t* status, kr::Ref<const RZError>* error) {
  kr::Ref<RZDWQConnection> connection = readServiceConnection(domain);
  if (!connection) return false;
  bool replied = false;
  kr::Ref<RZDWQRemoteObjectProxy> proxy = connection->synchronousRemoteObjectProxyWithErrorHandler(
      [&](const RZError* e) { *error = kr::Ref<const RZError>(e); });
  proxy->call(kGetServerStatus, {}, [&](RZDWQArguments arguments) {
    uint64_t value = 0;
    // A reply without a number still counts as a reply, with status 0.
    if (!arguments.empty() && arguments[0] && arguments[0]->typeID() == KRNumberGetTypeID())
      _KRNumberGetUInt64Value(static_cast<KRNumberRef>(static_cast<const void*>(arguments[0].get())), &value);
    *status = static_cast<uint32_t>(value);
    replied = true;
  });
  // An invalid connection is dropped from the cache so that the next call makes a new one; after
  // other errors it stays.
  if (!replied && Database::errorIs(error->get(), RZMochrelErrorDomain, RZDWQConnectionInvalid))
    dropCachedReadConnection(domain, connection.get());
  return replied;
}

// ---- Availability records ------------------------------------------------------------

namespace {

// What this process remembers for one session key. knownAvailable is the quick answer, read
// without the lock; generation counts finished queries, so a thread that waited for the lock can
// tell that the answer is already in.
struct AvailabilityRecord {
  std::atomic<bool> knownAvailable{false};
  std::atomic<uint64_t> generation{0};
  dispatch::UnfairLock lock;  // held while the daemon is asked; nothing nests inside but the IPC
};

dispatch::UnfairLock gRecordsLock;  // guards gRecords; nothing nests inside
std::unordered_map<uint64_t, AvailabilityRecord*>* gRecords = nullptr;

// The record of a domain's session key, made once and never freed.
AvailabilityRecord& record(const _QBDServiceDomain* domain) {
  const uint64_t key = domainKey(domain);
  std::lock_guard<dispatch::UnfairLock> guard(gRecordsLock);
  if (!gRecords) gRecords = new std::unordered_map<uint64_t, AvailabilityRecord*>();
  // A new key starts as a null pointer and gets its record here. The map holds pointers, so
  // growing it does not move the records other threads refer to.
  AvailabilityRecord*& r = (*gRecords)[key];
  if (!r) r = new AvailabilityRecord();
  return *r;
}

}  // namespace

bool databaseKnownAvailable(const _QBDServiceDomain* domain) {
  return record(domain).knownAvailable.load(std::memory_order_acquire);
}

void markDatabaseKnownAvailable(const _QBDServiceDomain* domain) {
  record(domain).knownAvailable.store(true, std::memory_order_release);
}

}  // namespace Quaybell::MapDB

using namespace Quaybell;
using namespace Quaybell::MapDB;

Boolean _QBIsDatabaseAvailable(const _QBDServiceDomain* domain) {
  AvailabilityRecord& r = record(domain);
  if (r.knownAvailable.load(std::memory_order_acquire)) return true;
  // Read before waiting for the lock. If threads A and B both read 4 and A goes first, A stores 5;
  // B then finds 5 instead of 4 and returns A's answer without asking the daemon.
  const uint64_t generation = r.generation.load(std::memory_order_acquire);
  std::lock_guard<dispatch::UnfairLock> guard(r.lock);
  // Another thread asked the daemon while this one waited: take its answer.
  if (r.generation.load(std::memory_order_acquire) != generation) return r.knownAvailable.load(std::memory_order_acquire);
  uint32_t status = 0;
  kr::Ref<const RZError> error;
  // Available takes both a reply and a status without the seeding bit, so an unreachable daemon
  // counts as not available.
  bool available = copyServerStatus(domain, &status, &error) && !(status & kStatusSeeding);
  if (error)
    QB_LOG_ERROR(*_QBDatabaseGetLog(), "%s: Error on proxy: %@", "_QBIsDatabaseAvailable", error);
  // A positive answer alone is remembered. After a negative one the next call asks the daemon
  // again.
  if (available) r.knownAvailable.store(true, std::memory_order_release);
  r.generation.store(generation + 1, std::memory_order_release);
  return available;
}

// Clears the remembered answer, so the next availability check asks the daemon. _QBCopyServerStore
// does this when it meets a seeding database.
void QBResetDatabaseKnownAvailable(const _QBDServiceDomain* domain) {
  if (!domain) domain = _QBDServiceDomain::defaultServiceDomain();
  record(domain).knownAvailable.store(false, std::memory_order_release);
}

// Zero stands both for a daemon that reports no status bits and for one that could not be reached.
uint32_t _QBGetStatus(void) {
  uint32_t status = 0;
  kr::Ref<const RZError> error;
  return copyServerStatus(_QBDServiceDomain::defaultServiceDomain(), &status, &error) ? status : 0;
}

// Each waiting function must keep its own frame on the stack while it waits:
// the empty statement after the call keeps the compiler from turning the call
// into a jump.
#define QB_WAIT_FOR_BLOCKING_FETCH(proxy, reply)   \
  (proxy)->call(kGetServerStoreBlocking, {}, *(reply)); \
  asm volatile("" ::: "memory")

// fetchBlocking picks one of four such functions by thread and by kind of wait, and a stack sample
// of the waiting thread then shows the reason by name. Inlining would merge the four into their
// caller, hence noinline on each.
__attribute__((noinline)) void __QUAYBELL_IS_RESEEDING_ITS_DATABASE_AND_MAY_BLOCK__(const RZDWQRemoteObjectProxy* proxy,
                                                                                    const RZDWQReplyBlock* reply, int,
                                                                                    Boolean) {
  QB_WAIT_FOR_BLOCKING_FETCH(proxy, reply);
}

__attribute__((noinline)) void __QUAYBELL_IS_RESEEDING_ITS_DATABASE_DUE_TO_A_MANUAL_REBUILD_AND_MAY_BLOCK__(
    const RZDWQRemoteObjectProxy* proxy, const RZDWQReplyBlock* reply, int, Boolean) {
  QB_WAIT_FOR_BLOCKING_FETCH(proxy, reply);
}

__attribute__((noinline)) void __QUAYBELL_IS_WAITING_ON_THE_MAIN_QUEUE_DUE_TO_A_MANUAL_REBUILD__(
    const RZDWQRemoteObjectProxy* proxy, const RZDWQReplyBlock* reply, int, Boolean) {
  QB_WAIT_FOR_BLOCKING_FETCH(proxy, reply);
}

__attribute__((noinline)) void __QUAYBELL_WAS_ASKED_TO_PERFORM_BLOCKING_IO_ON_THE_MAIN_QUEUE__(
    const RZDWQRemoteObjectProxy* proxy, const RZDWQReplyBlock* reply, int, Boolean) {
  QB_WAIT_FOR_BLOCKING_FETCH(proxy, reply);
}

namespace {

// On Linux the thread ID of a process's first thread equals the process ID.
bool onMainThread() { return ::syscall(SYS_gettid) == ::getpid(); }

// Shared by all domains of the process: a failure for one also removes the pause for the others.
std::atomic<bool> sLastCallToMapDatabaseFailed{false};

// Makes one try that does not wait for seeding. The connection used is handed back, so that the
// caller can drop exactly that one if it proves invalid.
FetchReply fetchNonBlocking(const _QBDServiceDomain* domain, kr::Ref<RZDWQConnection>* usedConnection) {
  FetchReply reply;
  kr::Ref<RZDWQConnection> connection = readServiceConnection(domain);
  *usedConnection = connection;
  if (!connection) {
    reply.error = Database::makeError(RZMochrelErrorDomain, RZDWQConnectionInvalid, "_QBCopyStoreFromServer",
                                      "The read service has no name.");
    return reply;
  }
  // Both callbacks write to the local reply by reference, which works because the proxy is
  // synchronous: one of them has run when the call returns. An error replaces the whole reply, so
  // no partial store stays beside it.
  kr::Ref<RZDWQRemoteObjectProxy> proxy = connection->synchronousRemoteObjectProxyWithErrorHandler(
      [&](const RZError* error) { reply = FetchReply{}, reply.error = kr::Ref<const RZError>(error); });
  proxy->call(kGetServerStoreNonBlocking, {}, [&](RZDWQArguments arguments) { reply = readFetchReply(arguments, true); });
  return reply;
}

// Waits on the daemon's anonymous listener until seeding ends or the connection fails. The
// connection belongs to this one wait; it is not cached and is invalidated before returning.
FetchReply fetchBlocking(const RZDWQListenerEndpoint* endpoint, bool manualRebuild) {
  FetchReply reply;
  kr::Ref<RZDWQConnection> connection = RZDWQConnection::initWithListenerEndpoint(endpoint);
  if (!connection) {
    reply.error = Database::makeError(RZMochrelErrorDomain, RZDWQConnectionInvalid, "_QBCopyStoreFromServer");
    return reply;
  }
  connection->setRemoteObjectInterface(makeBlockingFetchInterface());
  connection->resume();
  // The daemon's death ends the wait: the anonymous connection then becomes
  // invalid and the error handler runs.
  kr::Ref<RZDWQRemoteObjectProxy> proxy = connection->synchronousRemoteObjectProxyWithErrorHandler(
      [&](const RZError* error) { reply = FetchReply{}, reply.error = kr::Ref<const RZError>(error); });
  RZDWQReplyBlock block = [&](RZDWQArguments arguments) { reply = readFetchReply(arguments, false); };
  if (onMainThread()) {
    if (manualRebuild)
      __QUAYBELL_IS_WAITING_ON_THE_MAIN_QUEUE_DUE_TO_A_MANUAL_REBUILD__(proxy.get(), &block, 0, manualRebuild);
    else
      __QUAYBELL_WAS_ASKED_TO_PERFORM_BLOCKING_IO_ON_THE_MAIN_QUEUE__(proxy.get(), &block, 0, manualRebuild);
  } else if (manualRebuild) {
    __QUAYBELL_IS_RESEEDING_ITS_DATABASE_DUE_TO_A_MANUAL_REBUILD_AND_MAY_BLOCK__(proxy.get(), &block, 0, manualRebuild);
  } else {
    __QUAYBELL_IS_RESEEDING_ITS_DATABASE_AND_MAY_BLOCK__(proxy.get(), &block, 0, manualRebuild);
  }
  connection->invalidate();
  return reply;
}

}  // namespace

// Fetches the store, waiting out a seeding unless the options forbid it, and retries most
// failures. Callers must go by the return value: a failed try writes outError, and a later
// successful try does not clear it.
Boolean _QBCopyServerStore(const _QBDServiceDomain* domain, uint64_t options, kr::Ref<KRURLRef>* outNode,
                           kr::Ref<VXStoreRef>* outStore, kr::Ref<const RZError>* outError) {
  if (!domain) domain = _QBDServiceDomain::defaultServiceDomain();
  const Log::Handle& log = *_QBDatabaseGetLog();
  // A process whose previous fetch failed does not wait between tries.
  const useconds_t delay = sLastCallToMapDatabaseFailed.load(std::memory_order_relaxed) ? 0 : 100000;
  const bool ifAvailable = (options & kOptionIfAvailable) != 0;
  int failures = 0;
  for (;;) {
    kr::Ref<RZDWQConnection> connection;
    FetchReply reply = fetchNonBlocking(domain, &connection);
    // An endpoint without a store is the sign of seeding. It leads either to the blocking fetch
    // or, when the caller does not want to wait, to an in-progress error made here.
    if (!reply.succeeded() && reply.endpoint) {
      if (!ifAvailable) {
        QB_LOG_DEFAULT(log, "Database was seeding; client will retry and block. This is not an error.");
        // A remembered positive answer is out of date once the daemon reports seeding.
        QBResetDatabaseKnownAvailable(domain);
        reply = fetchBlocking(reply.endpoint.get(), reply.manualRebuild);
      } else {
        reply.error = Database::makeError(RZPOSIXErrorDomain, kRZPOSIXErrorEINPROGRESS, "_QBCopyStoreFromServer",
                                          "Database not availabile yet");
      }
    }
    if (reply.succeeded()) {
      // The store is marked not mutable before the caller can see it.
      _VXStoreSetMutable(reply.store.get(), false);
      *outStore = std::move(reply.store);
      *outNode = std::move(reply.node);
      sLastCallToMapDatabaseFailed.store(false, std::memory_order_relaxed);
      return true;
    }
    // A reply may hold neither a store nor an error, as when the service ended during the request;
    // the tests below and the caller still need one.
    if (!reply.error) reply.error = Database::makeError(RZOSStatusErrorDomain, -10813, "_QBCopyStoreFromServer");
    QB_LOG_ERROR(log, "Quaybell: store %{private}@ or url %{private}@ was nil: %{public}@", reply.store, reply.node,
                 reply.error);
    *outError = reply.error;
    // Affects later calls, as delay was fixed on entry. If the first call fails every time it
    // pauses 0.1 seconds after each of its ten tries, about a second in all; the next call goes
    // through its tries without a pause.
    sLastCallToMapDatabaseFailed.store(true, std::memory_order_relaxed);
    // Seeding does not end within a few short retries, so a caller that will not wait is answered
    // at once.
    if (ifAvailable && Database::errorIs(reply.error.get(), RZPOSIXErrorDomain, kRZPOSIXErrorEINPROGRESS)) {
      QB_LOG_DEFAULT(log,
                     "Database was not available and QBDatabaseContextAccessOptionIfAvailable was specified. "
                     "Returning error immediately to caller.");
      return false;
    }
    if (Database::errorIs(reply.error.get(), RZMochrelErrorDomain, RZDWQConnectionInvalid)) {
      // The connection cannot be used again; the next fetch makes a new one.
      dropCachedReadConnection(domain, connection.get());
      QB_LOG_ERROR(log,
                   "Quaybell: connection invalid while copying server store, will not retry. This is normal iff "
                   "the session is terminating.");
      return false;
    }
    QB_LOG_ERROR(log, "Quaybell: Database mapping failed, retries = %d", failures);
    if (delay) ::usleep(delay);
    // The count is raised after the message, so the log shows 0 for the first failure and 9 for
    // the tenth, after which the function gives up.
    if (++failures >= kMaxFailures) return false;
  }
}
