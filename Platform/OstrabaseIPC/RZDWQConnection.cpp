// Remote-object connections and proxies over DWQ connections.
#include "OstrabaseIPC/RZDWQConnection.h"

#include "DWQ/DWQ.h"
#include "OstrabaseIPC/RZDWQExportedObject.h"
#include "RZDWQActivation.h"
#include "RZDWQMessage.h"

#include <mutex>

// Carries method calls between processes as dictionaries, in both directions. Outgoing, a proxy
// checks a call against the remote interface, encodes and sends it, and a Completion decodes the
// reply for the reply block or the error handler. Incoming, the event handler installed by
// activate() passes dictionaries to handleCall, which decodes them against the exported interface
// and gives the method's handler a ReplySink to answer through. A delegate, when set, receives the
// decoded call or reply as an invocation to run or discard. Set the interfaces, object and
// handlers before resume(), because calls may arrive as soon as the connection is activated.
RZ_REGISTER_CLASS(RZDWQConnection, RZObject);
RZ_REGISTER_CLASS(RZDWQRemoteObjectProxy, RZObject);

struct RZDWQConnection::State {
  explicit State(kr::Ref<dwq::Value> c) : connection(std::move(c)) {}
  kr::Ref<dwq::Value> connection;
  std::mutex mutex;  // guards every field below; nothing nests inside (handlers run after it is let go)
  kr::Ref<const RZDWQInterface> exported;
  kr::Ref<const RZDWQInterface> remote;
  kr::Ref<const kr::Object> exportedObject;
  std::function<void()> interruption;
  std::function<void()> invalidation;
  std::shared_ptr<RZDWQConnectionDelegate> delegate;
  rzdwq::Activation activation;
  bool invalidated = false;  // no more calls are handled
};

namespace {

using rzdwq::log;

// Consumes the caller's reference: the message must not be used afterwards.
void sendAndRelease(dwq_connection_t connection, dwq_object_t message) {
  dwq_connection_send_message(connection, message);
  dwq_release(message);
}

// Sends the reply of one incoming call (or drops it when the caller does not
// wait for one).
class ReplySink final : public RZDWQReply::Sink {
 public:
  // Takes over the reference to `reply`, which may be null when the caller expects no answer;
  // send() then does nothing. The interface is held as well because `method` points into it, and a
  // reply may be sent after the connection's exported interface has been replaced.
  ReplySink(kr::Ref<dwq::Value> connection, dwq_object_t reply, std::string selector,
            kr::Ref<const RZDWQInterface> interface, const RZDWQInterface::Method* method)
      : connection_(std::move(connection)),
        reply_(reply),
        selector_(std::move(selector)),
        interface_(std::move(interface)),
        method_(method) {}
  // A handler that dropped its reply (possible only where the reply's own
  // check is compiled out) still answers the caller, which would wait
  // otherwise.
  ~ReplySink() override {
    for (dwq_object_t part : parts_) dwq_release(part);
    if (!reply_) return;
    rzdwq::encodeError(reply_, rzdwq::makeError(RZCoderValueNotFoundError, "The service did not reply."));
    sendAndRelease(connection_, reply_);
  }
  void send(RZDWQArguments arguments) override {
    if (!reply_) return;
    // An earlier part that failed decides the outcome, so the caller gets an error instead of a
    // stream with a gap. The count is checked before serveRemoteObjects, which indexes the
    // arguments by position and relies on it.
    kr::Ref<const RZError> error = partError_;
    if (!error && arguments.size() != method_->reply->size())
      error = rzdwq::makeError(RZCoderInvalidValueError, "The reply has the wrong number of arguments.");
    else if (!error)
      error = serveRemoteObjects(arguments);
    if (!error) error = rzdwq::encodeArguments(reply_, arguments);
    if (!error && method_->streamed) {
      // The list is built even when no part was sent, so a streamed reply carries the parts key in
      // either case. parts_ keeps its own references, which the destructor releases.
      dwq_object_t list = dwq_array_create(parts_.data(), parts_.size());
      dwq_dictionary_set_value(reply_, rzdwq::kPartsKey, list);
      dwq_release(list);
    }
    if (error) {
      QB_LOG_ERROR(log(), "cannot send the reply of %{public}s: %@", selector_.c_str(), error.get());
      // The error goes into the same dictionary, which may already hold some encoded arguments.
      // That does no harm to a Completion on the other side, since it looks for an error before it
      // decodes arguments.
      rzdwq::encodeError(reply_, error);
    }
    // Clearing reply_ makes the answer a one-time act: a second send() returns at its first line,
    // and the destructor does not add its own error.
    sendAndRelease(connection_, std::exchange(reply_, nullptr));
  }
  // A part of a streamed reply waits for the end, with which it travels.
  bool sendPart(RZDWQArguments arguments) override {
    // False means just that the method is not streamed. A part that cannot be encoded still
    // returns true; its error is kept in partError_ and reported by send(), and the parts after it
    // are dropped.
    if (!method_->streamed) return false;
    if (!reply_ || partError_) return true;
    dwq_object_t part = dwq_dictionary_create(nullptr, nullptr, 0);
    if (arguments.size() != method_->reply->size())
      partError_ = rzdwq::makeError(RZCoderInvalidValueError, "A part of the reply has the wrong number of arguments.");
    else
      partError_ = rzdwq::encodeArguments(part, arguments);
    if (partError_) {
      dwq_release(part);
      return true;
    }
    parts_.push_back(part);
    return true;
  }

