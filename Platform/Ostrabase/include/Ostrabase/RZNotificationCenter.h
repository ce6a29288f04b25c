// RZNotificationCenter.h — notifications within one process.
//
// Guarantees:
// - A post calls the block of every observer of its name that is registered
//   when the post starts, on the posting thread, before the post returns, in
//   the order the observers were added. An observer for no name (null) hears
//   every post.
// - Once removeObserver returns, the block is not started again (a block
//   already running on another thread may finish).
// - The center holds no lock while a block runs, so a block may post, add or
//   remove observers.
// - The default center lives for the process; every method may be called
//   from any thread.
#pragma once

#include "Ostrabase/RZClass.h"
#include "Ostrabase/RZNotification.h"
#include "Ostrabase/RZObject.h"

#include <functional>

class KR_EXPORT RZNotificationCenter final : public RZObject {
  RZ_DECLARE_CLASS(RZNotificationCenter);

  using Block = std::function<void(const RZNotification* notification)>;

  static RZNotificationCenter* defaultCenter();

  void postNotificationName(KRStringRef name, const kr::Object* object = nullptr,
                            KRDictionaryRef userInfo = nullptr) const;
  void postNotification(const RZNotification* notification) const;

  // The observer's token, for removeObserver; null without a block.
  kr::Ref<const RZObject> addObserverForName(KRStringRef name, Block block) const;
  // Removes the observer of the token (a token of another kind, or one
  // removed before, changes nothing).
  void removeObserver(const RZObject* observer) const;

 private:
  RZNotificationCenter() noexcept = default;
};
