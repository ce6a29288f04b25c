// The client's side of the read service "mapdb": the per-session clients,
// the fetch of the daemon's store and the questions a client asks.
#include "QBDReadServiceClient.h"

#include "OstrabaseIPC/RZDWQFileDescriptor.h"
#include "Ostrabase/RZPOSIXError.h"
#include "QBContextErrors.h"
#include "QBDServiceConnection.h"
#include "QBDReadServiceInterface.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/base/QBServiceArguments.h"
#include "base/QBEligibility.h"
#include "base/QBImmortal.h"
#include "base/QBServiceReplies.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <unordered_map>
#include "database/QBBodies.h"

namespace Quaybell::MapDB {

// Keeps one client for each session and turns the daemon's decoded replies into stores, status
// words, answers and errors. Short questions go through a synchronous proxy with a time limit on
// the client's cached connection, and a connection reported invalid is dropped so that the next
// question makes a new one. A store fetch asks without blocking first. If the reply has no store
// but carries an endpoint, the daemon is seeding, and the fetch connects to that endpoint and
// waits there. The free functions find the client of a domain and delegate to it, and all clients
// share one process-wide flag that remembers whether the last fetch failed.
struct ReadClientMaker {
  static ReadClient* make(QBSessionKey key, bool targetsOtherUser) { return new ReadClient(key, targetsOtherUser); }
};

namespace {

// Failed passes of copyServerStore before it gives up. With its delay of 100000 microseconds, ten
// failures add about one second of sleep to the time the requests take.
constexpr int kMaxFailures = 10;

const Log::Handle& log() { return *_QBDatabaseGetLog(); }

uint64_t clientKey(QBSessionKey key) { return sessionKeyWord(key); }

// Every client of the process; its entries are never removed.
dispatch::UnfairLock gClientsLock;  // guards gClients; nothing nests inside
// The map owns each client through a pointer, so a client stays at its address when the map grows.
// forDomain depends on this, because it returns a reference that is used after gClientsLock is
// released.
constinit Immortal<std::unordered_map<uint64_t, std::unique_ptr<ReadClient>>> gClients QB_GUARDED_BY(gClientsLock);

}  // namespace

// The two replies differ in layout. The non-blocking one holds store, node, endpoint,
// manual-rebuild flag and error at 0 to 4; the blocking one holds store, node and error at 0 to 2.
// Passing the wrong withEndpoint would read the error from the wrong place.
FetchReply readFetchReply(const RZDWQArguments& arguments, bool withEndpoint) {
  FetchReply reply;
  const size_t errorIndex = withEndpoint ? 4 : 2;
  // The error comes last, so its index also gives the shortest valid reply: five arguments with an
  // endpoint, three without. A non-blocking reply of four is rejected whole, even if it holds a
  // store.
  if (arguments.size() <= errorIndex) {
    reply.error = Database::makeError(RZMochrelErrorDomain, RZCoderReadCorruptError, "_QBCopyStoreFromServer",
                                      "The daemon's reply does not hold a store.");
    return reply;
  }
  // Read before the store, because a store that cannot be made adds its own error only when the
  // daemon sent none.
  reply.error = kr::Ref<const RZError>(argumentAt<const RZError*>(arguments, errorIndex));
  if (withEndpoint) {
    reply.endpoint = kr::Ref<const RZDWQListenerEndpoint>(argumentAt<const RZDWQListenerEndpoint*>(arguments, 2));
    reply.manualRebuild = argumentAt<bool>(arguments, 3).value_or(false);
  }
  if (KRURLRef node = argumentAt<KRURLRef>(arguments, 1)) reply.node = kr::Ref<KRURLRef>(node);
  if (const RZDWQFileDescriptor* descriptor = argumentAt<const RZDWQFileDescriptor*>(arguments, 0)) {
    int fd = descriptor->dup();
    // Preset for the case where dup fails: the store is then never created, and this status
    // becomes the error.
    OSStatus status = kQBStoreCannotAllocateErr;
    VXStoreRef store = fd >= 0 ? _VXStoreCreateWithDWQRepresentation(fd, &status) : nullptr;
    // The duplicate belongs to this function, so it is closed whether or not a store came out of
    // it.
    if (fd >= 0) ::close(fd);
    if (store)
      reply.store = kr::Ref<VXStoreRef>::adopt(store);
    else if (!reply.error)
      _QBGetRZErrorFromOSStatus(status, &reply.error);
  }
  return reply;
}

// ---- The clients -------------------------------------------------------------------

ReadClient& ReadClient::forDomain(const _QBDServiceDomain* domain) {
  if (!domain) domain = _QBDServiceDomain::defaultServiceDomain();
  // Clients are keyed by the resolved session, so different domain objects that resolve to the
  // same session share one client and one connection.
  const QBSessionKey key = domain->resolvedSessionKey();
  dispatch::UnfairLock::Guard guard(gClientsLock);
  std::unique_ptr<ReadClient>& client = (*gClients)[clientKey(key)];
  // Made while the lock is held, so two threads asking first at the same time still get the same
  // client. The targetsOtherUser of the domain that comes first stays in force for later domains
  // with the same key.
  if (!client) client.reset(ReadClientMaker::make(key, domain->targetsOtherUser()));
  return *client;
}

kr::Ref<RZDWQConnection> ReadClient::connection() { return connection_.get(); }

// Callers pass the connection they actually used, so a failure reported late does not discard a
// newer connection that another thread has made meanwhile.
void ReadClient::dropConnection(const RZDWQConnection* used) { connection_.drop(used); }

// The call is synchronous: the reply block or the error handler has run by the time it returns,
// which is why both may capture locals by reference. Without a connection it returns false and
// leaves *error as it was, so a caller must not expect an error with every false.
bool ReadClient::askPromptly(const char* selector, const std::function<void(RZDWQArguments&)>& read,
                             kr::Ref<const RZError>* error) {
  kr::Ref<RZDWQConnection> connection = this->connection();
  if (!connection) return false;
  bool replied = false;
  kr::Ref<RZDWQRemoteObjectProxy> proxy = connection->synchronousRemoteObjectProxyWithErrorHandler(
      [&](const RZError* e) { *error = kr::Ref<const RZError>(e); }, kReplyLimit);
  proxy->call(selector, {}, [&](RZDWQArguments arguments) {
    read(arguments);
    replied = true;
  });
  // A daemon that stays silent past the limit is reported as an invalid connection too, so this
  // also drops a connection whose daemon is merely stuck. Other errors keep the connection.
  if (!replied && Database::errorIs(error->get(), RZMochrelErrorDomain, RZDWQConnectionInvalid))
    dropConnection(connection.get());
  return replied;
}

// True means that a reply came, not that it held a number: a missing or mistyped argument reads as
// status 0.
bool ReadClient::copyServerStatus(uint32_t* status, kr::Ref<const RZError>* error) {
  return askPromptly(
      kGetServerStatus,
      [&](RZDWQArguments& arguments) {
        *status = static_cast<uint32_t>(argumentAt<uint64_t>(arguments, 0).value_or(0));
      },
      error);
}

bool ReadClient::copySeedingProgress(uint64_t* seeded, uint64_t* total, kr::Ref<const RZError>* error) {
  return askPromptly(
      kGetSeedingProgress,
      [&](RZDWQArguments& arguments) {
        *seeded = argumentAt<uint64_t>(arguments, 0).value_or(0);
        *total = argumentAt<uint64_t>(arguments, 1).value_or(0);
      },
      error);
}

std::optional<uint64_t> ReadClient::copyEligibilityAnswer(uint64_t domain, kr::Ref<const RZError>* outError) {
  kr::Ref<const RZError> error;
  std::optional<uint64_t> answer;
  kr::Ref<RZDWQConnection> connection = this->connection();
  if (!connection) {
    error = Database::makeError(RZMochrelErrorDomain, RZDWQConnectionInvalid, "getEligibilityAnswerForDomain",
                                "The read service has no name.");
  } else {
    kr::Ref<RZDWQRemoteObjectProxy> proxy = connection->synchronousRemoteObjectProxyWithErrorHandler(
        [&](const RZError* e) { error = kr::Ref<const RZError>(e); }, kEligibilityReplyLimit);
    kr::Ref<const kr::Object> number = kr::Ref<const kr::Object>::adopt(rz::object(_KRNumberCreateWithUInt64(nullptr, domain)));
    proxy->call(kGetEligibilityAnswerForDomain, {number}, [&](RZDWQArguments arguments) {
      answer = argumentAt<uint64_t>(arguments, 0);
      // The reply may carry an error beside the number. It matters only when there is no answer,
      // since a present answer is returned without touching *outError.
      error = kr::Ref<const RZError>(replyError(arguments));
    });
    if (!answer && Database::errorIs(error.get(), RZMochrelErrorDomain, RZDWQConnectionInvalid))
      dropConnection(connection.get());
  }
  if (answer) return answer;
  // A reply without an answer says why, or is itself the fault.
  if (!error)
    error = Database::makeError(RZOSStatusErrorDomain, kQBDataErr, "getEligibilityAnswerForDomain",
                                "The daemon's reply holds no answer.");
  if (outError) *outError = std::move(error);
  return std::nullopt;
}

void ReadClient::fetchSystemContentStore(std::function<void(FetchReply reply)> completion) {
  // Both the error handler and the reply block need the completion, so they share one copy of it.
  auto once = std::make_shared<std::function<void(FetchReply)>>(std::move(completion));
  kr::Ref<RZDWQConnection> connection = this->connection();
  if (!connection) {
    FetchReply reply;
    reply.error = Database::makeError(RZMochrelErrorDomain, RZDWQConnectionInvalid, kGetSystemContentStore,
                                      "The read service has no name.");
    (*once)(std::move(reply));
    return;
  }
  // A bare pointer, used only to tell dropConnection which connection failed. The handler
  // therefore does not keep the connection alive. Capturing this works because clients are never
  // removed from gClients.
  const RZDWQConnection* used = connection.get();
  kr::Ref<RZDWQRemoteObjectProxy> proxy =
      connection->remoteObjectProxyWithErrorHandler([this, once, used](const RZError* error) {
        if (Database::errorIs(error, RZMochrelErrorDomain, RZDWQConnectionInvalid)) dropConnection(used);
        FetchReply reply;
        reply.error = kr::Ref<const RZError>(error);
        (*once)(std::move(reply));
      });
  // The reply has the three-argument layout without an endpoint, so there is no seeding detour
  // here: a reply without a store goes to the completion as it is.
  proxy->call(kGetSystemContentStore, {}, [once](RZDWQArguments arguments) { (*once)(readFetchReply(arguments, false)); });
}

// Null alone marks failure. An empty array is an answer, and *outError is then left untouched even
// if the reply also carried an error.
kr::Ref<KRArrayRef> ReadClient::copyPreferredAppMarketplaces(kr::Ref<const RZError>* outError) {
  kr::Ref<const RZError> error;
  kr::Ref<KRArrayRef> answer;
  if (kr::Ref<RZDWQConnection> connection = this->connection()) {
    kr::Ref<RZDWQRemoteObjectProxy> proxy = connection->synchronousRemoteObjectProxyWithErrorHandler(
        [&](const RZError* e) { error = kr::Ref<const RZError>(e); }, kReplyLimit);
    proxy->call(kGetPreferredAppMarketplaces, {}, [&](RZDWQArguments arguments) {
      if (KRArrayRef array = argumentAt<KRArrayRef>(arguments, 0)) answer = kr::Ref<KRArrayRef>(array);
      error = kr::Ref<const RZError>(replyError(arguments));
    });
    if (!answer && Database::errorIs(error.get(), RZMochrelErrorDomain, RZDWQConnectionInvalid))
      dropConnection(connection.get());
  } else {
    error = Database::makeError(RZMochrelErrorDomain, RZDWQConnectionInvalid, kGetPreferredAppMarketplaces,
                                "The read service has no name.");
  }
  if (!answer && outError) *outError = std::move(error);
  return answer;
}

// Only a positive result is remembered. While the database is unavailable, each later call asks
// the daemon again, but callers that pile up behind one question share its answer.
bool ReadClient::isDatabaseAvailable() {
  if (knownAvailable()) return true;
  // Must be read before the lock is taken. If threads A and B both read 0 and A gets the lock, A
  // asks and stores 1; B then finds 1 instead of 0 and returns the flag that A left, without a
  // second request.
  const uint64_t generation = askedGeneration_.load(std::memory_order_acquire);
  std::lock_guard<dispatch::UnfairLock> guard(askingLock_);
  // Another thread asked the daemon while this one waited: take its answer.
  if (askedGeneration_.load(std::memory_order_acquire) != generation) return knownAvailable();
  uint32_t status = 0;
  kr::Ref<const RZError> error;
  // No reply counts as unavailable, just as the seeding bit does. With seeding at 0x80 and manual
  // rebuild at 0x400, a status of 0x480 is unavailable, while 0x400 alone is available.
  const bool available = copyServerStatus(&status, &error) && !(status & kStatusSeeding);
  if (error) QB_LOG_ERROR(log(), "%s: Error on proxy: %@", "_QBIsDatabaseAvailable", error);
  if (available) knownAvailable_.store(true, std::memory_order_release);
  askedGeneration_.store(generation + 1, std::memory_order_release);
  return available;
}

}  // namespace Quaybell::MapDB