 private:
  // Replaces each exported object in a remote-object position by the
  // endpoint of the listener that now serves it.
  kr::Ref<const RZError> serveRemoteObjects(RZDWQArguments& arguments) const {
    for (size_t i = 0; i < method_->replyInterfaces.size(); ++i) {
      // Positions without an interface hold plain values, and an empty argument stays empty;
      // neither needs a listener.
      if (!method_->replyInterfaces[i] || !arguments[i]) continue;
      const auto* exported = rz::cast<RZDWQExportedObject>(arguments[i].get());
      if (!exported)
        return rzdwq::makeError(RZCoderReadCorruptError, "A remote-object reply argument is not an exported object.");
      kr::Ref<const RZDWQListenerEndpoint> endpoint = exported->serve();
      if (!endpoint) return rzdwq::makeError(RZCoderInvalidValueError, "The remote object cannot be served.");
      arguments[i] = std::move(endpoint);
    }
    return {};
  }

  kr::Ref<dwq::Value> connection_;
  dwq_object_t reply_;
  std::string selector_;
  kr::Ref<const RZDWQInterface> interface_;  // keeps `method_` alive
  const RZDWQInterface::Method* method_;
  std::vector<dwq_object_t> parts_;  // owned
  kr::Ref<const RZError> partError_;  // the first part that could not be encoded
};

}  // namespace

RZDWQConnection::RZDWQConnection(kr::Ref<dwq::Value> connection)
    : state_(std::make_shared<State>(std::move(connection))) {}

RZDWQConnection::~RZDWQConnection() = default;

kr::Ref<RZDWQConnection> RZDWQConnection::initWithMachServiceName(std::string_view name, uint64_t options) {
  // Privileged is the one option passed on; other bits in `options` have no effect here.
  uint64_t flags = (options & RZDWQConnectionPrivileged) ? DWQ_CONNECTION_MACH_SERVICE_PRIVILEGED : 0;
  std::string n(name);
  // The temporary adopts the created reference and lives to the end of the statement, while
  // initWithDWQConnection takes a reference of its own, so the count balances.
  return initWithDWQConnection(kr::Ref<dwq::Value>::adopt(dwq_connection_create_mach_service(n.c_str(), dispatch::Queue(), flags)));
}

kr::Ref<RZDWQConnection> RZDWQConnection::initWithListenerEndpoint(const RZDWQListenerEndpoint* endpoint) {
  if (!endpoint) return {};
  return initWithDWQConnection(kr::Ref<dwq::Value>::adopt(dwq_connection_create_from_endpoint(endpoint->dwqEndpoint())));
}

