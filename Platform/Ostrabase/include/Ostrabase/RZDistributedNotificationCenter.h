// RZDistributedNotificationCenter.h — notifications posted to the processes
// of the user, with user information, over Notify's payload posts.
//
// Guarantees:
// - A post reaches every observer of its name in every process of the user
//   (and, posted by root, of every user): Notify/NotifyPayload.h says how,
//   in which order, and what bounds the user info (a dictionary of
//   property-list values whose binary form is at most NOTIFY_PAYLOAD_MAX
//   bytes). Observers in the posting process get it before the post returns.
// - Options: every post is delivered at once (no observer is ever held
//   back), and a user's folder serves all of the user's sessions, so both
//   RZDistributedNotificationDeliverImmediately and
//   RZDistributedNotificationPostToAllSessions hold for every post; they
//   are taken, and change nothing.
// - Objects do not travel: a post with an object is refused
//   (NOTIFY_STATUS_INVALID_REQUEST) rather than delivered without it.
//   Observers get notifications without an object.
// - An observer's block runs on the observer's queue with a new
//   RZNotification of its name, no object and an immutable copy of the user
//   info. Once removeObserver returns, the block is not started again. The
//   center keeps an observer until it is removed, whether or not its token
//   is kept.
// - The default center lives for the process; every method may be called
//   from any thread.
#pragma once

#include "Dispatch/Queue.h"
#include "Notify/NotifyPayload.h"
#include "Ostrabase/RZClass.h"
#include "Ostrabase/RZNotification.h"
#include "Ostrabase/RZObject.h"

#include <functional>

enum : uint32_t {
  RZDistributedNotificationDeliverImmediately = 1u << 0,
  RZDistributedNotificationPostToAllSessions = 1u << 1,
};

class KR_EXPORT RZDistributedNotificationCenter final : public RZObject {
  RZ_DECLARE_CLASS(RZDistributedNotificationCenter);

  using Block = std::function<void(const RZNotification* notification)>;

  static RZDistributedNotificationCenter* defaultCenter();

  // A NOTIFY_STATUS_… value: NOTIFY_STATUS_INVALID_NAME for a name that is
  // null, not UTF-8 or not a notification name (NOTIFY_NAME_MAX bytes at
  // most, no '/'), NOTIFY_STATUS_INVALID_PAYLOAD for user info that cannot
  // travel.
  [[nodiscard]] uint32_t postNotificationName(KRStringRef name, const kr::Object* object, KRDictionaryRef userInfo,
                                              uint32_t options = 0) const;
  [[nodiscard]] uint32_t postNotification(const RZNotification* notification, uint32_t options = 0) const;

  // The observer's token, for removeObserver; null when the name, queue or
  // block is missing or the notify folder cannot be used.
  kr::Ref<const RZObject> addObserverForName(KRStringRef name, const dispatch::Queue& queue, Block block) const;
  // Removes the observer of the token (once; a token of another kind, or
  // one removed before, changes nothing).
  void removeObserver(const RZObject* observer) const;

 private:
  RZDistributedNotificationCenter() noexcept = default;
};
