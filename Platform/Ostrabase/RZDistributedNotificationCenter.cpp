// The distributed notification center over Notify's payload posts (see
// RZDistributedNotificationCenter.h).
#include "Ostrabase/RZDistributedNotificationCenter.h"

#include "Kelvane/KRString.h"

#include <atomic>
#include <optional>
#include <string>

namespace {

// An observer's token: the Notify observer it stands for, removed once.
class Observation final : public RZObject {
  RZ_DECLARE_CLASS(Observation);

  explicit Observation(int observer) noexcept : observer_(observer) {}
  // The observer, taken away: -1 once it was taken.
  int take() const noexcept { return observer_.exchange(-1, std::memory_order_acq_rel); }

 private:
  ~Observation() override = default;
  mutable std::atomic<int> observer_;
};

// A name as Notify takes it: UTF-8 without NUL.
std::optional<std::string> notifyName(KRStringRef name) {
  if (!name) return std::nullopt;
  std::string text(kr::utf8(name));
  if (text.find('\0') != std::string::npos) return std::nullopt;
  return text;
}

}  // namespace

RZ_REGISTER_CLASS_NAMED(Observation, RZObject, "_RZDistributedNotificationObservation");
RZ_REGISTER_CLASS(RZDistributedNotificationCenter, RZObject);

RZDistributedNotificationCenter* RZDistributedNotificationCenter::defaultCenter() {
  // Never released: the default center lives for the process.
  static RZDistributedNotificationCenter* const center = new RZDistributedNotificationCenter;
  return center;
}

uint32_t RZDistributedNotificationCenter::postNotificationName(KRStringRef name, const kr::Object* object,
                                                               KRDictionaryRef userInfo, uint32_t options) const {
  (void)options;  // every post is immediate and reaches all of the user's sessions
  if (object) return NOTIFY_STATUS_INVALID_REQUEST;
  std::optional<std::string> text = notifyName(name);
  if (!text) return NOTIFY_STATUS_INVALID_NAME;
  return notify_post_payload(text->c_str(), userInfo);
}

uint32_t RZDistributedNotificationCenter::postNotification(const RZNotification* notification,
                                                           uint32_t options) const {
  if (!notification) return NOTIFY_STATUS_INVALID_REQUEST;
  return postNotificationName(notification->name(), notification->object(), notification->userInfo(), options);
}

kr::Ref<const RZObject> RZDistributedNotificationCenter::addObserverForName(KRStringRef name,
                                                                            const dispatch::Queue& queue,
                                                                            Block block) const {
  std::optional<std::string> text = notifyName(name);
  if (!text || !queue || !block) return nullptr;
  // Every delivery is of the observer's own name.
  kr::Ref<KRStringRef> observed = kr::adopt(KRStringCreateCopy(nullptr, name));
  int observer = -1;
  const uint32_t status = notify_add_payload_observer(
      text->c_str(), queue,
      [block = std::move(block), observed](const notify_payload_t& payload) {
        block(RZNotification::notificationWithName(observed, nullptr, payload.userInfo).get());
      },
      &observer);
  if (status != NOTIFY_STATUS_OK) return nullptr;
  return kr::Ref<const RZObject>::adopt(new Observation(observer));
}

void RZDistributedNotificationCenter::removeObserver(const RZObject* observer) const {
  const Observation* observation = rz::cast<Observation>(observer);
  if (!observation) return;
  if (const int id = observation->take(); id >= 0) (void)notify_remove_payload_observer(id);
}
