// QBMapDBDomain.h — service domains: which daemon instance a request
// targets, how a connection to one of its services is configured, and the
// process-wide cache that keeps one connection per user, domain type and
// connection type.
//
// Domains (`_QBDServiceDomain`), of four types:
// - 0 the current user (the default domain, shared): its user is the proxy
//   user of the effective user, asked on every call, so it follows a
//   process that changes its effective user;
// - 1 the effective user: the proxy user of the effective user at the first
//   call, kept from then on;
// - 2 an explicit user: the proxy user of the user it was made for;
// - 3 the system session (shared): user 0.
// A domain never changes once resolved; every member may be called from any
// thread.
//
// Service classes (`QBDServiceClass`) are what a client knows of a daemon
// service: its connection type, whether it exists only in the system's
// daemon (always privileged) and its remote-object interface. The daemon's
// service objects name the same descriptors.
//
// The cache: `_QBDServiceGetDWQConnection` answers the one connection of a
// key (uid | type << 32 | connectionType << 48), made, configured and resumed
// under the cache's lock the first time it is asked for, so two threads get
// the same connection. An invalidated connection leaves the cache (its
// invalidation handler, or `_QBDServiceDropDWQConnection` at once), and the
// next request makes a new one; an interruption only logs.
#pragma once

#include "OstrabaseIPC/RZDWQConnection.h"
#include "Ostrabase/RZClass.h"
#include "Ostrabase/RZObject.h"
#include "Quaybell/base/QBBase.h"
#include "Quaybell/base/QBSessionKey.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>

// A daemon service as its clients see it. `DWQInterface` is null only for
// the base class, which has no connection of its own.
struct QBDServiceClass {
  const char* name;
  uint16_t connectionType;
  bool DWQConnectionIsAlwaysPrivileged;
  kr::Ref<RZDWQInterface> (*DWQInterface)();
};

// How a connection for one service class and domain is made.
struct ServiceConnectionConfigurationState {
  uint64_t options = 0;  // 0 or RZDWQConnectionPrivileged
  uint32_t uid = 0;      // the target user
  // Finishes the connection's set-up before it is resumed.
  void (*configure)(RZDWQConnection* connection, uint32_t uid) = nullptr;
  std::optional<uint64_t> key;  // none for no domain
};

// Sets the connection's target user unless it is 0.
void configureUIDVanilla(RZDWQConnection* connection, uint32_t uid);
// Leaves the connection as it is.
void configureUIDNull(RZDWQConnection* connection, uint32_t uid);

class _QBDServiceDomain final : public RZObject {
  RZ_DECLARE_CLASS(_QBDServiceDomain);

  enum SpecifierType : uint16_t { currentUser = 0, effectiveUser = 1, explicitUser = 2, systemSession = 3 };

  static _QBDServiceDomain* defaultServiceDomain();
  static _QBDServiceDomain* defaultServiceDomainIndirect() { return defaultServiceDomain(); }
  static _QBDServiceDomain* systemSessionDomain();
  // The domain of `uid`'s daemon (its proxy user); the shared system-session
  // domain for 0.
  static kr::Ref<_QBDServiceDomain> initWithUID(uint32_t uid);
  // A new type-1 domain, resolved on first use.
  static kr::Ref<_QBDServiceDomain> effectiveUserDomain();

  SpecifierType specifierType() const noexcept { return type_; }
  uint32_t resolvedDomainUID() const;
  // The database session of the domain: the system session for type 3,
  // otherwise the resolved user's.
  QBSessionKey resolvedSessionKey() const;
  // Whether the domain targets the daemon of another user than this process's.
  bool targetsOtherUser() const;
  bool isDefault() const noexcept { return type_ == currentUser; }

  ServiceConnectionConfigurationState connectionConfigurationStateForServiceClass(
      const QBDServiceClass& serviceClass) const;

  // "<_QBDServiceDomain: 0x… type N resolvedDomainUID N>".
  KRStringRef copyDebugDescription() const override;
  KRStringRef copyDescription() const override;

 private:
  static constexpr uint64_t kResolved = uint64_t(1) << 32;
  _QBDServiceDomain(SpecifierType type, std::optional<uint32_t> uid) noexcept
      : resolved_(uid ? (kResolved | *uid) : 0), type_(type) {}
  // The resolved user in the low 32 bits and kResolved once resolved; type 1
  // stores it on first use (every caller stores the same value).
  mutable std::atomic<uint64_t> resolved_;
  const SpecifierType type_;
};

// The cached or new connection of the class in the domain (null: the
// default domain); null when none can be made. Asking for the base class is
// an assertion failure.
kr::Ref<RZDWQConnection> _QBDServiceGetDWQConnection(const QBDServiceClass& serviceClass,
                                                     const _QBDServiceDomain* domain);
// Removes `used` (when it is still the cached connection of the class in the
// domain) from the cache and invalidates it, so that the next request makes
// a new connection.
void _QBDServiceDropDWQConnection(const QBDServiceClass& serviceClass, const _QBDServiceDomain* domain,
                                  const RZDWQConnection* used);
// A new connection to the service of `connectionType`, made and configured
// as `state` says, with `remoteInterface`; not cached and not yet resumed.
kr::Ref<RZDWQConnection> _QBDServiceMakeConfiguredConnection(uint16_t connectionType,
                                                             const ServiceConnectionConfigurationState& state,
                                                             const RZDWQInterface* remoteInterface);

// A proxy on the class's connection: synchronous (waiting at most `limit`
// when one is given) or asynchronous. Without a connection: null, and the
// error handler, when given, gets -10822 once (and the failure is logged).
kr::Ref<RZDWQRemoteObjectProxy> _QBDServiceGetDWQProxyForServiceClass(
    const QBDServiceClass& serviceClass, const _QBDServiceDomain* domain, bool synchronous,
    RZDWQErrorHandler errorHandler, std::optional<std::chrono::nanoseconds> limit = std::nullopt);

// The class methods of a service class, in the default domain.
kr::Ref<RZDWQRemoteObjectProxy> DWQProxyWithErrorHandler(const QBDServiceClass& serviceClass,
                                                         RZDWQErrorHandler errorHandler);
kr::Ref<RZDWQRemoteObjectProxy> synchronousDWQProxyWithErrorHandler(const QBDServiceClass& serviceClass,
                                                                    RZDWQErrorHandler errorHandler);
// The connection itself, only in the insecure test rig; otherwise a fault is
// logged and null answered.
kr::Ref<RZDWQConnection> DWQConnectionToService(const QBDServiceClass& serviceClass);
