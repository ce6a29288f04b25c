// RZDWQExportedObject.h — an object together with the interface it serves,
// as a handler replies with it where the reply argument is a remote object
// (RZDWQInterface::setInterface).
//
// Such an object is never copied: the connection serves it on a fresh
// anonymous listener, which accepts one connection, and sends that
// listener's endpoint; the caller gets a proxy connected to it. The object
// and the interface are held until the caller's connection goes away; then
// the listener is invalidated. Immutable; may be used from any thread.
#pragma once
#include "Ostrabase/RZDWQInterface.h"
#include "Ostrabase/RZDWQListenerEndpoint.h"

class KR_EXPORT RZDWQExportedObject final : public RZObject {
  RZ_DECLARE_CLASS(RZDWQExportedObject);

  // Null when the interface is null.
  static kr::Ref<const RZDWQExportedObject> exportedObjectWithInterface(const RZDWQInterface* interface,
                                                                        const kr::Object* object);
  const RZDWQInterface* interface() const noexcept { return interface_.get(); }
  const kr::Object* object() const noexcept { return object_.get(); }

  // Serves the object on a new anonymous listener and returns its endpoint
  // (null when no listener can be made).
  kr::Ref<const RZDWQListenerEndpoint> serve() const;

 private:
  RZDWQExportedObject(kr::Ref<const RZDWQInterface> interface, kr::Ref<const kr::Object> object) noexcept
      : interface_(std::move(interface)), object_(std::move(object)) {}
  kr::Ref<const RZDWQInterface> interface_;
  kr::Ref<const kr::Object> object_;
};
