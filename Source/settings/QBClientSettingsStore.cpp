// The settings store of a process the daemon serves.
#include "settings/QBClientSettingsStore.h"

#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"
#include "base/QBServiceReplies.h"
#include "database/QBDReadServiceClient.h"
#include "settings/QBSettingsStoreRequests.h"
#include "settings/QBSettingsSupport.h"

// Carries election reads and changes to the daemon over one shared connection. An operation gets
// the connection on the internal queue, makes its call from the caller's own thread, then looks
// for an error inside the reply. The connection and the configuration it came from are touched
// only on that serial queue and are dropped together, by the connection's handlers or by a call
// that got no reply. Nothing is retried here: the operation that meets the loss fails, and the
// next one connects again.
RZ_REGISTER_CLASS(_QBClientSettingsStore, QBSettingsStore);

namespace {

using namespace Quaybell;
namespace requests = Quaybell::SettingsStoreRequests;

const Log::Handle& log() { return *_QBExtensionsLog(); }

}  // namespace

kr::Ref<_QBClientSettingsStore> _QBClientSettingsStore::init(ConfigurationSource source) {
  return kr::Ref<_QBClientSettingsStore>::adopt(new _QBClientSettingsStore(std::move(source)));
}

// An empty source falls back to the read service's request. The interface is built once and set on
// every connection this store makes.
_QBClientSettingsStore::_QBClientSettingsStore(ConfigurationSource source)
    : state_(std::make_shared<State>()),
      internalQueue_(dispatch::Queue::serial("com.orvane.quaybell._QBSettingsInProcessStore")),
      source_(source ? std::move(source) : ConfigurationSource(&requests::fetchConfiguration)),
      interface_(requests::makeProtocolInterface()) {}

_QBClientSettingsStore::~_QBClientSettingsStore() {
  // Moving the connection out under the queue means a handler that runs later finds no match in
  // the state. The invalidation waits until the queue is left, because the handlers are delivered
  // there.
  kr::Ref<RZDWQConnection> connection = internalQueue_.sync([&] {
    kr::Ref<RZDWQConnection> live = std::move(state_->connection);
    state_->configuration = nullptr;
    return live;
  });
  if (connection) connection->invalidate();
}

kr::Ref<const QBSettingsStoreConfiguration> _QBClientSettingsStore::configuration() {
  return internalQueue_.sync([&] { return state_->configuration; });
}

// Matters only while there is no connection: a live one is kept and does not read the new
// endpoint, and losing it drops this configuration too.
void _QBClientSettingsStore::setConfiguration(kr::Ref<const QBSettingsStoreConfiguration> configuration) {
  internalQueue_.sync([&] { state_->configuration = std::move(configuration); });
}

// Must run on the internal queue, and does not enter it itself. Other operations wait while it
// fetches a configuration.
kr::Ref<RZDWQConnection> _QBClientSettingsStore::__internalQueue_dwqConnectionWithError(kr::Ref<const RZError>* error) {
  if (!state_->configuration) {
    kr::Ref<const RZError> failure;
    // A failed fetch leaves the configuration null, so the next operation asks the source again.
    state_->configuration = source_(&failure);
    if (!state_->configuration) {
      if (!failure) failure = QB_SETTINGS_ERROR(kQBServerCommunicationError, "no settings store configuration");
      QB_LOG_FAULT(log(), "Failed to get settings store from 'qbd' with error code: %ld", long(failure->code()));
      if (error) *error = std::move(failure);
      return nullptr;
    }
  }
  if (!state_->connection) {
    kr::Ref<RZDWQConnection> connection = RZDWQConnection::initWithListenerEndpoint(state_->configuration->endpoint());
    if (!connection) {
      // A configuration that yields no connection is dropped, otherwise later operations would
      // keep failing on it instead of fetching another.
      state_->configuration = nullptr;
      if (error) *error = QB_SETTINGS_ERROR(kQBServerCommunicationError, "the configuration has no endpoint");
      return nullptr;
    }
    connection->setRemoteObjectInterface(interface_.get());
    connection->setTargetQueue(internalQueue_);
    // Both run on the internal queue. A lost connection is forgotten with
    // its configuration, whose endpoint died with the daemon; the next
    // operation fetches a new one.
    std::weak_ptr<State> weak = state_;
    // Used for comparison and not dereferenced. A strong reference would have the connection's own
    // handlers keep it alive, and without the comparison a late handler of an old connection would
    // clear its successor.
    const RZDWQConnection* made = connection.get();
    auto forget = [weak, made] {
      if (std::shared_ptr<State> state = weak.lock(); state && state->connection.get() == made) {
        state->connection = nullptr;
        state->configuration = nullptr;
      }
    };
    connection->setInterruptionHandler(forget);
    connection->setInvalidationHandler(forget);
    connection->resume();
    // Storing it after the resume leaves no gap: this code occupies the serial queue the handlers
    // need, so neither can run before the state holds the connection.
    state_->connection = std::move(connection);
  }
  return state_->connection;
}

