// QBClientSettingsStore.h — the settings store of a process the daemon
// serves: every operation is a call to the daemon's settings listener.
//
// - The connection is made on first use on the internal queue, from the
//   configuration the read service hands out (fetched when there is none),
//   and forgotten with the configuration when it is interrupted or becomes
//   invalid, so the next operation reaches a restarted daemon.
// - Calls wait on the caller's thread, at most the read service's reply
//   limit. A failure reads 0 and fails a change with the connection's error.
// - A store that ends invalidates its connection.
#pragma once

#include <functional>
#include <memory>

#include "OstrabaseIPC/RZDWQConnection.h"
#include "settings/QBSettingsStore.h"

class _QBClientSettingsStore final : public QBSettingsStore {
  RZ_DECLARE_CLASS(_QBClientSettingsStore);

  // How the store finds the daemon's configuration; by default the read
  // service's request.
  using ConfigurationSource = std::function<kr::Ref<const QBSettingsStoreConfiguration>(kr::Ref<const RZError>* error)>;
  static kr::Ref<_QBClientSettingsStore> init(ConfigurationSource source = {});

  uint8_t userElectionForExtensionKey(KRStringRef key) override;
  QB_NODISCARD bool setUserElection(uint8_t election, KRStringRef key, kr::Ref<const RZError>* error) override;
  QB_NODISCARD bool resetUserElectionsWithError(kr::Ref<const RZError>* error) override;

  kr::Ref<const QBSettingsStoreConfiguration> configuration();
  void setConfiguration(kr::Ref<const QBSettingsStoreConfiguration> configuration);
  const dispatch::Queue& internalQueue() const noexcept { return internalQueue_; }

  ~_QBClientSettingsStore() override;

  // What the connection's handlers reach (on the internal queue only).
  struct State {
    kr::Ref<RZDWQConnection> connection;
    kr::Ref<const QBSettingsStoreConfiguration> configuration;
  };

 private:
  explicit _QBClientSettingsStore(ConfigurationSource source);
  // On the internal queue: the live connection, or null with the error.
  kr::Ref<RZDWQConnection> __internalQueue_dwqConnectionWithError(kr::Ref<const RZError>* error);
  kr::Ref<RZDWQConnection> connectionWithError(kr::Ref<const RZError>* error);
  // Calls the selector through a synchronous proxy; the reply, or none with
  // the error.
  std::optional<RZDWQArguments> call(RZDWQConnection& connection, const char* selector, RZDWQArguments arguments,
                                     kr::Ref<const RZError>* error);

  std::shared_ptr<State> state_;
  dispatch::Queue internalQueue_;
  ConfigurationSource source_;
  kr::Ref<RZDWQInterface> interface_;
};