// The shared entry of the initializers, and the place where null or an object of another type is
// turned into an empty result. The caller keeps its own reference. The connection is not activated
// yet, which leaves room to set it up before resume().
kr::Ref<RZDWQConnection> RZDWQConnection::initWithDWQConnection(dwq_connection_t connection) {
  if (!connection || dwq_get_type(connection) != DWQ_TYPE_CONNECTION) return {};
  return kr::Ref<RZDWQConnection>::adopt(new RZDWQConnection(kr::Ref<dwq::Value>(connection)));
}

void RZDWQConnection::setExportedInterface(const RZDWQInterface* interface) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->exported = kr::Ref<const RZDWQInterface>(interface);
}
void RZDWQConnection::setExportedObject(const kr::Object* object) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->exportedObject = kr::Ref<const kr::Object>(object);
}
void RZDWQConnection::setRemoteObjectInterface(const RZDWQInterface* interface) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->remote = kr::Ref<const RZDWQInterface>(interface);
}
void RZDWQConnection::setInterruptionHandler(std::function<void()> handler) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->interruption = std::move(handler);
}
void RZDWQConnection::setInvalidationHandler(std::function<void()> handler) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->invalidation = std::move(handler);
}
void RZDWQConnection::setDelegate(std::shared_ptr<RZDWQConnectionDelegate> delegate) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->delegate = std::move(delegate);
}
std::shared_ptr<RZDWQConnectionDelegate> RZDWQConnection::delegate() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->delegate;
}
void RZDWQConnection::setTargetQueue(dispatch::Queue queue) { dwq_connection_set_target_queue(state_->connection, queue); }
void RZDWQConnection::setTargetUserIdentifier(uid_t uid) { dwq_connection_set_target_uid(state_->connection, uid); }

// Returns a counted reference rather than a bare pointer, so a caller can go on using the
// interface while another thread replaces it.
kr::Ref<const RZDWQInterface> RZDWQConnection::exportedInterface() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->exported;
}
kr::Ref<const kr::Object> RZDWQConnection::exportedObject() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->exportedObject;
}
kr::Ref<const RZDWQInterface> RZDWQConnection::remoteObjectInterface() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->remote;
}

// ---- Invocations -------------------------------------------------------------

RZDWQConnection* RZDWQInvocation::connection() const noexcept { return connection_.get(); }

const std::string& RZDWQInvocation::empty() noexcept {
  static const std::string none;
  return none;
}

// Runs the call at most once; the flag is set before the handler starts, so a nested invoke() or
// discard() does nothing. An incoming call has handler_ set, a reply being delivered has
// replyBlock_. The block is moved to a local so that what it captured is freed when this returns.
void RZDWQInvocation::invoke() {
  if (invoked_ || !connection_) return;
  invoked_ = true;
  if (handler_) {
    (*handler_)(*connection_, std::move(arguments_), std::move(reply_));
  } else if (replyBlock_) {
    std::function<void(RZDWQArguments)> block = std::move(replyBlock_);
    block(std::move(arguments_));
  }
}

void RZDWQInvocation::discard() {
  if (invoked_) return;
  invoked_ = true;
  // The caller still needs an answer of the right length: for a method with two reply arguments
  // this sends two empty ones, where none would fail the count check in ReplySink::send.
  if (reply_) reply_(RZDWQArguments(replyCount_));
  replyBlock_ = nullptr;
}

namespace rzdwq {

// Runs a decoded call, or hands it to the connection's delegate.
struct Incoming {
  static void call(RZDWQConnection& self, kr::Ref<const RZDWQInterface> interface, const RZDWQInterface::Method* method,
                   RZDWQArguments arguments, RZDWQReply reply) {
    // The delegate is read once and held for the whole call, so replacing it on another thread
    // cannot free it midway.
    std::shared_ptr<RZDWQConnectionDelegate> delegate = self.delegate();
    if (!delegate) {
      method->handler(self, std::move(arguments), std::move(reply));
      return;
    }
    RZDWQInvocation invocation;
    invocation.connection_ = kr::Ref<RZDWQConnection>(&self);
    // selector_ and handler_ below point into the method, which the interface owns. Storing the
    // interface in the invocation lets a delegate keep it and invoke it later.
    invocation.interface_ = std::move(interface);
    invocation.selector_ = &method->selector;
    invocation.handler_ = &method->handler;
    invocation.replyCount_ = method->reply ? method->reply->size() : 0;
    invocation.arguments_ = std::move(arguments);
    invocation.reply_ = std::move(reply);
    delegate->handleInvocation(self, std::move(invocation), false);
  }
};

}  // namespace rzdwq

