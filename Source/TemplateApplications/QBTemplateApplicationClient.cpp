// QBTemplateApplicationClient.cpp — the client functions of the actions
// service and the process's two connections to it.
#include "Quaybell/TemplateApplications/QBTemplateApplicationClient.h"

#include "DWQ/DWQ.h"
#include "Dispatch/Locks.h"
#include "Quaybell/TemplateApplications/QBTemplateApplicationActions.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBServiceArguments.h"
#include "Quaybell/session/QBAgentConnection.h"
#include "base/QBServiceReplies.h"
#include "TemplateApplications/QBTemplateApplicationSupport.h"

#include <mutex>

using namespace Quaybell::TemplateApps;

namespace {

const Log::Handle* log() { return _QBTemplateAppLog(); }

// A slot is null until its connection is first asked for, and null again once that connection has
// been invalidated. templateApplicationDWQManagerConnection fills the slots, and the invalidation
// handlers empty them.
struct Connections {
  dispatch::UnfairLock lock;  // guards both connections; held while one is made (the agent is asked over IPC under it)
  kr::Ref<RZDWQConnection> shared;  // to the UI agent's listener
  kr::Ref<RZDWQConnection> local;   // to this process's listener
};
Connections& connections() {
  // Made on first use and not deleted, so a handler that runs while the process is exiting still
  // finds the lock.
  static Connections* const made = new Connections();  // lives as long as the process
  return *made;
}

// Handlers that invalidate the connection held in `slot` on interruption and
// forget it once invalid (only while the slot still holds this connection).
void installClientHandlers(RZDWQConnection* connection, kr::Ref<RZDWQConnection> Connections::*slot,
                           const char* interruption, const char* invalidation) {
  // The handlers capture a bare pointer and use it just for comparison. A counted reference here
  // would let the connection, which holds its handlers, keep itself alive.
  const RZDWQConnection* identity = connection;
  connection->setInterruptionHandler([slot, identity, interruption] {
    QB_LOG_DEBUG(log(), "%{public}s", interruption);
    kr::Ref<RZDWQConnection> held;
    {
      dispatch::UnfairLock::Guard guard(connections().lock);
      if (connections().*slot == identity) held = connections().*slot;
    }
    // This runs after the guard is gone because the invalidation handler takes the same lock. The
    // reference copied under the lock keeps the connection alive for the call.
    if (held) held->invalidate();
  });
  connection->setInvalidationHandler([slot, identity, invalidation] {
    QB_LOG_DEBUG(log(), "%{public}s", invalidation);
    // Declared outside the guarded block, so the reference moved out of the slot is released after
    // the lock is. If the slot already holds a newer connection, the identities differ and nothing
    // is dropped.
    kr::Ref<RZDWQConnection> dropped;
    {
      dispatch::UnfairLock::Guard guard(connections().lock);
      if (connections().*slot == identity) dropped = std::move(connections().*slot);
    }
  });
}

// Returns the connection without storing it; the caller assigns the slot while still holding the
// lock. A handler that fires on another thread right after activate() waits for that lock, and so
// finds the slot already filled.
kr::Ref<RZDWQConnection> connectTo(const RZDWQListenerEndpoint* endpoint, kr::Ref<RZDWQConnection> Connections::*slot,
                                   const char* interruption, const char* invalidation) {
  kr::Ref<RZDWQConnection> connection = RZDWQConnection::initWithListenerEndpoint(endpoint);
  if (!connection) return nullptr;
  connection->setRemoteObjectInterface(_QBGetQBTemplateApplicationCreationInterface());
  // The interface and the handlers are set before activate(), so that no event of the running
  // connection arrives without them.
  installClientHandlers(connection.get(), slot, interruption, invalidation);
  connection->activate();
  return connection;
}

// The UI agent's listener, asked for with {"cmd": 3}; called under the lock.
kr::Ref<RZDWQConnection> connectToAgent() {
  if (!_QBAgentGetConnection()) return nullptr;
  dwq_object_t request = dwq_dictionary_create(nullptr, nullptr, 0);
  dwq_dictionary_set_int64(request, "cmd", kQBAgentCommandRemoteOpen);
  dwq_object_t reply = _QBAgentSendMessageWithReplySync(request);
  // The request was created here and is released once the synchronous send has returned. The reply
  // is released at the end, on each path that received one.
  dwq_release(request);
  if (!reply) return nullptr;
  kr::Ref<RZDWQConnection> connection;
  // A reply of another type is logged. A dictionary without a true "success", or whose endpoint
  // cannot be turned into an object, gives null without a log line.
  if (dwq_get_type(reply) != DWQ_TYPE_DICTIONARY) {
    QB_LOG_ERROR(log(), "Error trying to retrieve VXUI endpoint, %{public}s", dwqDescription(reply).c_str());
  } else if (dwq_dictionary_get_bool(reply, "success")) {
    // The raw endpoint is not released here; the reply it came from is kept until the connection
    // has been made.
    dwq_object_t raw = dwq_dictionary_get_value(reply, "connectionendpoint");
    if (kr::Ref<const RZDWQListenerEndpoint> endpoint = RZDWQListenerEndpoint::endpointWithDWQEndpoint(raw))
      connection = connectTo(endpoint.get(), &Connections::shared, "Interruption on connection to VXUI, so invalidating connection.",
                             "Invalidation on connection to VXUI, so setting templateApplicationDWQManagerConnection "
                             "sResult to nullptr.");
  }
  dwq_release(reply);
  return connection;
}

// Sends one operation and waits for its reply: true when it brought a UUID;
// else *error is the service's or the IPC layer's error, or -10421.
QB_NODISCARD bool send(KRDictionaryRef options, const char* what, const char* selector, RZDWQArguments arguments,
          kr::Ref<const RZError>* error) {
  // The lock is held while the connection is looked up or made, but not during the call below.
  // This local reference keeps the connection in being even if a handler empties the slot
  // meanwhile.
  kr::Ref<RZDWQConnection> connection = templateApplicationDWQManagerConnection(options);
  if (!connection) {
    *error = QB_TEMPLATE_ERROR(RZOSStatusErrorDomain, kQBTemplateServiceUnavailableErr, nullptr, nullptr, nullptr, nullptr);
    return false;
  }
  bool succeeded = false;
  // Both callbacks write to locals of this function, so they must have finished when call()
  // returns; the code relies on the synchronous proxy for that.
  kr::Ref<const RZError> failure;
  kr::Ref<RZDWQRemoteObjectProxy> proxy =
      connection->synchronousRemoteObjectProxyWithErrorHandler([&failure, what](const RZError* e) {
        QB_LOG_INFO(log(), "templateApplicationDWQManagerConnection(), %{public}s(), error=%{public}@", what, e);
        failure = kr::Ref<const RZError>(e);
      });
  proxy->call(selector, std::move(arguments), [&](RZDWQArguments reply) {
    // Success means that the first reply argument is a UUID; the UUID itself is not handed on. An
    // error in the reply replaces one from the error handler, but if a UUID came with it the error
    // is ignored.
    succeeded = Quaybell::argumentAt<KRUUIDRef>(reply, 0) != nullptr;
    if (const RZError* sent = Quaybell::replyError(reply)) failure = kr::Ref<const RZError>(sent);
  });
  if (succeeded) return true;
  *error = failure ? failure : QB_TEMPLATE_ERROR(RZOSStatusErrorDomain, kQBTemplateDirectoryErr, nullptr, nullptr, nullptr, nullptr);
  return false;
}

// Wraps a plain handle for the argument list. The callers test for null first and put nullptr in
// the list themselves.
kr::Ref<const kr::Object> value(KRTypeRef handle) { return kr::Ref<const kr::Object>(rz::object(handle)); }

}  // namespace

