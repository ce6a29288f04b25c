// Service domains, the configuration of a connection to a daemon service
// and the process-wide connection cache.
#include "QBMapDBDomain.h"

#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"
#include "base/QBAssertions.h"
#include "base/QBImmortal.h"

#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <unordered_map>

// Turns a choice of user into a configured connection to a daemon service and caches at most one
// connection per key for the whole process. A domain resolves its uid,
// connectionConfigurationStateForServiceClass() combines that with the service class into options,
// target uid and cache key, and _QBDServiceGetDWQConnection() finds the key's connection or
// builds, configures and resumes one under the cache lock. The proxy functions build on that
// lookup. An entry leaves the cache through its connection's invalidation handler or through
// _QBDServiceDropDWQConnection().
RZ_REGISTER_CLASS(_QBDServiceDomain, RZObject);

// The returned pointer is borrowed from a process-wide object. No uid is given at creation, since
// resolvedDomainUID() asks for the current user's on each call.
_QBDServiceDomain* _QBDServiceDomain::defaultServiceDomain() {
  static constinit Quaybell::Immortal<kr::Ref<_QBDServiceDomain>> domain{
      [] { return kr::Ref<_QBDServiceDomain>::adopt(new _QBDServiceDomain(currentUser, std::nullopt)); }};
  return domain->get();
}

_QBDServiceDomain* _QBDServiceDomain::systemSessionDomain() {
  static constinit Quaybell::Immortal<kr::Ref<_QBDServiceDomain>> domain{
      [] { return kr::Ref<_QBDServiceDomain>::adopt(new _QBDServiceDomain(systemSession, 0u)); }};
  return domain->get();
}

// Uid 0 yields the shared system session domain, so its type is systemSession and not
// explicitUser. Any other uid is mapped through proxyUIDForUID() first, so the domain may resolve
// to a different uid than the one passed in.
kr::Ref<_QBDServiceDomain> _QBDServiceDomain::initWithUID(uint32_t uid) {
  if (uid == 0) return kr::Ref<_QBDServiceDomain>(systemSessionDomain());
  return kr::Ref<_QBDServiceDomain>::adopt(new _QBDServiceDomain(explicitUser, _QBDefaults::proxyUIDForUID(uid)));
}

kr::Ref<_QBDServiceDomain> _QBDServiceDomain::effectiveUserDomain() {
  return kr::Ref<_QBDServiceDomain>::adopt(new _QBDServiceDomain(effectiveUser, std::nullopt));
}

// The resolved_ word carries the uid in its low 32 bits and the kResolved flag above them, which
// lets a stored uid 0 be told from "not resolved yet"; the cast strips the flag. Relaxed order is
// enough because flag and uid travel in one atomic word and publish no other data.
uint32_t _QBDServiceDomain::resolvedDomainUID() const {
  const uint64_t resolved = resolved_.load(std::memory_order_relaxed);
  if (resolved & kResolved) return static_cast<uint32_t>(resolved);
  switch (type_) {
    case currentUser:
      // Not stored, so a later change of the process's effective uid is followed. The cache key
      // changes with it, and the next lookup then uses another connection.
      return __QBDefaultsGetSharedInstance()->proxyUIDForCurrentEffectiveUID();
    case effectiveUser: {
      const uint32_t uid = _QBDefaults::proxyUIDForUID(static_cast<uint32_t>(::geteuid()));
      // Stored on first use, so this domain keeps its uid even if the process changes its
      // effective uid afterwards. Threads racing here each compute a value and store it, which
      // needs no lock.
      resolved_.store(kResolved | uid, std::memory_order_relaxed);
      return uid;
    }
    case systemSession:
      return 0;
    // An explicit domain must have its uid stored before it gets here; reaching this case means it
    // has none, and that ends in the assertion below.
    case explicitUser:
      break;
  }
  char text[96];
  std::snprintf(text, sizeof text, "Resolving effective UID for domain had bogus type %d", static_cast<int>(type_));
  Quaybell::raiseAssertionFailure(__PRETTY_FUNCTION__, "QBMapDBDomain.cpp", text);
}

QBSessionKey _QBDServiceDomain::resolvedSessionKey() const {
  if (type_ == systemSession) return Quaybell::kSystemSessionKey;
  return QBSessionKey{resolvedDomainUID(), false};
}

// Both sides are proxy uids, so two users that share a proxy count as the same user. With an
// explicit domain resolving to 502 and a current proxy uid of 501 the answer is true.
bool _QBDServiceDomain::targetsOtherUser() const {
  if (type_ != explicitUser) return false;
  return resolvedDomainUID() != __QBDefaultsGetSharedInstance()->proxyUIDForCurrentEffectiveUID();
}

// Uid 0 means no target user is set on the connection.
void configureUIDVanilla(RZDWQConnection* connection, uint32_t uid) {
  if (uid != 0) connection->setTargetUserIdentifier(uid);
}