// Serves one incoming call: decodes it against the exported interface and
// hands it to the selector's handler (or the connection's delegate); a call
// that does not match is answered with an error and goes no further.
static void handleCall(RZDWQConnection& self, dwq_object_t message) {
  dwq_connection_t connection = self.dwqConnection();
  // Null when the sender does not wait for an answer; the code below has to allow for that. Until
  // a ReplySink or sendAndRelease takes it over, this function owns it.
  dwq_object_t reply = dwq_dictionary_create_reply(message);
  const char* selector = dwq_dictionary_get_string(message, rzdwq::kSelectorKey);
  kr::Ref<const RZDWQInterface> exported = self.exportedInterface();
  const RZDWQInterface::Method* method = selector && exported ? exported->method(selector) : nullptr;
  auto refuse = [&](const RZError* error) {
    QB_LOG_ERROR(log(), "refused a call of %{public}s from pid %d (euid %u): %@", selector ? selector : "(no selector)",
                 int(self.processIdentifier()), unsigned(self.effectiveUserIdentifier()), error);
    if (!reply) return;
    rzdwq::encodeError(reply, error);
    sendAndRelease(connection, reply);
  };
  // A method that is declared but has no handler is refused in the same way as an unknown
  // selector.
  if (!method || !method->handler) {
    refuse(rzdwq::makeError(RZCoderReadCorruptError, "The selector is not in the interface."));
    return;
  }
  RZDWQArguments arguments;
  if (kr::Ref<const RZError> error = rzdwq::decodeArguments(message, method->arguments, arguments)) {
    refuse(error);
    return;
  }
  RZDWQReply replyBlock;
  if (method->reply) {
    // From here the sink owns the reply, so refuse() must not be called any more. It gets its own
    // reference to the interface, because `exported` is moved away below.
    replyBlock = RZDWQReply(std::make_unique<ReplySink>(kr::Ref<dwq::Value>(connection), reply, selector, exported,
                                                        method));
  } else if (reply) {
    sendAndRelease(connection, reply);  // a one-way selector called with a reply: answer at once
  }
  rzdwq::Incoming::call(self, std::move(exported), method, std::move(arguments), std::move(replyBlock));
}

// Later calls do nothing. The event handler holds this object, so once activated it stays alive
// without outside references until the connection is invalidated; dropping the last Ref is not
// enough to close it.
void RZDWQConnection::activate() {
  if (!state_->activation.begin()) return;
  kr::Ref<RZDWQConnection> self(this);  // released by DWQ after the last event
  dwq_connection_set_event_handler(state_->connection, [self](dwq_object_t event) {
    State& s = *self->state_;
    if (dwq_get_type(event) == DWQ_TYPE_DICTIONARY) {
      bool invalidated;
      {
        std::lock_guard<std::mutex> lock(s.mutex);
        // Read under the lock, but the call is handled outside it. A call that passed this test
        // before invalidate() set the flag still runs to its end.
        invalidated = s.invalidated;
      }
      if (!invalidated) handleCall(*self, event);
      return;
    }
    if (event == DWQ_ERROR_CONNECTION_INTERRUPTED) {
      std::function<void()> handler;
      {
        std::lock_guard<std::mutex> lock(s.mutex);
        // Copied, not moved, because a connection can be interrupted more than once and the
        // handler must remain for the next time.
        handler = s.interruption;
      }
      if (handler) handler();
    } else if (event == DWQ_ERROR_CONNECTION_INVALID) {
      std::function<void()> handler;
      {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.invalidated = true;
        // Moved out so that it runs once. Clearing the handlers and the exported object also
        // breaks reference cycles, for instance a handler that captured this connection.
        handler = std::move(s.invalidation);
        s.invalidation = nullptr;
        s.interruption = nullptr;
        s.exportedObject.reset();
      }
      if (handler) handler();
      // The delegate is let go after the invalidation handler has run, so that handler can still
      // reach it. The local is declared outside the locked block, which means a delegate destroyed
      // here may call back into the connection without a deadlock.
      std::shared_ptr<RZDWQConnectionDelegate> delegate;
      {
        std::lock_guard<std::mutex> lock(s.mutex);
        delegate = std::move(s.delegate);
      }
    }
  });
  dwq_connection_activate(state_->connection);
}

