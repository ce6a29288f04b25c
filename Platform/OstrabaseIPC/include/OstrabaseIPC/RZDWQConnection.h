// RZDWQConnection.h — remote-object connections over DWQ, and the proxies
// through which one side calls the selectors of the other side's interface.
//
// A connection is made to a named service (initWithMachServiceName) or to an
// anonymous listener (initWithListenerEndpoint), or is handed to a
// listener's delegate for each new client (RZDWQListener.h). It is created
// inactive: set its interfaces, exported object and handlers, then resume()
// or activate() it. Like its DWQ connection, an activated connection stays
// alive until it is invalidated or becomes invalid, whatever references
// remain; its handlers are released after the invalidation handler has run.
//
// Calls. A proxy call sends the selector and the arguments, archived
// securely, in one DWQ message. The receiver decodes each argument with the
// allowed classes of its exportedInterface for that selector and argument
// (RZDWQInterface.h): a call that does not match the interface is logged and
// answered with an error (RZMochrelErrorDomain, RZCoderReadCorruptError) to
// the caller's error handler, never reaches a handler, and the connection
// stays up. The reply comes back the same way and is decoded with the reply
// classes of the caller's remoteObjectInterface.
//
// Reply once. For a call with a reply, exactly one of the reply block and the
// proxy's error handler runs, once: the error handler when the call failed or
// the connection was lost before the reply (RZMochrelErrorDomain,
// RZDWQConnectionInterrupted 4097 when a named service went away — the next
// call connects again —, RZDWQConnectionInvalid 4099 when the service cannot
// be reached or the connection is invalid). Asynchronous proxies run them on
// the connection's target queue; synchronous proxies run them on the calling
// thread before the call returns. A call refused before anything is sent
// (see RZDWQRemoteObjectProxy::call) runs the error handler on the calling
// thread at once. A synchronous call must not wait on the queue of
// the connection it calls through.
//
// Remote objects. A reply argument declared with RZDWQInterface::setInterface
// reaches the reply block as an asynchronous RZDWQRemoteObjectProxy with its
// own connection to the object, whose failed calls go to the error handler of
// the call that brought it. Dropping the last reference to that proxy
// invalidates its connection, and the other side then releases the object.
//
// Identity (processIdentifier, effectiveUserIdentifier, auditToken) is the
// kernel's, taken from the DWQ connection, never from a message; 0 until the
// peer is known. The peer's entitlements count as DWQ's rule says
// (DWQ/DWQEntitlements.h): a service asks entitlementGrant and decides from
// the grant and the scope of the request (grantAllows), or asks
// peerMayChangeSharedState.
//
// Delegate. A connection with a delegate (setDelegate) hands it every
// invocation instead of running it: each decoded incoming call (isReply
// false) and each decoded reply to a call made through one of its
// asynchronous proxies (isReply true). The delegate runs on the connection's
// queue and may block there before it runs the invocation, now or later on
// another queue, or discards it. Calls that do not decode never reach it.
//
// Handlers run on the connection's serial queue (interruption, invalidation,
// incoming calls). All functions may be called from any thread.
#pragma once
#include "DWQ/DWQBase.h"
#include "DWQ/DWQEntitlements.h"
#include "Dispatch/Queue.h"
#include "OstrabaseIPC/RZDWQInterface.h"
#include "OstrabaseIPC/RZDWQListenerEndpoint.h"
#include "Ostrabase/RZError.h"
#include "System/AuditToken.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

// initWithMachServiceName's option: the system instance of the service.
inline constexpr uint64_t RZDWQConnectionPrivileged = 0x1000;

using RZDWQErrorHandler = std::function<void(const RZError* error)>;
// Called at most once, with the decoded reply arguments.
using RZDWQReplyBlock = std::function<void(RZDWQArguments arguments)>;

class RZDWQConnection;
class RZDWQRemoteObjectProxy;
namespace rzdwq {
struct Completion;
struct Incoming;
}

// One decoded invocation of a connection: an incoming call with its handler,
// arguments and reply, or a reply with the reply block it is for. Move-only:
// it owns what it carries (the connection too), so it may be moved to
// another queue and run there. invoke() runs it once; later calls do
// nothing. A call that is neither invoked nor discarded answers its caller
// as a handler that never replied does (RZDWQReply).
class KR_EXPORT RZDWQInvocation {
 public:
  RZDWQInvocation() noexcept = default;
  RZDWQInvocation(RZDWQInvocation&&) noexcept = default;
  RZDWQInvocation& operator=(RZDWQInvocation&&) noexcept = default;

  // The selector of the call, or of the call the reply answers.
  const std::string& selector() const noexcept { return selector_ ? *selector_ : empty(); }
  const RZDWQArguments& arguments() const noexcept { return arguments_; }
  // The connection it came in on; null for an empty invocation.
  RZDWQConnection* connection() const noexcept;
  bool isInvoked() const noexcept { return invoked_; }

  void invoke();
  // Runs nothing: a call is answered with null reply arguments (its caller
  // does not wait in vain), a reply is dropped.
  void discard();

 private:
  friend struct rzdwq::Incoming;
  friend struct rzdwq::Completion;
  static const std::string& empty() noexcept;
  kr::Ref<RZDWQConnection> connection_;
  kr::Ref<const RZDWQInterface> interface_;  // keeps selector_ and the handler alive
  const std::string* selector_ = nullptr;
  const RZDWQHandler* handler_ = nullptr;  // a call; null for a reply
  size_t replyCount_ = 0;
  RZDWQArguments arguments_;
  RZDWQReply reply_;
  std::function<void(RZDWQArguments)> replyBlock_;  // a reply
  bool invoked_ = false;
};