void configureUIDNull(RZDWQConnection*, uint32_t) {}

// For a domain resolving to 501: a currentUser domain gets no privileged option and targets 501,
// but with an always-privileged class it gets the option and uid 0, hence no target. An
// explicitUser domain keeps 501 as its target in both cases, because the caller named that user.
ServiceConnectionConfigurationState _QBDServiceDomain::connectionConfigurationStateForServiceClass(
    const QBDServiceClass& serviceClass) const {
  const uint32_t resolved = resolvedDomainUID();
  const bool always = serviceClass.DWQConnectionIsAlwaysPrivileged;
  ServiceConnectionConfigurationState state;
  const bool privileged =
      type_ == systemSession || always || ((type_ == currentUser || type_ == explicitUser) && resolved == 0);
  state.options = privileged ? RZDWQConnectionPrivileged : 0;
  state.uid = (type_ == explicitUser || type_ == systemSession) ? resolved : (always ? 0 : resolved);
  state.configure = type_ == systemSession ? &configureUIDNull : &configureUIDVanilla;
  // Bits 0-31 hold the uid, 32-47 the domain type and 48-63 the connection type. Uid 501 with
  // connection type 2 gives 501 + (type << 32) + (2 << 48), so domains of different types do not
  // share a connection even when their uids match.
  state.key = static_cast<uint64_t>(state.uid) | (static_cast<uint64_t>(type_) << 32) |
              (static_cast<uint64_t>(serviceClass.connectionType) << 48);
  return state;
}

// The caller owns the returned string. Describing an effectiveUser domain also resolves it, and so
// fixes its uid.
KRStringRef _QBDServiceDomain::copyDebugDescription() const {
  char text[128];
  std::snprintf(text, sizeof text, "<_QBDServiceDomain: %p type %d resolvedDomainUID %d>",
                static_cast<const void*>(this), static_cast<int>(type_), static_cast<int>(resolvedDomainUID()));
  return kr::makeString(text).leak();
}

KRStringRef _QBDServiceDomain::copyDescription() const { return copyDebugDescription(); }

// ---- The connection cache -------------------------------------------------------------

namespace {

const Log::Handle& log() { return *_QBDatabaseGetLog(); }

struct ConnectionCache {
  std::mutex lock;  // guards `connections`; held while a missing connection is made
  std::unordered_map<uint64_t, kr::Ref<RZDWQConnection>> connections;
};

ConnectionCache& cache() {
  static constinit Quaybell::Immortal<ConnectionCache> instance;
  return instance.get();
}

// Fills *state as well as returning its key, so the caller configures a new connection from the
// same resolution that chose the key. A null domain stands for the default one.
std::optional<uint64_t> cacheKey(const QBDServiceClass& serviceClass, const _QBDServiceDomain* domain,
                                 ServiceConnectionConfigurationState* state) {
  if (!serviceClass.DWQInterface)
    Quaybell::raiseAssertionFailure(__PRETTY_FUNCTION__, "QBMapDBDomain.cpp", "self != [_QBDService class]");
  if (!domain) domain = _QBDServiceDomain::defaultServiceDomain();
  *state = domain->connectionConfigurationStateForServiceClass(serviceClass);
  return state->key;
}

}  // namespace

// Returns the connection not yet resumed, so that the caller can still install its handlers; null
// when there is no service name or no connection can be made.
kr::Ref<RZDWQConnection> _QBDServiceMakeConfiguredConnection(uint16_t connectionType,
                                                             const ServiceConnectionConfigurationState& state,
                                                             const RZDWQInterface* remoteInterface) {
  // Clients always use the plain form of the name, never the lightweight
  // system instance's.
  kr::Ref<KRStringRef> name =
      __QBDefaultsGetSharedInstance()->serviceNameForConnectionType(connectionType, false);
  if (!name) return {};
  kr::Ref<RZDWQConnection> connection =
      RZDWQConnection::initWithMachServiceName(KRStringGetCStringPtr(name.get(), kKRStringEncodingUTF8), state.options);
  if (!connection) return {};
  connection->setRemoteObjectInterface(remoteInterface);
  if (state.configure) state.configure(connection.get(), state.uid);
  return connection;
}