// The first call activates, so a new connection needs one resume() without a suspend() before it.
// After that, calls have to pair with suspend().
void RZDWQConnection::resume() {
  state_->activation.resume(state_->connection, [this] { activate(); });
}

void RZDWQConnection::suspend() { dwq_connection_suspend(state_->connection); }

void RZDWQConnection::invalidate() {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // Set before activating, so that calls arriving between activation and the cancel below are
    // dropped instead of handled.
    state_->invalidated = true;
  }
  // Activated first, so that the invalidation handler runs as the last event.
  activate();
  dwq_connection_cancel(state_->connection);
}

std::string RZDWQConnection::serviceName() const {
  const char* name = dwq_connection_get_name(state_->connection);
  return name ? name : "";
}
pid_t RZDWQConnection::processIdentifier() const { return dwq_connection_get_pid(state_->connection); }
uid_t RZDWQConnection::effectiveUserIdentifier() const { return dwq_connection_get_euid(state_->connection); }
gid_t RZDWQConnection::effectiveGroupIdentifier() const { return dwq_connection_get_egid(state_->connection); }
audit_token_t RZDWQConnection::auditToken() const {
  audit_token_t token{};
  dwq_connection_get_audit_token(state_->connection, &token);
  return token;
}
dwq_connection_t RZDWQConnection::dwqConnection() const noexcept { return state_->connection.get(); }

dwq_entitlement_grant_t RZDWQConnection::entitlementGrant(std::string_view entitlement,
                                                          kr::Ref<KRTypeRef>* value) const {
  // The C call needs a terminated string, which a string_view does not promise.
  std::string name(entitlement);
  KRTypeRef found = nullptr;
  dwq_entitlement_grant_t grant = dwq_connection_check_entitlement(state_->connection.get(), name.c_str(), &found);
  // Adopted even when the caller passed no `value`, since the reference would leak otherwise. A
  // caller that did pass one has it overwritten, with null if nothing was found.
  kr::Ref<KRTypeRef> owned = kr::adopt(found);
  if (value) *value = std::move(owned);
  return grant;
}

// Judges the scope against the peer's effective user, taken from the connection rather than from
// anything the peer sent in a message.
bool RZDWQConnection::grantAllows(dwq_entitlement_grant_t grant, dwq_request_scope_t scope) const {
  return dwq_entitlement_grant_allows(grant, scope, effectiveUserIdentifier());
}

bool RZDWQConnection::peerMayChangeSharedState() const {
  return dwq_connection_peer_may_change_shared_state(state_->connection.get());
}

// The proxy holds a strong reference to the connection, but does not own it: dropping the proxy
// leaves the connection open for others.
kr::Ref<RZDWQRemoteObjectProxy> RZDWQConnection::remoteObjectProxyWithErrorHandler(RZDWQErrorHandler handler) {
  return kr::Ref<RZDWQRemoteObjectProxy>::adopt(
      new RZDWQRemoteObjectProxy(kr::Ref<RZDWQConnection>(this), std::move(handler), false));
}

kr::Ref<RZDWQRemoteObjectProxy> RZDWQConnection::synchronousRemoteObjectProxyWithErrorHandler(
    RZDWQErrorHandler handler) {
  return kr::Ref<RZDWQRemoteObjectProxy>::adopt(
      new RZDWQRemoteObjectProxy(kr::Ref<RZDWQConnection>(this), std::move(handler), true));
}

