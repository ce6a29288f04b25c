// The client's side of the modify service "modifydb".
#include "tables/QBDModifyServiceClient.h"

#include <memory>
#include <unordered_map>

#include "Kelvane/KRNumber.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/base/QBServiceArguments.h"
#include "base/QBImmortal.h"
#include "base/QBServiceReplies.h"
#include "tables/QBDModifyServiceInterface.h"
#include "tables/QBBodies.h"

namespace Quaybell::ModifyDB {

// Hands out one ModifyClient per session key and turns the tables' registration and removal calls
// into messages to the daemon. A call enters through the two hook entries, finds the default
// domain's client in gClients, takes that client's cached connection and calls through a proxy on
// it. When a proxy error says the connection is invalid, the handler drops it, so that a later
// request connects anew. The proxy error handlers capture the client itself, which relies on map
// entries staying in place for the life of the process.
struct ModifyClientMaker {
  static ModifyClient* make(QBSessionKey key, bool targetsOtherUser) { return new ModifyClient(key, targetsOtherUser); }
};

namespace {

const Log::Handle& log() { return *_QBDatabaseGetLog(); }

// Every client of the process; its entries are never removed.
dispatch::UnfairLock gClientsLock;  // guards gClients; nothing nests inside
constinit Immortal<std::unordered_map<uint64_t, std::unique_ptr<ModifyClient>>> gClients QB_GUARDED_BY(gClientsLock);

bool isInvalidConnection(const RZError* error) {
  return error && KREqual(error->domain(), RZMochrelErrorDomain) && error->code() == RZDWQConnectionInvalid;
}

// Reads the unit from the reply's first argument. A missing argument, or a value outside 1 to
// 4294967295, gives 0, the "no unit" value: -1 and 4294967296 both become 0 and are not cut down
// to a wrong unit.
QBContainerID unitOf(const RZDWQArguments& arguments) {
  const int64_t value = argumentAt<int64_t>(arguments, 0).value_or(0);
  return value > 0 && value <= int64_t(UINT32_MAX) ? static_cast<QBContainerID>(value) : 0;
}

// Has the domain and code that isInvalidConnection looks for, so a caller sees the same kind of
// error whether no connection could be made or one broke.
kr::Ref<const RZError> noServiceError() {
  return makeRZError(RZMochrelErrorDomain, RZDWQConnectionInvalid, "_QBDModifyService", __LINE__);
}

// The tables reach the daemon's modify service through their daemon contract.
void installDaemonServices() {
  // Starts from the installed set and replaces two entries, so the other entries keep their
  // present bodies.
  DaemonServices bodies = Hooks<DaemonServices>::get();
  bodies._QBDModifyService_registerContainerURL = [](KRURLRef url, bool synchronous,
                                                      DaemonServices::RegistrationCompletion completion) {
    ModifyClient::forDomain(nullptr).registerContainerURL(url, synchronous, std::move(completion));
  };
  bodies._QBDModifyService_removeContainer = [](QBContainerID unit) {
    ModifyClient::forDomain(nullptr).removeContainer(unit);
  };
  Hooks<DaemonServices>::install(bodies);
}

}  // namespace

ModifyClient::ModifyClient(QBSessionKey key, bool targetsOtherUser) noexcept
    : connection_(kQBConnectionTypeModifyDB, key, targetsOtherUser, &makeModifyServiceInterface) {}

// The reference outlives the lock because the map owns each client through a pointer: growing the
// map moves the pointer, not the client. The domain's targetsOtherUser counts only when its key is
// first seen.
ModifyClient& ModifyClient::forDomain(const _QBDServiceDomain* domain) {
  if (!domain) domain = _QBDServiceDomain::defaultServiceDomain();
  const QBSessionKey key = domain->resolvedSessionKey();
  dispatch::UnfairLock::Guard guard(gClientsLock);
  std::unique_ptr<ModifyClient>& client = (*gClients)[sessionKeyWord(key)];
  if (!client) client.reset(ModifyClientMaker::make(key, domain->targetsOtherUser()));
  return *client;
}

void ModifyClient::registerContainerURL(KRURLRef url, bool synchronous,
                                        DaemonServices::RegistrationCompletion completion) {
  kr::Ref<RZDWQConnection> connection = connection_.get();
  if (!connection) {
    // The completion runs here, on the caller's thread, and the error lives only until it returns.
    completion(0, noServiceError().get());
    return;
  }
  // Exactly one of the reply and the error handler runs.
  auto once = std::make_shared<DaemonServices::RegistrationCompletion>(std::move(completion));
  // A bare pointer, so the handler holds no reference to the connection; it tells drop which
  // connection failed.
  RZDWQConnection* used = connection.get();
  auto onError = [this, once, used](const RZError* error) {
    QB_LOG_ERROR(log(), "%s: Error on proxy: %@", "_QBContainerAddWithNode", error);
    if (isInvalidConnection(error)) connection_.drop(used);
    (*once)(0, error);
  };
  kr::Ref<RZDWQRemoteObjectProxy> proxy = synchronous
                                              ? connection->synchronousRemoteObjectProxyWithErrorHandler(onError, kReplyLimit)
                                              : connection->remoteObjectProxyWithErrorHandler(onError);
  kr::Ref<const kr::Object> argument(rz::object(url));
  proxy->call(kRegisterContainerURL, {argument}, [once](RZDWQArguments arguments) {
    (*once)(unitOf(arguments), replyError(arguments));
  });
}

void ModifyClient::removeContainer(QBContainerID unit) {
  kr::Ref<RZDWQConnection> connection = connection_.get();
  // Without a connection the request is silently given up, as the caller gets no answer in any
  // case.
  if (!connection) return;
  RZDWQConnection* used = connection.get();
  kr::Ref<RZDWQRemoteObjectProxy> proxy = connection->remoteObjectProxyWithErrorHandler([this, used](const RZError* error) {
    if (isInvalidConnection(error)) connection_.drop(used);
  });
  // Sent as 64 bits signed, the width unitOf reads, so a unit such as 4000000000 stays positive.
  int64_t value = unit;
  kr::Ref<const kr::Object> argument =
      kr::Ref<const kr::Object>::adopt(rz::object(KRNumberCreate(nullptr, kKRNumberSInt64Type, &value)));
  proxy->call(kRemoveContainer, {argument});
}

}  // namespace Quaybell::ModifyDB

void Quaybell::Installation::installQBDModifyServiceClient() {
  Quaybell::ModifyDB::installDaemonServices();
}