// Takes over the invocations of a connection (see above).
class KR_EXPORT RZDWQConnectionDelegate {
 public:
  virtual ~RZDWQConnectionDelegate() = default;
  virtual void handleInvocation(RZDWQConnection& connection, RZDWQInvocation invocation, bool isReply) = 0;
};

class KR_EXPORT RZDWQConnection final : public RZObject {
  RZ_DECLARE_CLASS(RZDWQConnection);

  static kr::Ref<RZDWQConnection> initWithMachServiceName(std::string_view name, uint64_t options);
  // Null for a null endpoint.
  static kr::Ref<RZDWQConnection> initWithListenerEndpoint(const RZDWQListenerEndpoint* endpoint);
  // A connection over an existing DWQ connection (retained), inactive; used
  // for the peers of a listener.
  static kr::Ref<RZDWQConnection> initWithDWQConnection(dwq_connection_t connection);

  // Before activation.
  void setExportedInterface(const RZDWQInterface* interface);
  void setExportedObject(const kr::Object* object);
  void setRemoteObjectInterface(const RZDWQInterface* interface);
  void setInterruptionHandler(std::function<void()> handler);
  void setInvalidationHandler(std::function<void()> handler);
  void setTargetQueue(dispatch::Queue queue);
  // Held until the connection is invalidated (then released).
  void setDelegate(std::shared_ptr<RZDWQConnectionDelegate> delegate);
  std::shared_ptr<RZDWQConnectionDelegate> delegate() const;
  // The instance of another user's service (dwq_connection_set_target_uid).
  void setTargetUserIdentifier(uid_t uid);

  kr::Ref<const RZDWQInterface> exportedInterface() const;
  kr::Ref<const kr::Object> exportedObject() const;
  kr::Ref<const RZDWQInterface> remoteObjectInterface() const;

  // resume() activates an inactive connection; otherwise it balances a
  // suspend().
  void activate();
  void resume();
  void suspend();
  // Ends the connection: pending calls get 4099, then the invalidation
  // handler runs.
  void invalidate();

  // The service name; empty for anonymous connections.
  std::string serviceName() const;
  pid_t processIdentifier() const;
  uid_t effectiveUserIdentifier() const;
  gid_t effectiveGroupIdentifier() const;
  audit_token_t auditToken() const;
  dwq_connection_t dwqConnection() const noexcept;

  // How far the peer's entitlement counts; its value through `value` when
  // not refused.
  dwq_entitlement_grant_t entitlementGrant(std::string_view entitlement, kr::Ref<KRTypeRef>* value = nullptr) const;
  // Whether a grant of this peer's allows a request of `scope`.
  bool grantAllows(dwq_entitlement_grant_t grant, dwq_request_scope_t scope) const;
  bool peerMayChangeSharedState() const;

  kr::Ref<RZDWQRemoteObjectProxy> remoteObjectProxyWithErrorHandler(RZDWQErrorHandler handler);
  kr::Ref<RZDWQRemoteObjectProxy> synchronousRemoteObjectProxyWithErrorHandler(RZDWQErrorHandler handler);
  // A synchronous proxy whose calls wait at most `limit` for their reply;
  // when it runs out the error handler gets RZDWQConnectionInvalid (the peer
  // is taken to be gone; the connection itself is left as it is) and a reply
  // that comes later is dropped.
  kr::Ref<RZDWQRemoteObjectProxy> synchronousRemoteObjectProxyWithErrorHandler(RZDWQErrorHandler handler,
                                                                               std::chrono::nanoseconds limit);

  struct State;
  ~RZDWQConnection() override;

 private:
  explicit RZDWQConnection(kr::Ref<dwq::Value> connection);
  std::shared_ptr<State> state_;
};

// Calls on the remote side of a connection. Holds its connection.
class KR_EXPORT RZDWQRemoteObjectProxy final : public RZObject {
  RZ_DECLARE_CLASS(RZDWQRemoteObjectProxy);

  // Calls `selector` of the connection's remoteObjectInterface with
  // `arguments` (one per declared argument; null allowed). For a selector
  // with a reply, `reply` or the error handler runs once (see above); a
  // one-way selector ignores `reply` and reports only errors found before
  // sending. An undeclared selector, a wrong argument count or an argument
  // that cannot be archived gives the error handler RZCoderInvalidValueError
  // and sends nothing.
  void call(std::string_view selector, RZDWQArguments arguments, RZDWQReplyBlock reply = {}) const;
  bool isSynchronous() const noexcept { return synchronous_; }
  ~RZDWQRemoteObjectProxy() override;

 private:
  friend class RZDWQConnection;
  friend struct rzdwq::Completion;
  // The proxy of a remote object received in a reply: an asynchronous proxy
  // that invalidates its connection when it is destroyed, which ends the
  // served object's life on the other side.
  static kr::Ref<RZDWQRemoteObjectProxy> owning(kr::Ref<RZDWQConnection> connection, RZDWQErrorHandler handler);
  RZDWQRemoteObjectProxy(kr::Ref<RZDWQConnection> connection, RZDWQErrorHandler handler, bool synchronous,
                         std::chrono::nanoseconds limit = std::chrono::nanoseconds::zero())
      : connection_(std::move(connection)), errorHandler_(std::move(handler)), synchronous_(synchronous), limit_(limit) {}
  kr::Ref<RZDWQConnection> connection_;
  RZDWQErrorHandler errorHandler_;
  bool synchronous_;
  std::chrono::nanoseconds limit_;  // zero: no limit
  bool ownsConnection_ = false;
};