// A limit of zero or less is treated as no limit, and call() then waits until a reply or a
// connection error arrives.
kr::Ref<RZDWQRemoteObjectProxy> RZDWQConnection::synchronousRemoteObjectProxyWithErrorHandler(
    RZDWQErrorHandler handler, std::chrono::nanoseconds limit) {
  return kr::Ref<RZDWQRemoteObjectProxy>::adopt(
      new RZDWQRemoteObjectProxy(kr::Ref<RZDWQConnection>(this), std::move(handler), true, limit));
}

// ---- Proxies ------------------------------------------------------------------

namespace rzdwq {

// Delivers a reply (or the error that took its place) to exactly one of the
// reply block and the error handler.
struct Completion {
  kr::Ref<const RZDWQInterface> interface;  // keeps `method` alive
  const RZDWQInterface::Method* method;
  std::string selector;
  RZDWQErrorHandler errorHandler;
  RZDWQReplyBlock replyBlock;
  // Set for an asynchronous proxy: its connection, whose delegate (if any)
  // gets the reply.
  kr::Ref<RZDWQConnection> connection;

  // May be called without an error handler, in which case the error is dropped.
  void fail(const RZError* error) const {
    if (errorHandler) errorHandler(error);
  }
  void operator()(dwq_object_t reply) const {
    // The order of the checks matters: a connection error is not a dictionary, and an error sent
    // by the service has to be found before the missing arguments are taken for a malformed reply.
    if (dwq_get_type(reply) == DWQ_TYPE_ERROR) return fail(rzdwq::connectionError(reply));
    if (kr::Ref<const RZError> error = rzdwq::decodeError(reply)) return fail(error);
    // A streamed reply's parts are all decoded before the block hears any.
    std::vector<RZDWQArguments> parts;
    if (method->streamed) {
      if (kr::Ref<const RZError> error = rzdwq::decodeParts(reply, *method->reply, parts)) {
        QB_LOG_ERROR(log(), "refused the reply of %{public}s: %@", selector.c_str(), error.get());
        return fail(error);
      }
    }
    RZDWQArguments arguments;
    if (kr::Ref<const RZError> error = rzdwq::decodeArguments(reply, *method->reply, arguments)) {
      QB_LOG_ERROR(log(), "refused the reply of %{public}s: %@", selector.c_str(), error.get());
      return fail(error);
    }
    // Remote objects arrive as endpoints: each becomes a proxy with its own
    // connection, which ends with the proxy.
    for (size_t i = 0; i < method->replyInterfaces.size(); ++i) {
      if (!method->replyInterfaces[i] || !arguments[i]) continue;
      auto connection = RZDWQConnection::initWithListenerEndpoint(rz::cast<RZDWQListenerEndpoint>(arguments[i].get()));
      // Also reached when the argument is not an endpoint. Proxies already made for earlier
      // positions are dropped with `arguments`, and their destructors close their connections.
      if (!connection) return fail(rzdwq::makeError(RZCoderReadCorruptError, "A remote object cannot be reached."));
      connection->setRemoteObjectInterface(method->replyInterfaces[i]);
      connection->resume();
      arguments[i] = RZDWQRemoteObjectProxy::owning(std::move(connection), errorHandler);
    }
    // Checked this late so that a caller without a reply block still hears of errors.
    if (!replyBlock) return;
    std::function<void(RZDWQArguments)> block = replyBlock;
    if (!parts.empty()) {
      // Turns the stream into a single block: with three parts, replyBlock runs four times, the
      // last time with the closing arguments. The parts are moved out as they are delivered, so
      // the block works for one run, which is what invoke() allows.
      block = [parts = std::move(parts), replyBlock = replyBlock](RZDWQArguments end) mutable {
        for (RZDWQArguments& part : parts) replyBlock(std::move(part));
        replyBlock(std::move(end));
      };
    }
    // A synchronous proxy leaves `connection` empty, so its reply skips the delegate and the block
    // has finished by the time call() returns.
    std::shared_ptr<RZDWQConnectionDelegate> delegate = connection ? connection->delegate() : nullptr;
    if (!delegate) {
      block(std::move(arguments));
      return;
    }
    RZDWQInvocation invocation;
    invocation.connection_ = connection;
    invocation.interface_ = interface;
    invocation.selector_ = &method->selector;
    // For a streamed reply the delegate sees the closing arguments here; the parts are inside the
    // block and are delivered, or dropped, together with them.
    invocation.arguments_ = std::move(arguments);
    invocation.replyBlock_ = std::move(block);
    delegate->handleInvocation(*connection, std::move(invocation), true);
  }
};

}  // namespace rzdwq

