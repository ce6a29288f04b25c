// Service domains: resolution, connection configuration and the cache of
// connections to the daemon's services.
#include "database/QBMapDBDomain.h"

#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/base/QBErrors.h"
#include "OstrabaseIPC/RZDWQListener.h"
#include "Platform/TestSupport.h"
#include "Support/WaitUntil.h"
#include "database/QBDReadServiceInterface.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace {

// Checks how a service domain and a service class decide the options, target user, configure
// function and cache key of a connection, and how connections are then cached by that key. The
// domain tests compare resolved values against tables, with expectations for the current user
// computed at run time. The cache tests run a listener inside the test process under a temporary
// service base, then get, drop and invalidate connections to it. Cached connections are shared
// between callers, so the main cache test drops its own entry before it ends.
kr::Ref<RZDWQInterface> noInterface() { return {}; }

// A normal class and one that exists only in the system's daemon.
constexpr QBDServiceClass kNormal{"_QBDModifyService", kQBConnectionTypeModifyDB, false, &noInterface};
// The true flag makes a connection privileged whatever the domain. For a default or effective-user
// domain it also moves the target to user 0, while an explicit user such as 501 stays the target.
constexpr QBDServiceClass kAlwaysPrivileged{"_QBDDeviceEncryptionService", kQBConnectionTypeEncryption, true,
                                            &noInterface};

// Builds the expected key independently: the user in bits 0 to 31, the domain type in bits 32 to
// 47, the connection type from bit 48. User 501 with type 2 gives 0x2000001F5 before the
// connection type is added. The casts come before the shifts because a 16-bit value is promoted
// only to int, too narrow for a shift by 32 or 48.
uint64_t key(uint32_t uid, uint16_t type, uint16_t connectionType) {
  return uint64_t(uid) | (uint64_t(type) << 32) | (uint64_t(connectionType) << 48);
}

// Consumes the caller's reference. The characters are copied before the release, because the
// pointer belongs to the string.
std::string text(KRStringRef owned) {
  std::string result = KRStringGetCStringPtr(owned, kKRStringEncodingUTF8);
  KRRelease(owned);
  return result;
}

}  // namespace

TEST(ServiceDomains, SharedDomainsAndExplicitUsersResolveToTheirProxyUsers) {
  EXPECT_EQ(_QBDServiceDomain::defaultServiceDomainIndirect(), _QBDServiceDomain::defaultServiceDomain());
  EXPECT_EQ(_QBDServiceDomain::initWithUID(0).get(), _QBDServiceDomain::systemSessionDomain())
      << "user 0 is the system session";

  // The border lies between 400, which resolves to 0, and 401, which resolves to itself.
  // uint32_t(-2) is 4294967294 and resolves to 0 as well, so large numbers are not simply kept.
  const struct {
    uint32_t uid;
    uint32_t resolved;
  } users[] = {{301, 0}, {400, 0}, {uint32_t(-2), 0}, {401, 401}, {501, 501}};
  for (const auto& user : users) {
    kr::Ref<_QBDServiceDomain> domain = _QBDServiceDomain::initWithUID(user.uid);
    EXPECT_EQ(domain->specifierType(), _QBDServiceDomain::explicitUser) << user.uid;
    EXPECT_EQ(domain->resolvedDomainUID(), user.resolved) << user.uid;
    // Resolving to user 0 does not turn an explicit user into the system session; the two stay
    // distinct although both name user 0.
    EXPECT_FALSE(domain->resolvedSessionKey().systemSession) << user.uid;
    EXPECT_EQ(domain->resolvedSessionKey().uid, user.resolved) << user.uid;
  }

  // Depends on who runs the test, so the expected user is computed rather than written down.
  const uint32_t current = __QBDefaultsGetSharedInstance()->proxyUIDForCurrentEffectiveUID();
  EXPECT_EQ(_QBDServiceDomain::defaultServiceDomain()->resolvedDomainUID(), current);
  EXPECT_EQ(_QBDServiceDomain::effectiveUserDomain()->resolvedDomainUID(), _QBDefaults::proxyUIDForUID(geteuid()));
  EXPECT_TRUE(_QBDServiceDomain::systemSessionDomain()->resolvedSessionKey().systemSession);
  // The expected word is 1 shifted left by 32, so it cannot equal a word that holds nothing but a
  // 32-bit user number.
  EXPECT_EQ(Quaybell::sessionKeyWord(_QBDServiceDomain::systemSessionDomain()->resolvedSessionKey()),
            0x100000000u);
}

