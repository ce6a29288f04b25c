// QBSettingsStore.h — the user's elections of extensions: an 8-bit value
// per extension key, kept by the daemon in its settings database and read
// or changed from any process of the user.
//
// - sharedInstance() is the process's store, made once and never freed: in
//   the daemon the store that owns the database and serves the other
//   processes on an anonymous listener; everywhere else a client of that
//   listener, whose endpoint it fetches from the daemon's read service
//   (QBSettingsStoreConfiguration carries it).
// - A key without an election reads 0. Reading needs no right; setting and
//   resetting need the entitlement
//   "com.orvane.private.annexory.extension-management" of a process the
//   kernel identifies (-54 otherwise). The base class answers -54 to both.
// - After each change made through the listener the daemon posts the
//   user's settings notification; change observers run their blocks on the
//   store's observer queue, one at a time. After removeChangeObserver
//   returns, that observer's block never runs again.
// - A failure to reach the daemon reads 0 and fails a change with the
//   connection's error; the client reconnects to a restarted daemon.
// Every member may be called from any thread; callers wait synchronously.
#pragma once

#include <cstdint>
#include <functional>

#include "Dispatch/Queue.h"
#include "Kelvane/KRSet.h"
#include "Ostrabase/RZClass.h"
#include "Ostrabase/RZCoder.h"
#include "Ostrabase/RZError.h"
#include "Ostrabase/RZObject.h"
#include "OstrabaseIPC/RZDWQListenerEndpoint.h"
#include "Quaybell/base/QBBase.h"
#include "System/AuditToken.h"

// Where a process reaches the daemon's settings store: the endpoint of its
// listener. Immutable; archived under "endpoint", which decodes only as an
// endpoint.
class QB_EXPORT QBSettingsStoreConfiguration final : public RZObject {
  RZ_DECLARE_CLASS(QBSettingsStoreConfiguration);

  static kr::Ref<QBSettingsStoreConfiguration> initWithEndpoint(const RZDWQListenerEndpoint* endpoint);
  static kr::Ref<const QBSettingsStoreConfiguration> initWithCoder(RZCoder& coder);
  void encodeWithCoder(RZCoder& coder) const override;
  const RZDWQListenerEndpoint* endpoint() const noexcept { return endpoint_.get(); }

 private:
  explicit QBSettingsStoreConfiguration(kr::Ref<const RZDWQListenerEndpoint> endpoint)
      : endpoint_(std::move(endpoint)) {}
  kr::Ref<const RZDWQListenerEndpoint> endpoint_;
};

class QB_EXPORT QBSettingsStore : public RZObject {
  RZ_DECLARE_CLASS(QBSettingsStore);

  // The process's store (borrowed; never freed).
  static QBSettingsStore* sharedInstance();

  // Abstract here: a subclass that does not answer is a programming error.
  virtual uint8_t userElectionForExtensionKey(KRStringRef key);
  QB_NODISCARD virtual bool setUserElection(uint8_t election, KRStringRef key, kr::Ref<const RZError>* error);
  QB_NODISCARD virtual bool resetUserElectionsWithError(kr::Ref<const RZError>* error);
  // Abstract here.
  virtual kr::Ref<const QBSettingsStoreConfiguration> settingsStoreConfigurationForProcessWithAuditToken(
      const audit_token_t* token);

  // The observer object (keep it to remove it).
  kr::Ref<const RZObject> addChangeObserver(std::function<void()> block);
  // An object that addChangeObserver did not make is a programming error.
  void removeChangeObserver(const RZObject* observer);

  const dispatch::Queue& observerQueue() const noexcept { return observerQueue_; }
  // A copy of the observers now registered.
  kr::Ref<KRSetRef> observerSet() const;

  ~QBSettingsStore() override;

 protected:
  QBSettingsStore();

 private:
  dispatch::Queue observerQueue_;
  kr::Ref<KRMutableSetRef> observerSet_;  // touched only on observerQueue_
};