kr::Ref<RZDWQConnection> _QBDServiceGetDWQConnection(const QBDServiceClass& serviceClass,
                                                     const _QBDServiceDomain* domain) {
  ServiceConnectionConfigurationState state;
  const std::optional<uint64_t> key = cacheKey(serviceClass, domain, &state);
  if (!key) return {};
  ConnectionCache& shared = cache();
  // Held until the new connection is in the map, so two threads missing the same key cannot both
  // make one.
  std::lock_guard<std::mutex> guard(shared.lock);
  if (auto found = shared.connections.find(*key); found != shared.connections.end()) return found->second;

  kr::Ref<RZDWQInterface> interface = serviceClass.DWQInterface();
  kr::Ref<RZDWQConnection> connection =
      _QBDServiceMakeConfiguredConnection(serviceClass.connectionType, state, interface.get());
  if (!connection) return {};
  kr::Ref<KRStringRef> name =
      __QBDefaultsGetSharedInstance()->serviceNameForConnectionType(serviceClass.connectionType, false);
  // An interruption is only logged; the connection stays cached and is handed out again.
  connection->setInterruptionHandler([name] {
    QB_LOG_ERROR(log(), "Quaybell: disconnect event interruption received for service %{public}@", name.get());
  });
  // The handler holds the connection weakly: the cache holds it strongly
  // until the connection ends.
  const RZDWQConnection* identity = connection.get();
  const uint64_t cached = *key;
  connection->setInvalidationHandler([name, identity, cached] {
    QB_LOG_ERROR(log(), "Quaybell: disconnect event invalidation received for service %{public}@", name.get());
    ConnectionCache& owner = cache();
    // Declared before the guard, so it is destroyed after the unlock and the cache's reference is
    // given up outside the lock.
    kr::Ref<RZDWQConnection> released;
    std::lock_guard<std::mutex> lock(owner.lock);
    auto found = owner.connections.find(cached);
    if (found != owner.connections.end() && found->second.get() == identity) {
      released = std::move(found->second);
      owner.connections.erase(found);
    }
  });
  // Handlers are in place before the connection starts. An invalidation arriving on another thread
  // right after this waits for the lock and then finds the entry to remove.
  connection->resume();
  shared.connections.emplace(*key, connection);
  return connection;
}

// Pass the connection that failed as `used`: if another thread has already replaced it, the new
// one is left alone. A null `used` drops whatever is cached under the key.
void _QBDServiceDropDWQConnection(const QBDServiceClass& serviceClass, const _QBDServiceDomain* domain,
                                  const RZDWQConnection* used) {
  ServiceConnectionConfigurationState state;
  const std::optional<uint64_t> key = cacheKey(serviceClass, domain, &state);
  if (!key) return;
  kr::Ref<RZDWQConnection> dropped;
  {
    ConnectionCache& shared = cache();
    std::lock_guard<std::mutex> guard(shared.lock);
    auto found = shared.connections.find(*key);
    if (found == shared.connections.end() || (used && found->second.get() != used)) return;
    dropped = std::move(found->second);
    shared.connections.erase(found);
  }
  // Done after the lock is released, because the invalidation handler takes the same lock. The
  // entry is already gone, so the handler finds nothing of this connection to erase.
  dropped->invalidate();
}

// When no connection can be made, the error handler runs on the calling thread before this returns
// null; without a handler the null result is the only sign. `limit` counts only for a synchronous
// proxy.
kr::Ref<RZDWQRemoteObjectProxy> _QBDServiceGetDWQProxyForServiceClass(
    const QBDServiceClass& serviceClass, const _QBDServiceDomain* domain, bool synchronous,
    RZDWQErrorHandler errorHandler, std::optional<std::chrono::nanoseconds> limit) {
  kr::Ref<RZDWQConnection> connection = _QBDServiceGetDWQConnection(serviceClass, domain);
  if (!connection) {
    if (errorHandler) {
      QB_LOG_ERROR(log(), "%{public}s: could not create RZDWQConnection to talk to qbd", __PRETTY_FUNCTION__);
      kr::Ref<const RZError> error;
      (void)_QBGetRZErrorFromOSStatus(kQBServerCommunicationError, &error);
      errorHandler(error.get());
    }
    return {};
  }
  if (!synchronous) return connection->remoteObjectProxyWithErrorHandler(std::move(errorHandler));
  if (limit) return connection->synchronousRemoteObjectProxyWithErrorHandler(std::move(errorHandler), *limit);
  return connection->synchronousRemoteObjectProxyWithErrorHandler(std::move(errorHandler));
}

kr::Ref<RZDWQRemoteObjectProxy> DWQProxyWithErrorHandler(const QBDServiceClass& serviceClass,
                                                         RZDWQErrorHandler errorHandler) {
  return _QBDServiceGetDWQProxyForServiceClass(serviceClass, nullptr, false, std::move(errorHandler));
}

kr::Ref<RZDWQRemoteObjectProxy> synchronousDWQProxyWithErrorHandler(const QBDServiceClass& serviceClass,
                                                                    RZDWQErrorHandler errorHandler) {
  return _QBDServiceGetDWQProxyForServiceClass(serviceClass, nullptr, true, std::move(errorHandler));
}

// Returns null outside the mode tested here, so callers must handle a missing connection.
kr::Ref<RZDWQConnection> DWQConnectionToService(const QBDServiceClass& serviceClass) {
  if (!__QBDefaultsGetSharedInstance()->isInVettrigRigInsecure()) {
    QB_LOG_FAULT(log(), "Process is directly invoking +DWQConnectionToService. This method is unsupported.");
    return {};
  }
  return _QBDServiceGetDWQConnection(serviceClass, nullptr);
}
