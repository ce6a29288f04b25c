// Objects served as remote objects: one anonymous listener each, accepting
// the one connection of the caller that received its endpoint.
#include "OstrabaseIPC/RZDWQExportedObject.h"

#include "OstrabaseIPC/RZDWQListener.h"
#include "RZDWQMessage.h"

#include "Dispatch/Queue.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <utility>

RZ_REGISTER_CLASS(RZDWQExportedObject, RZObject);

namespace {

// Accepts the first connection only; when it goes away the listener is
// invalidated, which releases this delegate.
class ServeOnce final : public RZDWQListenerDelegate {
 public:
  explicit ServeOnce(kr::Ref<const RZDWQExportedObject> object) : object_(std::move(object)) {}
  bool shouldAcceptNewConnection(RZDWQListener& listener, RZDWQConnection& connection) override {
    kr::Ref<const RZDWQExportedObject> object = take();
    if (!object) return false;
    connection.setExportedInterface(object->interface());
    connection.setExportedObject(object->object());
    kr::Ref<RZDWQListener> owner(&listener);
    connection.setInvalidationHandler([owner] { owner->invalidate(); });
    connection.resume();
    return true;
  }

  // The listener that serves the object, until it has its connection (the
  // listener and this delegate hold each other until it is invalidated).
  void setListener(kr::Ref<RZDWQListener> listener) {
    std::lock_guard<std::mutex> lock(mutex_);
    listener_ = std::move(listener);
  }
  // Called when the accept time-out has passed: without a connection by
  // now, the object ends as if its proxy had been dropped.
  void acceptTimedOut() {
    kr::Ref<const RZDWQExportedObject> object;
    kr::Ref<RZDWQListener> listener;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      object = std::exchange(object_, kr::Ref<const RZDWQExportedObject>());
      listener = std::exchange(listener_, kr::Ref<RZDWQListener>());
    }
    if (object && listener) listener->invalidate();
  }

 private:
  // The object, for the one connection or the time-out that comes first;
  // null afterwards.
  kr::Ref<const RZDWQExportedObject> take() {
    std::lock_guard<std::mutex> lock(mutex_);
    listener_.reset();
    return std::exchange(object_, kr::Ref<const RZDWQExportedObject>());
  }

  std::mutex mutex_;  // guards object_ and listener_; nothing nests inside
  kr::Ref<const RZDWQExportedObject> object_;
  kr::Ref<RZDWQListener> listener_;
};

}  // namespace

kr::Ref<const RZDWQExportedObject> RZDWQExportedObject::exportedObjectWithInterface(const RZDWQInterface* interface,
                                                                                    const kr::Object* object,
                                                                                    uint64_t acceptTimeout) {
  if (!interface) return {};
  return kr::Ref<const RZDWQExportedObject>::adopt(new RZDWQExportedObject(
      kr::Ref<const RZDWQInterface>(interface), kr::Ref<const kr::Object>(object), acceptTimeout));
}

kr::Ref<const RZDWQListenerEndpoint> RZDWQExportedObject::serve() const {
  kr::Ref<RZDWQListener> listener = RZDWQListener::anonymousListener();
  if (!listener) return {};
  auto delegate = std::make_shared<ServeOnce>(kr::Ref<const RZDWQExportedObject>(this));
  listener->setDelegate(delegate);
  listener->resume();
  if (acceptTimeout_ != dispatch::kTimeForever) {
    // A caller that has not connected by then never will. The timer holds
    // the delegate weakly: once the listener has let it go, it does nothing.
    delegate->setListener(listener);
    std::weak_ptr<ServeOnce> waiting = delegate;
    dispatch::globalQueue(dispatch::QoS::Unspecified)
        .after(dispatch::time(dispatch::kTimeNow, int64_t(std::min<uint64_t>(acceptTimeout_, INT64_MAX))),
               [waiting] {
                 if (std::shared_ptr<ServeOnce> d = waiting.lock()) d->acceptTimedOut();
               });
  }
  return listener->endpoint();
}
