// QBSettingsStore.h — the private side of the settings store
// (Quaybell/settings/QBSettingsStore.h says what the store guarantees): the
// change observer, and the name every observer and post uses.
//
// - A change observer holds its block and its notification registration;
//   both are touched only on its store's observer queue, so once
//   removeChangeObserver has dropped them no delivery, not even one queued
//   before, runs the block.
#pragma once

#include <functional>
#include <memory>

#include "Quaybell/settings/QBSettingsStore.h"
#include "base/NotifyToken.h"

class _QBSettingStoreChangeObserver final : public RZObject {
  RZ_DECLARE_CLASS(_QBSettingStoreChangeObserver);

  using Block = std::function<void()>;
  explicit _QBSettingStoreChangeObserver(Block block) : block_(std::make_shared<Block>(std::move(block))) {}

  // Shared with the registration's handler; emptied on removal. Both are
  // touched on the observer queue only.
  std::shared_ptr<Block> block_;
  Quaybell::notifyd::NotifyToken notifyToken_;
};

namespace Quaybell::settings {

// The user's settings notification: "com.orvane.Quaybell.settings" for the
// effective user.
kr::Ref<KRStringRef> settingsUpdateNotificationName();

}  // namespace Quaybell::settings
