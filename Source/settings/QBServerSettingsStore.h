// QBServerSettingsStore.h — the daemon's settings store: it owns the
// elections database and serves the user's other processes on an anonymous
// listener (QBSettingsStoreRequests.h has the protocol).
//
// - The database is opened read-write and created when missing; a new one
//   gets the schema and, with the feature flag
//   "Annexory/rz_extension_uses_qb_settings_store", the legacy import of the
//   annotations file in the user's private runtime folder.
// - A store that ends stops listening and ends its connections.
// - Every process that asks gets the same configuration (the listener's
//   endpoint); the read service gives it only to the processes it connects.
// - Through the listener, reads need no right; a change or a reset needs a
//   peer the kernel names (a connection without an audit token is refused
//   first) holding "com.orvane.private.annexory.extension-management" as
//   DWQ's rule counts it for a change of this user's state (-54 otherwise).
//   A change made through the listener posts the settings notification;
//   the store's own direct changes do not.
// - Changes answer false with the database's error when a step fails or the
//   file is read-only.
#pragma once

#include <shared_mutex>

#include "OstrabaseIPC/RZDWQListener.h"
#include "Quaybell/base/QBServiceArguments.h"
#include "base/QBServicePeers.h"
#include "settings/QBInProcessSettingsStore.h"

class _QBServerSettingsStore final : public _QBInProcessSettingsStore {
  RZ_DECLARE_CLASS(_QBServerSettingsStore);

  // A store of the database at the path (the defaults' when empty),
  // listening; the legacy annotations file is `annotationsPath` (the user's
  // when empty).
  static kr::Ref<_QBServerSettingsStore> init(std::string path = {}, std::string annotationsPath = {});

  kr::Ref<const QBSettingsStoreConfiguration> settingsStoreConfigurationForProcessWithAuditToken(
      const audit_token_t* token) override;
  QB_NODISCARD bool setUserElection(uint8_t election, KRStringRef key, kr::Ref<const RZError>* error) override;
  QB_NODISCARD bool resetUserElectionsWithError(kr::Ref<const RZError>* error) override;
  void postSettingsChangeNotification();
  const RZDWQListener* listener() const noexcept { return listener_.get(); }

  // The listener's requests, on the connection's queue.
  void userElectionForExtensionKeyReply(RZDWQConnection& peer, Quaybell::ServiceArguments arguments, RZDWQReply reply);
  void setUserElectionForExtensionKeyReply(RZDWQConnection& peer, Quaybell::ServiceArguments arguments, RZDWQReply reply);
  void resetUserElectionsWithReply(RZDWQConnection& peer, Quaybell::ServiceArguments arguments, RZDWQReply reply);
  bool shouldAcceptNewConnection(RZDWQListener& listener, RZDWQConnection& connection);

  // The legacy annotations file of the effective user: "Annotations" in
  // "com.orvane.hookwell/" of the user's private runtime folder; empty when
  // the user has none.
  static std::string defaultAnnotationsPath();

  ~_QBServerSettingsStore() override;

  // What the listener's handlers reach: the store while it lives.
  struct Link {
    // Guards store: the handlers share it while they use the store, the store's end clears it alone.
    std::shared_mutex lock;
    _QBServerSettingsStore* store = nullptr;
  };

 private:
  _QBServerSettingsStore(std::string path, std::string annotationsPath);
  std::unique_ptr<Quaybell::ElectionDatabase> _internalQueue_loadDatabase() override;
  void _internalQueue_initializeDatabase(Quaybell::ElectionDatabase& database);
  void _internalQueue_loadHookwellDatabase(Quaybell::ElectionDatabase& database);
  // Whether the peer may change elections; a refusal is logged and answered
  // with -54 (Quaybell::refuse).
  bool peerMayChangeElections(RZDWQConnection& peer, const char* request, RZDWQReply& reply);

  std::string annotationsPath_;
  std::shared_ptr<Link> link_;
  kr::Ref<RZDWQInterface> interface_;
  kr::Ref<RZDWQListener> listener_;
  Quaybell::ServicePeers peers_;  // ended with the store, so its clients reach the next one
};