namespace Quaybell::DomainEvaluators {

// Asks the daemon of the process's default domain.
class ClientDomainEvaluator final : public DomainEvaluator {
 public:
  std::optional<uint64_t> eligibilityForDomain(uint64_t domain, kr::Ref<const RZError>* outError) override {
    // The client is looked up for each question, so the answer comes from the default domain as it
    // is at that moment.
    return MapDB::ReadClient::forDomain(nullptr).copyEligibilityAnswer(domain, outError);
  }
};

namespace {

void installClientDomainEvaluator() {
  setClientDomainEvaluatorMaker([] { return std::unique_ptr<DomainEvaluator>(new ClientDomainEvaluator()); });
}

}  // namespace

}  // namespace Quaybell::DomainEvaluators

using namespace Quaybell;
using namespace Quaybell::MapDB;

Boolean _QBIsDatabaseAvailable(const _QBDServiceDomain* domain) {
  return ReadClient::forDomain(domain).isDatabaseAvailable();
}

void QBResetDatabaseKnownAvailable(const _QBDServiceDomain* domain) { ReadClient::forDomain(domain).forgetKnownAvailable(); }

// Returns 0 both for a status word of 0 and for a daemon that did not reply, so a caller cannot
// tell the two apart here. _QBCopyServerStatusAndSeedingProgress reports the difference.
uint32_t _QBGetStatus(void) {
  const _QBDefaults::EffectiveUIDScope oneUser;  // the session and the connection name the same user
  uint32_t status = 0;
  kr::Ref<const RZError> error;
  return ReadClient::forDomain(nullptr).copyServerStatus(&status, &error) ? status : 0;
}

