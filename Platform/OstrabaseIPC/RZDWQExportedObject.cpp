// Objects served as remote objects: one anonymous listener each, accepting
// the one connection of the caller that received its endpoint.
#include "Ostrabase/RZDWQExportedObject.h"

#include "Ostrabase/RZDWQListener.h"
#include "RZDWQMessage.h"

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
    kr::Ref<const RZDWQExportedObject> object;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      object = std::exchange(object_, kr::Ref<const RZDWQExportedObject>());
    }
    if (!object) return false;
    connection.setExportedInterface(object->interface());
    connection.setExportedObject(object->object());
    kr::Ref<RZDWQListener> owner(&listener);
    connection.setInvalidationHandler([owner] { owner->invalidate(); });
    connection.resume();
    return true;
  }

 private:
  std::mutex mutex_;
  kr::Ref<const RZDWQExportedObject> object_;
};

}  // namespace

kr::Ref<const RZDWQExportedObject> RZDWQExportedObject::exportedObjectWithInterface(const RZDWQInterface* interface,
                                                                                    const kr::Object* object) {
  if (!interface) return {};
  return kr::Ref<const RZDWQExportedObject>::adopt(
      new RZDWQExportedObject(kr::Ref<const RZDWQInterface>(interface), kr::Ref<const kr::Object>(object)));
}

kr::Ref<const RZDWQListenerEndpoint> RZDWQExportedObject::serve() const {
  kr::Ref<RZDWQListener> listener = RZDWQListener::anonymousListener();
  if (!listener) return {};
  listener->setDelegate(std::make_shared<ServeOnce>(kr::Ref<const RZDWQExportedObject>(this)));
  listener->resume();
  return listener->endpoint();
}