kr::Ref<RZDWQConnection> templateApplicationDWQManagerConnection(KRDictionaryRef options) {
  Connections& c = connections();
  // Held across making the connection, so two threads that ask at the same time share one
  // connection instead of each making their own.
  dispatch::UnfairLock::Guard guard(c.lock);
  // "local" set to true picks this process's own listener; null options go to the agent.
  if (options && KREqual(KRDictionaryGetValue(options, KRSTR("local")), kKRBooleanTrue)) {
    if (!c.local) {
      kr::Ref<const RZDWQListenerEndpoint> endpoint =
          _QBTemplateApplicationActionsManagerListener::sharedListener()->endpoint();
      c.local = connectTo(endpoint.get(), &Connections::local, "Interruption on local connection, so invalidating connection.",
                          "Invalidation on local connection, so setting  to NULL.");
    }
    return c.local;
  }
  // A failed attempt leaves the slot null and is not remembered, so the next call asks the agent
  // again.
  if (!c.shared) c.shared = connectToAgent();
  return c.shared;
}

kr::Ref<RZDWQConnection> _QBTemplateApplicationActionsManager::connectionToVXUI(KRDictionaryRef options) {
  return templateApplicationDWQManagerConnection(options);
}

Boolean _QBTemplateApplicationCreate(KRURLRef url, KRStringRef displayName, KRStringRef bundleIDPrefix,
                                     KRStringRef proxyHostBundleIdentifier, KRArrayRef arguments,
                                     KRDictionaryRef infoPListKeys, KRDictionaryRef options, KRErrorRef* error) {
  QB_LOG_INFO(log(), "_QBTemplateApplicationCreate(%{private}@,%{private}@,%{public}@,%{public}@, args=%{private}@ keys=%{public}@ option=%{public}@",
              url, displayName, bundleIDPrefix, proxyHostBundleIdentifier, arguments, infoPListKeys, options);
  kr::Ref<const RZError> failure;
  kr::Ref<KRURLRef> normalized = fileURL(url);
  // The service reads arguments by position: an absent one is sent as null to keep the others in
  // place. Note that infoPListKeys goes before arguments here, the reverse of this function's
  // parameter order.
  if (send(options, "create", kQBTemplateCreateSelector,
           {normalized ? value(normalized.get()) : nullptr, displayName ? value(displayName) : nullptr,
            bundleIDPrefix ? value(bundleIDPrefix) : nullptr,
            proxyHostBundleIdentifier ? value(proxyHostBundleIdentifier) : nullptr,
            infoPListKeys ? value(infoPListKeys) : nullptr, arguments ? value(arguments) : nullptr,
            options ? value(options) : nullptr},
           &failure))
    return true;
  QB_LOG_INFO(log(), "_QBTemplateApplicationCreate() failed with error=%{public}@", failure.get());
  // leak() gives the reference to the caller, who has to release the error. With a null error
  // pointer the failure is released on return.
  if (error) *error = failure.leak();
  return false;
}