TEST(ServiceDomains, DebugDescriptionNamesTypeAndUser) {
  kr::Ref<_QBDServiceDomain> domain = _QBDServiceDomain::initWithUID(501);
  char expected[128];
  // The text contains the object's own address, so the expected string has to be put together at
  // run time. Type 2 is the explicit user.
  std::snprintf(expected, sizeof expected, "<_QBDServiceDomain: %p type 2 resolvedDomainUID 501>",
                static_cast<const void*>(domain.get()));
  EXPECT_EQ(text(domain->copyDebugDescription()), expected);
}

TEST(ServiceDomains, ConnectionConfigurationFollowsTypeUserAndClass) {
  const uint32_t current = __QBDefaultsGetSharedInstance()->proxyUIDForCurrentEffectiveUID();
  const uint32_t effective = _QBDefaults::proxyUIDForUID(geteuid());
  kr::Ref<_QBDServiceDomain> system301 = _QBDServiceDomain::initWithUID(301);
  kr::Ref<_QBDServiceDomain> user501 = _QBDServiceDomain::initWithUID(501);
  kr::Ref<_QBDServiceDomain> effectiveDomain = _QBDServiceDomain::effectiveUserDomain();
  const auto vanilla = &configureUIDVanilla;
  // A named function, not a null pointer. The state carries a function pointer, and comparing it
  // with these two tells which one was chosen.
  const auto null = &configureUIDNull;

  // Each row borrows its domain, so the references above must outlive the table. The middle
  // argument of key() is the domain type: 0 default, 1 effective user, 2 explicit user, 3 system
  // session.
  const struct Case {
    const char* what;
    const _QBDServiceDomain* domain;
    const QBDServiceClass* serviceClass;
    uint64_t options;
    uint32_t uid;
    void (*configure)(RZDWQConnection*, uint32_t);
    uint64_t key;
  } cases[] = {
      {"a system user's domain is privileged", system301.get(), &kNormal, RZDWQConnectionPrivileged, 0, vanilla,
       key(0, 2, kQBConnectionTypeModifyDB)},
      {"another user's domain targets that user", user501.get(), &kNormal, 0, 501, vanilla,
       key(501, 2, kQBConnectionTypeModifyDB)},
      {"an always-privileged class keeps an explicit user", user501.get(), &kAlwaysPrivileged,
       RZDWQConnectionPrivileged, 501, vanilla, key(501, 2, kQBConnectionTypeEncryption)},
      {"the system session", _QBDServiceDomain::systemSessionDomain(), &kNormal, RZDWQConnectionPrivileged, 0, null,
       key(0, 3, kQBConnectionTypeModifyDB)},
      {"the default domain", _QBDServiceDomain::defaultServiceDomain(), &kNormal,
       current == 0 ? RZDWQConnectionPrivileged : 0, current, vanilla, key(current, 0, kQBConnectionTypeModifyDB)},
      {"an always-privileged class in the default domain targets user 0", _QBDServiceDomain::defaultServiceDomain(),
       &kAlwaysPrivileged, RZDWQConnectionPrivileged, 0, vanilla, key(0, 0, kQBConnectionTypeEncryption)},
      {"an effective-user domain is privileged only for an always-privileged class", effectiveDomain.get(), &kNormal,
       0, effective, vanilla, key(effective, 1, kQBConnectionTypeModifyDB)},
      {"an effective-user domain with an always-privileged class", effectiveDomain.get(), &kAlwaysPrivileged,
       RZDWQConnectionPrivileged, 0, vanilla, key(0, 1, kQBConnectionTypeEncryption)},
  };
  for (const Case& c : cases) {
    const ServiceConnectionConfigurationState state =
        c.domain->connectionConfigurationStateForServiceClass(*c.serviceClass);
    EXPECT_EQ(state.options, c.options) << c.what;
    EXPECT_EQ(state.uid, c.uid) << c.what;
    EXPECT_EQ(state.configure, c.configure) << c.what;
    // The key is optional and is dereferenced next, so an empty one has to end the test here.
    ASSERT_TRUE(state.key) << c.what;
    EXPECT_EQ(*state.key, c.key) << c.what;
  }

  // The type is part of the key: a default and an explicit domain of one
  // user are two cache entries.
  kr::Ref<_QBDServiceDomain> same = _QBDServiceDomain::initWithUID(current ? current : 301);
  // If the current user is 0, 301 is used instead: it resolves to 0 but stays an explicit user,
  // whereas initWithUID(0) would give the system session. The two keys then agree in user and
  // connection type and differ only in the domain type, 2 against 0.
  EXPECT_NE(*same->connectionConfigurationStateForServiceClass(kNormal).key,
            *_QBDServiceDomain::defaultServiceDomain()->connectionConfigurationStateForServiceClass(kNormal).key);
}