Boolean _QBCopyServerStatusAndSeedingProgress(uint32_t* outStatus, uint64_t* outSeeded, uint64_t* outTotal) {
  uint32_t status = 0;
  uint64_t seeded = 0, total = 0;
  kr::Ref<const RZError> error;
  const _QBDefaults::EffectiveUIDScope oneUser;
  ReadClient& client = ReadClient::forDomain(nullptr);
  // On failure the outputs are not written, so they keep whatever the caller put in them.
  if (!client.copyServerStatus(&status, &error)) return false;
  // Progress is a second request, sent only when the status says seeding. If it fails, the status
  // is still good, so the call succeeds with 0 of 0.
  if ((status & kStatusSeeding) && !client.copySeedingProgress(&seeded, &total, &error)) seeded = total = 0;
  if (outStatus) *outStatus = status;
  if (outSeeded) *outSeeded = seeded;
  if (outTotal) *outTotal = total;
  return true;
}

// Each waiting function must keep its own frame on the stack while it waits:
// the empty statement after the call keeps the compiler from turning the call
// into a jump.
#define QB_WAIT_FOR_BLOCKING_FETCH(proxy, reply)   \
  (proxy)->call(kGetServerStoreBlocking, {}, *(reply)); \
  asm volatile("" ::: "memory")

