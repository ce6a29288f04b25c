// QBSettingsStore.h — the private side of the settings store
// (Quaybell/settings/QBSettingsStore.h says what the store guarantees): the
// change observer, and the name every observer and post uses.
//
// - A change observer holds its block and its notification registration.
//   Removal empties the block at once, then cancels the registration on the
//   observer queue, where deliveries run: a delivery queued before the
//   removal runs nothing, one running then has ended when removal returns.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "Quaybell/settings/QBSettingsStore.h"
#include "base/NotifyToken.h"

class _QBSettingStoreChangeObserver final : public RZObject {
  RZ_DECLARE_CLASS(_QBSettingStoreChangeObserver);

  using Block = std::function<void()>;
  // The block, shared with the registration's handler and emptied first
  // thing on removal, from the removing thread.
  struct Slot {
    std::mutex lock;  // guards block; nothing nests inside
    Block block;
    void run() {
      Block copy;
      {
        std::lock_guard<std::mutex> guard(lock);
        copy = block;
      }
      if (copy) copy();
    }
    bool empty() {
      std::lock_guard<std::mutex> guard(lock);
      return !block;
    }
    void clear() {
      Block dropped;
      std::lock_guard<std::mutex> guard(lock);
      dropped.swap(block);
    }
  };
  explicit _QBSettingStoreChangeObserver(Block block) : slot_(std::make_shared<Slot>()) { slot_->block = std::move(block); }

  std::shared_ptr<Slot> slot_;
  Quaybell::notifyd::NotifyToken notifyToken_;  // on the observer queue only
};

namespace Quaybell::settings {

// The user's settings notification: "com.orvane.Quaybell.settings" for the
// effective user.
kr::Ref<KRStringRef> settingsUpdateNotificationName();

}  // namespace Quaybell::settings