// A read service listening under a private service base, so that the
// connections of the test stay valid until it ends them.
class ServiceConnectionCacheTest : public ::testing::Test {
 protected:
  // Accepts each connection and resumes it without giving it an object to serve: the cache tests
  // need connections that stay valid, not answers.
  struct Accept final : RZDWQListenerDelegate {
    bool shouldAcceptNewConnection(RZDWQListener&, RZDWQConnection& connection) override {
      connection.resume();
      return true;
    }
  };
  void SetUp() override {
    kr::Ref<KRStringRef> name = __QBDefaultsGetSharedInstance()->serviceNameForConnectionType(kQBConnectionTypeMapDB);
    listener_ = RZDWQListener::initWithMachServiceName(KRStringGetCStringPtr(name.get(), kKRStringEncodingUTF8),
                                                       geteuid() == 0 ? RZDWQConnectionPrivileged : 0);
    ASSERT_TRUE(listener_);
    // The delegate is set before the listener is resumed, so that the first connection already
    // finds it.
    listener_->setDelegate(std::make_shared<Accept>());
    listener_->resume();
  }
  void TearDown() override { listener_->invalidate(); }

  testsupport::TempDir base_;
  // Built from the path of base_, so it must be declared after it. Members are built before SetUp
  // runs, so the variable is set by the time the service name is asked for.
  testsupport::ScopedEnv env_{"QBD_SERVICE_BASE", base_.path().c_str()};
  kr::Ref<RZDWQListener> listener_;
};

TEST_F(ServiceConnectionCacheTest, OneConnectionPerKeyUntilDroppedOrInvalidated) {
  const QBDServiceClass& read = Quaybell::MapDB::readServiceClass();
  // A domain of its own: its key is in no other test's cache entry.
  kr::Ref<_QBDServiceDomain> domain = _QBDServiceDomain::effectiveUserDomain();
  kr::Ref<RZDWQConnection> raced;
  std::thread racer([&] { raced = _QBDServiceGetDWQConnection(read, domain.get()); });
  kr::Ref<RZDWQConnection> first = _QBDServiceGetDWQConnection(read, domain.get());
  racer.join();
  ASSERT_TRUE(first);
  EXPECT_EQ(raced.get(), first.get()) << "two threads asking for one key get one connection";
  EXPECT_EQ(_QBDServiceGetDWQConnection(read, _QBDServiceDomain::effectiveUserDomain().get()).get(), first.get())
      << "another domain of the same type and user shares the entry";
  EXPECT_NE(_QBDServiceGetDWQConnection(read, _QBDServiceDomain::systemSessionDomain()).get(), first.get());

  // Dropping a connection that is no longer the cached one leaves the entry.
  _QBDServiceDropDWQConnection(read, domain.get(), nullptr);
  kr::Ref<RZDWQConnection> second = _QBDServiceGetDWQConnection(read, domain.get());
  EXPECT_NE(second.get(), first.get()) << "a dropped connection is made anew";
  _QBDServiceDropDWQConnection(read, domain.get(), first.get());
  EXPECT_EQ(_QBDServiceGetDWQConnection(read, domain.get()).get(), second.get());

  // The invalidation handler takes the connection out of the cache.
  second->invalidate();
  kr::Ref<RZDWQConnection> fresh;
  qbtest::waitUntil([&] { return (fresh = _QBDServiceGetDWQConnection(read, domain.get())).get() != second.get(); });
  EXPECT_NE(fresh.get(), second.get());
  _QBDServiceDropDWQConnection(read, domain.get(), nullptr);
}

TEST(ServiceConnectionCache, AProxyWithoutAConnectionReportsTheMissingDaemonOnce) {
  // No service name exists for this connection type, so no connection can be made.
  constexpr QBDServiceClass kNameless{"_QBDNoService", 99, false, &noInterface};
  int calls = 0;
  OSStatus status = 0;
  kr::Ref<RZDWQRemoteObjectProxy> proxy =
      _QBDServiceGetDWQProxyForServiceClass(kNameless, nullptr, true, [&](const RZError* error) {
        ++calls;
        status = _QBGetOSStatusFromRZError(error);
      });
  EXPECT_FALSE(proxy);
  // Checked with no waiting, so the handler must have run before the call returned. It writes to
  // locals of this test and would be unsafe to run later.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(status, kQBServerCommunicationError);
  EXPECT_FALSE(_QBDServiceGetDWQProxyForServiceClass(kNameless, nullptr, false, nullptr)) << "no handler, no call";
  EXPECT_FALSE(DWQConnectionToService(kNameless)) << "a nameless service has no connection";
}
