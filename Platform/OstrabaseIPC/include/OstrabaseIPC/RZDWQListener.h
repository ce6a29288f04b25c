// RZDWQListener.h — listeners of remote-object connections: a named service,
// or an anonymous listener reached through its endpoints.
//
// For each new client the delegate is asked shouldAcceptNewConnection with a
// new, inactive RZDWQConnection. To accept, it configures the connection
// (interfaces, exported object, handlers), resumes it and answers true; a
// connection it refuses (or any connection while there is no delegate) is
// invalidated at once and never hears a message. The delegate runs on the
// listener's serial queue, one connection at a time, and is held by the
// listener until the listener is invalidated.
//
// Like a connection, an activated listener lives until invalidated.
#pragma once
#include "OstrabaseIPC/RZDWQConnection.h"
#include "OstrabaseIPC/RZDWQListenerEndpoint.h"

#include <memory>
#include <string>
#include <string_view>

class RZDWQListener;

class KR_EXPORT RZDWQListenerDelegate {
 public:
  virtual ~RZDWQListenerDelegate() = default;
  virtual bool shouldAcceptNewConnection(RZDWQListener& listener, RZDWQConnection& connection) = 0;
};

class KR_EXPORT RZDWQListener final : public RZObject {
  RZ_DECLARE_CLASS(RZDWQListener);

  // Listens on the named service (RZDWQConnectionPrivileged: the system
  // instance). A name that cannot be a service makes a listener that
  // becomes invalid when activated.
  static kr::Ref<RZDWQListener> initWithMachServiceName(std::string_view name, uint64_t options = 0);
  static kr::Ref<RZDWQListener> anonymousListener();

  void setDelegate(std::shared_ptr<RZDWQListenerDelegate> delegate);
  void setTargetQueue(dispatch::Queue queue);
  // An endpoint of an anonymous listener; null for a named one or after
  // invalidation.
  kr::Ref<const RZDWQListenerEndpoint> endpoint() const;

  void activate();
  void resume();
  void suspend();
  void invalidate();
  // Why the listener became invalid (a named one that could not listen once
  // resumed, say); empty while it is valid.
  std::string invalidationReason() const;

  struct State;
  ~RZDWQListener() override;

 private:
  explicit RZDWQListener(kr::Ref<dwq::Value> connection);
  std::shared_ptr<State> state_;
};
