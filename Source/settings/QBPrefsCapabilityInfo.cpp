// The capability table.
#include "settings/QBPrefsCapabilityInfo.h"

#include <array>
#include <cstddef>

#include "Kelvane/KRString.h"
#include "Kelvane/KRURLResources.h"
#include "Quaybell/settings/QBCapability.h"
#include "base/QBImmortal.h"

// Holds the one table of capability rows and the lookups over it. Enumerate and GetForURLProperty
// walk the array that rows() exposes, and index() derives a row's position from its address within
// that array. Positions carry meaning: row 0 answers URL queries under keys of its own, and row 1
// is the one launchOverridesCapability hands out.
const KRStringRef _kQBURLApplicationShouldBeHiddenBySystemPreferenceKey =
    kr::constantString("_kQBURLApplicationShouldBeHiddenBySystemPreferenceKey");
const KRStringRef _kQBURLCanSetApplicationShouldBeHiddenBySystemPreferenceKey =
    kr::constantString("_kQBURLCanSetApplicationShouldBeHiddenBySystemPreferenceKey");

namespace Quaybell {

namespace {

using Table = std::array<PrefsCapabilityInfo, 9>;

// Signed, because the same column holds -1 for a row without a flag byte.
constexpr int64_t at(size_t offset) { return static_cast<int64_t>(offset); }

// Rows 0 and 1 are picked out by number below, so a new row belongs after them, and the array size
// must grow with it. The two numbers in each row are valueWhenCapable and then
// valueWhenNotCapable.
constinit Immortal<Table> gTable{[] {
  return Table{{
      {at(offsetof(QBBundleData, dozeguardFlags)), KRSTR("QBDozeguardIsDisabled"), KRSTR("DozeguardOverrides"), 0, 1,
       KRSTR("com.orvane.stratabase.app_capability_is_disabled.nap"), _kKRURLApplicationNapIsDisabledKey,
       _kKRURLCanSetApplicationNapIsDisabledKey, nullptr},
      {-1, nullptr, KRSTR("LaunchOverrides"), 0, 0, nullptr, nullptr, nullptr, nullptr},
      {at(offsetof(QBBundleData, eGPUFlags)), KRSTR("QBeGPUIsPreferred"), KRSTR("eGPUOverrides"), 0, 0,
       KRSTR("com.orvane.stratabase.app_capability_is_enabled.egpu"), _kKRURLApplicationPrefersExternalGPUKey,
       _kKRURLCanSetApplicationPrefersExternalGPUKey, nullptr},
      {at(offsetof(QBBundleData, safeApertureSystemFullScreenFlags)),
       KRSTR("QBSafeApertureSystemFullscreenCompatPreferred"), KRSTR("SystemFullScreenCompat"), 0, 1, nullptr,
       _kKRURLApplicationPrefersSafeApertureSystemFullScreenCompatibilityKey, nullptr, nullptr},
      {at(offsetof(QBBundleData, safeApertureAppFullScreenFlags)), KRSTR("QBSafeApertureAppFullscreenCompatPreferred"),
       KRSTR("AppFullScreenCompat"), 0, 1, nullptr, _kKRURLApplicationPrefersSafeApertureAppFullScreenCompatibilityKey,
       nullptr, nullptr},
      {at(offsetof(QBBundleData, safeApertureWindowedFlags)), KRSTR("QBSafeApertureWindowedCompatPreferred"),
       KRSTR("WindowedCompat"), 0, 1, KRSTR("com.orvane.stratabase.app_capability_is_enabled.windowed_compat"),
       _kKRURLApplicationPrefersSafeApertureWindowedCompatibilityKey,
       _kKRURLCanSetApplicationPrefersSafeApertureWindowedCompatibilityKey, nullptr},
      {at(offsetof(QBBundleData, gameModeFlags)), KRSTR("QBGameModeDisabledIsPreferred"), KRSTR("gameModeOverrides"),
       0, 0, nullptr, _kKRURLApplicationPrefersGameModeDisabledKey, _kKRURLCanSetApplicationPrefersGameModeDisabledKey,
       nullptr},
      {at(offsetof(QBBundleData, identifiedGameFlags)), KRSTR("QBIdentifiedGame"), KRSTR("identifiedGameOverrides"), 0,
       0, nullptr, _kKRURLApplicationIsIdentifiedGameKey, _kKRURLCanSetApplicationIsIdentifiedGameKey, nullptr},
      {at(offsetof(QBBundleData, systemHiddenFlags)), KRSTR("QBSystemHiddenPreferred"), KRSTR("SystemHiddenPreferred"),
       0, 0, nullptr, _kQBURLApplicationShouldBeHiddenBySystemPreferenceKey,
       _kQBURLCanSetApplicationShouldBeHiddenBySystemPreferenceKey, "com.orvane.quaybell.setsystemhidden"},
  }};
}};

}  // namespace

std::span<const PrefsCapabilityInfo> PrefsCapabilityInfo::rows() { return *gTable; }

// Row 0 stores the nap key in valuePropertyKey but answers file URLs under the Dozeguard key; the
// other rows use one key for both.
KRStringRef PrefsCapabilityInfo::urlValuePropertyKey() const noexcept {
  return index() == 0 ? _kKRURLDozeguardIsDisabledKey : valuePropertyKey;
}

KRStringRef PrefsCapabilityInfo::urlCanSetPropertyKey() const noexcept {
  return index() == 0 ? _kKRURLCanSetDozeguardIsDisabledKey : canSetPropertyKey;
}

const uint8_t* PrefsCapabilityInfo::getBundleCapabilityFlags(const QBBundleData* bundle) const noexcept {
  // Offset 0 counts as none just like -1, so a null result means that the row has no flag byte or
  // that there is no bundle.
  if (!bundle || bundleFlagOffset <= 0) return nullptr;
  return reinterpret_cast<const uint8_t*>(bundle) + bundleFlagOffset;
}

// Pointer subtraction gives a position only for a row inside the table. A copied row has no valid
// index, and the URL key methods depend on it too, so rows are passed by reference or pointer.
size_t PrefsCapabilityInfo::index() const noexcept { return static_cast<size_t>(this - gTable->data()); }

void PrefsCapabilityInfo::Enumerate(const std::function<void(const PrefsCapabilityInfo& row, bool* stop)>& block) {
  bool stop = false;
  for (const PrefsCapabilityInfo& row : rows()) {
    // The stop flag is looked at after the call, so the row that sets it has still been handled.
    block(row, &stop);
    if (stop) return;
  }
}

const PrefsCapabilityInfo* PrefsCapabilityInfo::GetForURLProperty(KRStringRef key) {
  if (!key) return nullptr;
  // Rows may lack keys, as row 1 does, so a null candidate is passed over before the comparison.
  const auto names = [key](KRStringRef candidate) { return candidate && KREqual(candidate, key); };
  // Both spellings of row 0 are found: its nap keys through the stored fields, its Dozeguard keys
  // through the URL methods.
  for (const PrefsCapabilityInfo& row : rows())
    if (names(row.valuePropertyKey) || names(row.canSetPropertyKey) || names(row.urlValuePropertyKey()) ||
        names(row.urlCanSetPropertyKey()))
      return &row;
  return nullptr;
}

// Refers to the row in the table itself, so comparing addresses with it works.
const PrefsCapabilityInfo& launchOverridesCapability() { return PrefsCapabilityInfo::rows()[1]; }

}  // namespace Quaybell