// This function and the three after it send the same request. They differ only in name, so that a
// backtrace of a blocked client tells the reason; fetchBlocking picks one by thread and by kind of
// rebuild. Merging or inlining them would lose that.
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

// On Linux the main thread's thread ID equals the process ID.
bool onMainThread() { return ::syscall(SYS_gettid) == ::getpid(); }

// Shared by all clients of the process: a failed fetch for one session also removes the delay
// between tries for another, until some fetch succeeds.
std::atomic<bool> sLastCallToMapDatabaseFailed{false};

std::atomic<int64_t> gSeedingWaitLimitForTesting{0};  // milliseconds; 0: none

std::chrono::milliseconds seedingWaitLimit() {
  const int64_t forTesting = gSeedingWaitLimitForTesting.load(std::memory_order_relaxed);
  return forTesting > 0 ? std::chrono::milliseconds(forTesting) : kSeedingWaitLimit;
}

// Opens a separate connection to the daemon's anonymous listener for this one wait, and ends it
// before returning. The client's cached connection is not involved.
FetchReply fetchBlocking(const RZDWQListenerEndpoint* endpoint, bool manualRebuild) {
  FetchReply reply;
  kr::Ref<RZDWQConnection> connection = RZDWQConnection::initWithListenerEndpoint(endpoint);
  if (!connection) {
    reply.error = Database::makeError(RZMochrelErrorDomain, RZDWQConnectionInvalid, "_QBCopyStoreFromServer");
    return reply;
  }
  // The interface is set before resume, so the connection knows its messages by the time it
  // starts.
  connection->setRemoteObjectInterface(makeBlockingFetchInterface());
  connection->resume();
  // The daemon's death ends the wait: the anonymous connection then becomes
  // invalid and the error handler runs. So does the end of the limit, which
  // reports the connection invalid too (the peer taken to be gone).
  const std::chrono::milliseconds limit = seedingWaitLimit();
  // Taken before the proxy starts its own limit, so a wait that used the whole limit measures at
  // least that long below.
  const auto started = std::chrono::steady_clock::now();
  kr::Ref<RZDWQRemoteObjectProxy> proxy = connection->synchronousRemoteObjectProxyWithErrorHandler(
      [&](const RZError* error) { reply = FetchReply{}, reply.error = kr::Ref<const RZError>(error); }, limit);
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
  // The proxy reports a dead daemon and an expired limit alike, so elapsed time tells them apart.
  // With the two-minute limit, a daemon that dies after 30 seconds keeps its invalid-connection
  // error, while a failure at 120 seconds or later becomes ETIMEDOUT. A store that arrives late is
  // still accepted.
  if (!reply.succeeded() && std::chrono::steady_clock::now() - started >= limit) {
    reply = FetchReply{};
    reply.seedingWaitRanOut = true;
    // The message counts whole seconds, rounded down: the default limit reads as 120, a test limit
    // of 500 milliseconds as 0.
    reply.error = Database::makeError(RZPOSIXErrorDomain, kRZPOSIXErrorETIMEDOUT, "_QBCopyStoreFromServer",
                                      "The database was still seeding after " +
                                          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) +
                                          " seconds.");
  }
  return reply;
}

}  // namespace