// For a connection made for this proxy alone, as Completion does for remote objects in a reply.
kr::Ref<RZDWQRemoteObjectProxy> RZDWQRemoteObjectProxy::owning(kr::Ref<RZDWQConnection> connection,
                                                                RZDWQErrorHandler handler) {
  auto proxy = kr::Ref<RZDWQRemoteObjectProxy>::adopt(new RZDWQRemoteObjectProxy(std::move(connection), std::move(handler), false));
  proxy->ownsConnection_ = true;
  return proxy;
}

RZDWQRemoteObjectProxy::~RZDWQRemoteObjectProxy() {
  // Releasing the reference would not end an activated connection, because its event handler keeps
  // it alive; it has to be invalidated.
  if (ownsConnection_) connection_->invalidate();
}

// Problems found before sending go to the log and the error handler on the calling thread, and
// nothing is sent. A one-way method returns right after the send, with no report of delivery, and
// a reply block passed for it is not used.
void RZDWQRemoteObjectProxy::call(std::string_view selector, RZDWQArguments arguments, RZDWQReplyBlock reply) const {
  kr::Ref<const RZDWQInterface> interface = connection_->remoteObjectInterface();
  const RZDWQInterface::Method* method = interface ? interface->method(selector) : nullptr;
  std::string name(selector);
  auto fail = [&](const RZError* error) {
    QB_LOG_ERROR(log(), "cannot call %{public}s: %@", name.c_str(), error);
    if (errorHandler_) errorHandler_(error);
  };
  if (!method) return fail(rzdwq::makeError(RZCoderInvalidValueError, "The selector is not in the remote interface."));
  if (arguments.size() != method->arguments.size())
    return fail(rzdwq::makeError(RZCoderInvalidValueError, "The call has the wrong number of arguments."));
  dwq_object_t message = dwq_dictionary_create(nullptr, nullptr, 0);
  dwq_dictionary_set_string(message, rzdwq::kSelectorKey, name.c_str());
  if (kr::Ref<const RZError> error = rzdwq::encodeArguments(message, arguments)) {
    dwq_release(message);
    return fail(error);
  }
  dwq_connection_t connection = connection_->dwqConnection();
  if (!method->reply) return sendAndRelease(connection, message);
  // `name` is moved away here, so the local fail(), which logs it, must not be used below this
  // line.
  rzdwq::Completion completion{interface, method, std::move(name), errorHandler_, std::move(reply)};
  if (synchronous_) {
    dwq_object_t answer = limit_.count() > 0 ? dwq_connection_send_message_with_reply_sync_within(
                                                   connection, message, uint64_t(limit_.count()))
                                             : dwq_connection_send_message_with_reply_sync(connection, message);
    dwq_release(message);
    // Null can come from the limited wait running out. The connection is left as it is, so later
    // calls can still use it.
    if (!answer) {
      completion.fail(rzdwq::makeError(RZDWQConnectionInvalid, "No reply came within the time limit."));
      return;
    }
    completion(answer);
    dwq_release(answer);
    return;
  }
  // Set just for the asynchronous path. It gives the Completion access to the delegate and keeps
  // the connection object alive until the reply has been handled, even if the proxy is gone by
  // then.
  completion.connection = connection_;
  dwq_connection_send_message_with_reply(connection, message, dispatch::Queue(), std::move(completion));
  dwq_release(message);
}
