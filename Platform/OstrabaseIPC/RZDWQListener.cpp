// Listeners of remote-object connections: each new DWQ peer becomes an
// RZDWQConnection offered to the delegate.
#include "OstrabaseIPC/RZDWQListener.h"

#include "DWQ/DWQ.h"
#include "RZDWQActivation.h"
#include "RZDWQMessage.h"

#include <cstdlib>
#include <mutex>

// Accepts peers on a named or anonymous DWQ connection and offers each to a delegate, invalidating
// those it turns down. The connection, the delegate and the activation state sit in a State that
// the event handler reaches through its own reference to the listener. Set the delegate before
// activating, because a peer that arrives without one is refused. Invalidation ends in an event
// that drops the delegate.
RZ_REGISTER_CLASS(RZDWQListener, RZObject);

struct RZDWQListener::State {
  explicit State(kr::Ref<dwq::Value> c) : connection(std::move(c)) {}
  kr::Ref<dwq::Value> connection;
  std::mutex mutex;  // guards delegate; nothing nests inside (the delegate is asked after it is let go)
  std::shared_ptr<RZDWQListenerDelegate> delegate;
  rzdwq::Activation activation;
};

RZDWQListener::RZDWQListener(kr::Ref<dwq::Value> connection) : state_(std::make_shared<State>(std::move(connection))) {}
RZDWQListener::~RZDWQListener() = default;

kr::Ref<RZDWQListener> RZDWQListener::initWithMachServiceName(std::string_view name, uint64_t options) {
  uint64_t flags = DWQ_CONNECTION_MACH_SERVICE_LISTENER;
  // Only the privileged bit is looked at; other option bits have no effect.
  if (options & RZDWQConnectionPrivileged) flags |= DWQ_CONNECTION_MACH_SERVICE_PRIVILEGED;
  // A string_view need not end in a NUL, so a copy supplies one for the C call.
  std::string n(name);
  auto c = kr::Ref<dwq::Value>::adopt(dwq_connection_create_mach_service(n.c_str(), dispatch::Queue(), flags));
  if (!c) return {};
  return kr::Ref<RZDWQListener>::adopt(new RZDWQListener(std::move(c)));
}

kr::Ref<RZDWQListener> RZDWQListener::anonymousListener() {
  auto c = kr::Ref<dwq::Value>::adopt(dwq_connection_create(nullptr, dispatch::Queue()));
  if (!c) return {};
  return kr::Ref<RZDWQListener>::adopt(new RZDWQListener(std::move(c)));
}

void RZDWQListener::setDelegate(std::shared_ptr<RZDWQListenerDelegate> delegate) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->delegate = std::move(delegate);
}

void RZDWQListener::setTargetQueue(dispatch::Queue queue) { dwq_connection_set_target_queue(state_->connection, queue); }

kr::Ref<const RZDWQListenerEndpoint> RZDWQListener::endpoint() const {
  dwq_endpoint_t endpoint = dwq_endpoint_create(state_->connection);
  auto result = RZDWQListenerEndpoint::endpointWithDWQEndpoint(endpoint);
  dwq_release(endpoint);
  return result;
}

void RZDWQListener::activate() {
  // When begin() answers false, the handler is not installed again and the connection is not
  // activated a second time.
  if (!state_->activation.begin()) return;
  kr::Ref<RZDWQListener> self(this);  // released by DWQ after the last event
  dwq_connection_set_event_handler(state_->connection, [self](dwq_object_t event) {
    State& s = *self->state_;
    if (dwq_get_type(event) == DWQ_TYPE_CONNECTION) {
      // This copy keeps the delegate alive through the callback even if setDelegate() replaces it
      // meanwhile, and lets the callback call setDelegate() without deadlocking on the mutex.
      std::shared_ptr<RZDWQListenerDelegate> delegate;
      {
        std::lock_guard<std::mutex> lock(s.mutex);
        delegate = s.delegate;
      }
      kr::Ref<RZDWQConnection> connection = RZDWQConnection::initWithDWQConnection(event);
      if (!delegate || !delegate->shouldAcceptNewConnection(*self, *connection)) {
        QB_LOG_DEFAULT(rzdwq::log(), "refused a connection from pid %d", int(connection->processIdentifier()));
        connection->invalidate();
      }
    } else if (event == DWQ_ERROR_CONNECTION_INVALID) {
      std::lock_guard<std::mutex> lock(s.mutex);
      s.delegate.reset();
    }
  });
  dwq_connection_activate(state_->connection);
}

void RZDWQListener::resume() {
  state_->activation.resume(state_->connection, [this] { activate(); });
}

void RZDWQListener::suspend() { dwq_connection_suspend(state_->connection); }

std::string RZDWQListener::invalidationReason() const {
  char* reason = dwq_connection_copy_invalidation_reason(state_->connection);
  if (!reason) return {};
  std::string text(reason);
  // The reason is a heap copy owned by this function, so it is freed once text holds its
  // characters.
  std::free(reason);
  return text;
}

void RZDWQListener::invalidate() {
  // Activating first installs the event handler on a listener that was never started, so the
  // invalid event has a handler to release the delegate.
  activate();
  dwq_connection_cancel(state_->connection);
}