namespace Quaybell::MapDB {

void setSeedingWaitLimitForTesting(std::chrono::milliseconds limit) noexcept {
  gSeedingWaitLimitForTesting.store(limit.count(), std::memory_order_relaxed);
}

// Hands back the connection it used even when the fetch fails, so that copyServerStore can drop
// exactly that one.
FetchReply ReadClient::fetchNonBlocking(kr::Ref<RZDWQConnection>* usedConnection) {
  FetchReply reply;
  kr::Ref<RZDWQConnection> connection = this->connection();
  *usedConnection = connection;
  if (!connection) {
    reply.error = Database::makeError(RZMochrelErrorDomain, RZDWQConnectionInvalid, "_QBCopyStoreFromServer",
                                      "The read service has no name.");
    return reply;
  }
  // A daemon that does not answer within the limit (alive but stopped) is
  // taken to be gone: the error is that of an invalid connection.
  kr::Ref<RZDWQRemoteObjectProxy> proxy = connection->synchronousRemoteObjectProxyWithErrorHandler(
      [&](const RZError* error) { reply = FetchReply{}, reply.error = kr::Ref<const RZError>(error); }, kReplyLimit);
  // The peer is known to have answered only when it is the same process
  // before and after the call: a connection made again names another.
  const audit_token_t before = connection->auditToken();
  proxy->call(kGetServerStoreNonBlocking, {}, [&](RZDWQArguments arguments) { reply = readFetchReply(arguments, true); });
  const audit_token_t after = connection->auditToken();
  // Word 5 of an audit token is the process ID and word 7 its version, so a reused process ID
  // still gives a different value. Words of 1 and 3 are packed as 0x100000003. A zero process ID
  // before the call means the peer was not yet known, and servingDaemon stays 0.
  if (reply.succeeded() && before.val[5] != 0 && std::memcmp(&before, &after, sizeof before) == 0)
    reply.servingDaemon = uint64_t(after.val[5]) << 32 | after.val[7];
  return reply;
}

// Each pass fetches once and then returns the store, fails at once or tries again. The delay is
// chosen on entry: a process whose last fetch succeeded sleeps 100 milliseconds after each failed
// try, while one whose last fetch failed runs its tries back to back. On failure *outError holds
// the error of the last try.
bool ReadClient::copyServerStore(QBDatabaseContextAccessOptions options, kr::Ref<KRURLRef>* outNode,
                                 kr::Ref<VXStoreRef>* outStore, kr::Ref<const RZError>* outError,
                                 uint64_t* outServingDaemon) {
  // A process whose previous fetch failed does not wait between tries.
  const useconds_t delay = sLastCallToMapDatabaseFailed.load(std::memory_order_relaxed) ? 0 : 100000;
  const bool ifAvailable = (options & kQBDatabaseContextAccessOptionIfAvailable) != 0;
  int failures = 0;
  for (;;) {
    kr::Ref<RZDWQConnection> connection;
    FetchReply reply = fetchNonBlocking(&connection);
    // An endpoint without a store is how the daemon says it is seeding. An endpoint beside a
    // usable store is ignored.
    if (!reply.succeeded() && reply.endpoint) {
      if (!ifAvailable) {
        QB_LOG_DEFAULT(log(), "Database was seeding; client will retry and block. This is not an error.");
        // Done before the wait, so that isDatabaseAvailable on another thread asks the daemon
        // instead of repeating an outdated yes.
        forgetKnownAvailable();
        // Replaces the whole reply, so the checks below judge the blocking fetch as they would the
        // first one.
        reply = fetchBlocking(reply.endpoint.get(), reply.manualRebuild);
      } else {
        reply.error = Database::databaseNotAvailableYetError("_QBCopyStoreFromServer");
      }
    }
    if (reply.succeeded()) {
      // Made immutable before the caller receives it.
      _VXStoreSetMutable(reply.store.get(), false);
      *outStore = std::move(reply.store);
      *outNode = std::move(reply.node);
      // Stays 0 after a blocking fetch, which does not compare the peer before and after its call.
      if (outServingDaemon) *outServingDaemon = reply.servingDaemon;
      sLastCallToMapDatabaseFailed.store(false, std::memory_order_relaxed);
      knownAvailable_.store(true, std::memory_order_release);
      return true;
    }
    // A reply may lack a store or a node without saying why. Filling in an error here means that
    // every false return leaves one in *outError.
    if (!reply.error)
      reply.error = Database::makeError(RZOSStatusErrorDomain, kQBDataUnavailableErr, "_QBCopyStoreFromServer");
    QB_LOG_ERROR(log(), "Quaybell: store %{private}@ or url %{private}@ was nil: %{public}@", reply.store, reply.node,
                 reply.error);
    *outError = reply.error;
    sLastCallToMapDatabaseFailed.store(true, std::memory_order_relaxed);
    // Must come before the retry: ETIMEDOUT matches neither check below, so ten passes of two
    // minutes could hold the caller for about twenty minutes.
    if (reply.seedingWaitRanOut) {
      // Waiting once more would hold the caller as long again.
      QB_LOG_ERROR(log(), "Quaybell: the daemon's seeding did not end within the wait's limit; giving up.");
      return false;
    }
    // Both conditions are needed. Without the option, the same error from the daemon is treated as
    // a passing failure and tried again.
    if (ifAvailable && Database::errorIs(reply.error.get(), RZPOSIXErrorDomain, kRZPOSIXErrorEINPROGRESS)) {
      QB_LOG_DEFAULT(log(),
                     "Database was not available and QBDatabaseContextAccessOptionIfAvailable was specified. "
                     "Returning error immediately to caller.");
      return false;
    }
    // Also reached when the anonymous connection of the blocking fetch failed. The cached
    // connection is dropped then too, since both led to the same daemon.
    if (Database::errorIs(reply.error.get(), RZMochrelErrorDomain, RZDWQConnectionInvalid)) {
      // The connection cannot be used again; the next fetch makes a new one.
      dropConnection(connection.get());
      QB_LOG_ERROR(log(),
                   "Quaybell: connection invalid while copying server store, will not retry. This is normal iff "
                   "the session is terminating.");
      return false;
    }
    // Logged before the count goes up, so ten failures are numbered 0 to 9.
    QB_LOG_ERROR(log(), "Quaybell: Database mapping failed, retries = %d", failures);
    if (delay) ::usleep(delay);
    // The sleep comes before this test, so the tenth failure also waits out the delay before
    // returning.
    if (++failures >= kMaxFailures) return false;
  }
}

}  // namespace Quaybell::MapDB

Boolean _QBCopyServerStore(const _QBDServiceDomain* domain, QBDatabaseContextAccessOptions options,
                           kr::Ref<KRURLRef>* outNode, kr::Ref<VXStoreRef>* outStore, kr::Ref<const RZError>* outError) {
  return ReadClient::forDomain(domain).copyServerStore(options, outNode, outStore, outError);
}

// Only registers how to make the evaluator. No client or connection exists until the first
// question is asked.
void Quaybell::Installation::installQBDReadServiceClient() {
  Quaybell::DomainEvaluators::installClientDomainEvaluator();
}