kr::Ref<RZDWQConnection> _QBClientSettingsStore::connectionWithError(kr::Ref<const RZError>* error) {
  return internalQueue_.sync([&] { return __internalQueue_dwqConnectionWithError(error); });
}

// An answer that carries the daemon's error still counts as a reply: it is returned, the
// connection stays, and the caller must check it with replyError. Must be called off the internal
// queue, which it enters when there is no reply.
std::optional<RZDWQArguments> _QBClientSettingsStore::call(RZDWQConnection& connection, const char* selector,
                                                           RZDWQArguments arguments, kr::Ref<const RZError>* error) {
  std::optional<RZDWQArguments> reply;
  kr::Ref<const RZError> failure;
  // The proxy is synchronous, so both blocks can write to this frame's locals by reference.
  kr::Ref<RZDWQRemoteObjectProxy> proxy = connection.synchronousRemoteObjectProxyWithErrorHandler(
      [&](const RZError* sent) { failure = kr::Ref<const RZError>(sent); }, MapDB::kReplyLimit);
  proxy->call(selector, std::move(arguments), [&](RZDWQArguments answer) { reply = std::move(answer); });
  if (reply) return reply;
  // A call that got no reply leaves a connection that is no use: the next
  // operation connects anew, whether or not its handlers have run yet.
  internalQueue_.sync([&] {
    // Another thread may have dropped this connection and made a new one meanwhile; that one must
    // stay.
    if (state_->connection.get() != &connection) return;
    state_->connection = nullptr;
    state_->configuration = nullptr;
  });
  connection.invalidate();
  if (error) *error = failure ? failure : QB_SETTINGS_ERROR(kQBServerCommunicationError);
  return reply;
}

// A result of 0 can be a stored 0 or a failure; the log is what tells them apart.
uint8_t _QBClientSettingsStore::userElectionForExtensionKey(KRStringRef key) {
  kr::Ref<const RZError> error;
  kr::Ref<RZDWQConnection> connection = connectionWithError(&error);
  if (!connection) {
    QB_LOG_ERROR(log(), "Failed to determine user election for extension key %@: failure creating connection: %@", key,
                 error);
    return 0;
  }
  std::optional<RZDWQArguments> reply =
      call(*connection, requests::kUserElection, {settings::argument(key)}, &error);
  if (!reply) {
    QB_LOG_ERROR(log(), "Failed to retrieve user election for key '%@' error: %@", key, error);
    return 0;
  }
  if (const RZError* sent = replyError(*reply)) {
    QB_LOG_ERROR(log(), "Failed to retrieve user election for key '%@' error: %@", key, sent);
    return 0;
  }
  // An empty reply is handled as a missing value and not indexed.
  std::optional<int64_t> election =
      settings::integerValue(reply->empty() ? nullptr : rz::handle<KRTypeRef>((*reply)[0].get()));
  return static_cast<uint8_t>(election.value_or(0));
}

bool _QBClientSettingsStore::setUserElection(uint8_t election, KRStringRef key, kr::Ref<const RZError>* error) {
  kr::Ref<const RZError> failure;
  kr::Ref<RZDWQConnection> connection = connectionWithError(&failure);
  if (!connection) {
    QB_LOG_ERROR(log(), "Failed to set user election for extension key %@: failure creating connection: %@", key,
                 failure);
    if (error) *error = std::move(failure);
    return false;
  }
  kr::Ref<KRNumberRef> number = settings::makeNumber(election);
  std::optional<RZDWQArguments> reply =
      call(*connection, requests::kSetUserElection,
           {settings::argument(number.get()),
            settings::argument(key)},
           &failure);
  // When a reply came, call has left failure null, so after this step failure is set exactly when
  // the daemon refused the change or the call itself failed.
  if (reply)
    if (const RZError* sent = replyError(*reply)) failure = kr::Ref<const RZError>(sent);
  if (!reply || failure) {
    QB_LOG_ERROR(log(), "Failed to set user election for key '%@' error: %@", key, failure);
    if (error) *error = std::move(failure);
    return false;
  }
  return true;
}

bool _QBClientSettingsStore::resetUserElectionsWithError(kr::Ref<const RZError>* error) {
  kr::Ref<const RZError> failure;
  kr::Ref<RZDWQConnection> connection = connectionWithError(&failure);
  if (!connection) {
    QB_LOG_ERROR(log(), "Failed to reset user elections, failure creating connection: %@", failure);
    if (error) *error = std::move(failure);
    return false;
  }
  // The selector takes no arguments, and success is a reply without an error in it.
  std::optional<RZDWQArguments> reply = call(*connection, requests::kResetUserElections, {}, &failure);
  if (reply)
    if (const RZError* sent = replyError(*reply)) failure = kr::Ref<const RZError>(sent);
  if (!reply || failure) {
    QB_LOG_ERROR(log(), "Failed to reset user elections error: %@", failure);
    if (error) *error = std::move(failure);
    return false;
  }
  return true;
}