Boolean _QBTemplateApplicationFinalize(KRURLRef url, KRDictionaryRef options, KRErrorRef* error) {
  QB_LOG_INFO(log(), "_QBTemplateApplicationFinalize(%{private}@, %{public}@", url, options);
  kr::Ref<const RZError> failure;
  // Refused before any connection is made, so a null URL costs no IPC.
  if (!url) {
    failure = QB_TEMPLATE_STATUS(kQBParamErr, "templateApplicationURLRef must be non-null");
  } else {
    kr::Ref<KRURLRef> normalized = fileURL(url);
    if (send(options, "finalize", kQBTemplateFinalizeSelector,
             {normalized ? value(normalized.get()) : nullptr, options ? value(options) : nullptr}, &failure))
      return true;
  }
  QB_LOG_INFO(log(), "_QBTemplateApplicationFinalize() failed with error=%{public}@", failure.get());
  if (error) *error = failure.leak();
  return false;
}

Boolean _QBTemplateApplicationUpdate(KRURLRef url, KRStringRef displayName, KRArrayRef arguments,
                                     KRDictionaryRef additionalInfoPListItems, KRDictionaryRef options,
                                     KRErrorRef* error) {
  kr::Ref<const RZError> failure;
  kr::Ref<KRURLRef> normalized = fileURL(url);
  // Five positions, in the order of the parameters. As in create, absent values are sent as null,
  // which leaves it to the service to tell "not given" from a new value.
  if (send(options, "update", kQBTemplateUpdateSelector,
           {normalized ? value(normalized.get()) : nullptr, displayName ? value(displayName) : nullptr,
            arguments ? value(arguments) : nullptr,
            additionalInfoPListItems ? value(additionalInfoPListItems) : nullptr, options ? value(options) : nullptr},
           &failure))
    return true;
  QB_LOG_INFO(log(), "_QBTemplateApplicationUpdate() failed with error=%{public}@", failure.get());
  if (error) *error = failure.leak();
  return false;
}
