// QBPrefsCapabilityInfo.h — Quaybell::PrefsCapabilityInfo, the fixed table
// of the per-application capabilities: for each row the bundle unit's flag
// byte, the preference key of the user's choice, the section of the
// compatibility exceptions, the defaults, the analytics event, the URL
// resource properties and the notification posted after a change.
//
// The nine rows are made once (thread-safe) and never change; rows are
// compared by address, and every operation here may be called from any
// thread, allocating nothing once the table is made.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "Kelvane/KRBase.h"
#include "Quaybell/tables/QBBundleData.h"

namespace Quaybell {

struct PrefsCapabilityInfo {
  int64_t bundleFlagOffset;    // offset of the row's flag byte in QBBundleData; -1 for none
  KRStringRef preferenceKey;   // the user's choice; null for none
  KRStringRef overridesKey;    // the row's section of the exceptions
  uint8_t valueWhenCapable;    // 0 or 1
  uint8_t valueWhenNotCapable; // 0 or 1
  KRStringRef analyticsEvent;  // null for none
  KRStringRef valuePropertyKey;
  KRStringRef canSetPropertyKey;
  const char* notificationName;  // posted after the user changed the value; null for none

  // The URL resource properties under which file URLs answer the row: its
  // value and can-set property keys, except for the Dozeguard row, which the
  // URL layer names _kKRURLDozeguardIsDisabledKey and
  // _kKRURLCanSetDozeguardIsDisabledKey. Null where the row has no such key.
  KRStringRef urlValuePropertyKey() const noexcept;
  KRStringRef urlCanSetPropertyKey() const noexcept;

  // The row's flag byte in the bundle unit, or null (an offset not above 0).
  const uint8_t* getBundleCapabilityFlags(const QBBundleData* bundle) const noexcept;
  // The row's position in the table, from 0.
  size_t index() const noexcept;

  // The rows in table order.
  static std::span<const PrefsCapabilityInfo> rows();
  // Calls block with each row in order until it sets *stop.
  static void Enumerate(const std::function<void(const PrefsCapabilityInfo& row, bool* stop)>& block);
  // The first row whose value or can-set property key, or URL value or
  // can-set property key, equals key; null.
  static const PrefsCapabilityInfo* GetForURLProperty(KRStringRef key);
};

// The row of launch overrides, which is no user capability.
const PrefsCapabilityInfo& launchOverridesCapability();

}  // namespace Quaybell
