// Notifications (see RZNotification.h).
#include "Ostrabase/RZNotification.h"

#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRString.h"

// Builds immutable notifications that carry a name, an optional sender and optional user info. The
// factory copies the name and the dictionary, so later changes to the caller's mutable ones do not
// show, while the object is held by reference.
RZ_REGISTER_CLASS(RZNotification, RZObject);

RZNotification::RZNotification(kr::Ref<KRStringRef> name, kr::Ref<const kr::Object> object,
                               kr::Ref<KRDictionaryRef> userInfo) noexcept
    : name_(std::move(name)), object_(std::move(object)), userInfo_(std::move(userInfo)) {}

RZNotification::~RZNotification() = default;

kr::Ref<const RZNotification> RZNotification::notificationWithName(KRStringRef name, const kr::Object* object,
                                                                  KRDictionaryRef userInfo) {
  // A name is required; without one the caller gets null, which postNotification ignores.
  if (!name) return nullptr;
  kr::Ref<KRDictionaryRef> info = userInfo ? kr::adopt(KRDictionaryCreateCopy(nullptr, userInfo)) : nullptr;
  return kr::Ref<const RZNotification>::adopt(new RZNotification(
      kr::adopt(KRStringCreateCopy(nullptr, name)), kr::Ref<const kr::Object>(object), std::move(info)));
}
