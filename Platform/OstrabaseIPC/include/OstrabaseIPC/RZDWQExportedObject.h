// RZDWQExportedObject.h — an object together with the interface it serves,
// as a handler replies with it where the reply argument is a remote object
// (RZDWQInterface::setInterface).
//
// Such an object is never copied: the connection serves it on a fresh
// anonymous listener, which accepts one connection, and sends that
// listener's endpoint; the caller gets a proxy connected to it. The object
// and the interface are held until the caller's connection goes away; then
// the listener is invalidated. A caller that never connects (its reply was
// lost, or it went away first) ends the object in the same way once the
// accept time-out has passed without a connection. Immutable; may be used
// from any thread.
#pragma once
#include "Dispatch/Time.h"
#include "OstrabaseIPC/RZDWQInterface.h"
#include "OstrabaseIPC/RZDWQListenerEndpoint.h"

class KR_EXPORT RZDWQExportedObject final : public RZObject {
  RZ_DECLARE_CLASS(RZDWQExportedObject);

  // How long a served object waits for its caller's connection.
  static constexpr uint64_t kDefaultAcceptTimeout = 30 * dispatch::kNSecPerSec;

  // Null when the interface is null. `acceptTimeout` in nanoseconds
  // (dispatch::kTimeForever: wait without limit).
  static kr::Ref<const RZDWQExportedObject> exportedObjectWithInterface(
      const RZDWQInterface* interface, const kr::Object* object, uint64_t acceptTimeout = kDefaultAcceptTimeout);
  const RZDWQInterface* interface() const noexcept { return interface_.get(); }
  const kr::Object* object() const noexcept { return object_.get(); }
  uint64_t acceptTimeout() const noexcept { return acceptTimeout_; }

  // Serves the object on a new anonymous listener and returns its endpoint
  // (null when no listener can be made). When no connection has arrived
  // within the accept time-out, the listener is invalidated and releases the
  // object.
  kr::Ref<const RZDWQListenerEndpoint> serve() const;

 private:
  RZDWQExportedObject(kr::Ref<const RZDWQInterface> interface, kr::Ref<const kr::Object> object,
                      uint64_t acceptTimeout) noexcept
      : interface_(std::move(interface)), object_(std::move(object)), acceptTimeout_(acceptTimeout) {}
  kr::Ref<const RZDWQInterface> interface_;
  kr::Ref<const kr::Object> object_;
  uint64_t acceptTimeout_;
};
