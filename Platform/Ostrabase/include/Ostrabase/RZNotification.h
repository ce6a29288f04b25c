// RZNotification.h — a notification: a name, an object and user information.
//
// Guarantees: a notification is immutable once made and may be shared between
// threads; its name and user info are immutable copies of what it was made
// with (the object is retained as it is). Two notifications are equal only
// when they are the same object: two posts of one name are two notifications.
#pragma once

#include "Ostrabase/RZClass.h"
#include "Ostrabase/RZObject.h"

class KR_EXPORT RZNotification final : public RZObject {
  RZ_DECLARE_CLASS(RZNotification);

  // Null for a null name. The object and the user info may be null.
  static kr::Ref<const RZNotification> notificationWithName(KRStringRef name, const kr::Object* object = nullptr,
                                                            KRDictionaryRef userInfo = nullptr);

  KRStringRef name() const noexcept { return name_; }
  const kr::Object* object() const noexcept { return object_.get(); }
  KRDictionaryRef userInfo() const noexcept { return userInfo_; }

  kr::Ref<const RZObject> copy() const override { return kr::Ref<const RZObject>(this); }

 private:
  RZNotification(kr::Ref<KRStringRef> name, kr::Ref<const kr::Object> object, kr::Ref<KRDictionaryRef> userInfo) noexcept;
  ~RZNotification() override;

  kr::Ref<KRStringRef> name_;
  kr::Ref<const kr::Object> object_;
  kr::Ref<KRDictionaryRef> userInfo_;
};
