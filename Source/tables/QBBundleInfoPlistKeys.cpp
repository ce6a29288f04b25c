// The keys of an Info dictionary that its bundle keeps in the shared
// dictionary.
#include "Quaybell/tables/QBBundleInfoPlistKeys.h"

#include <array>
#include <string_view>

#include "Kelvane/KRString.h"

namespace {

using namespace std::string_view_literals;

constexpr std::array kNeverCommon = {"KRBundleURLTypes"sv, "RZServices"sv, "KRBundleDocumentTypes"sv};
constexpr std::array kAlwaysCommon = {"QBEligibilityInstallPredicate"sv, "QBEligibilityUninstallPredicate"sv,
                                      "QBRequiredFeatureFlags"sv, "ZGInitialRouteSharingPolicy"sv};
// The prefixes of the platform's frameworks whose keys appear in Info
// dictionaries.
constexpr std::array kCommonPrefixes = {"KR"sv, "RZ"sv, "QB"sv, "JW"sv, "UI"sv, "UQ"sv, "ZG"sv,
                                        "QK"sv, "GW"sv, "OQ"sv, "QJ"sv, "TQ"sv, "SH"sv};
static_assert(kCommonPrefixes.size() == 13);

template <size_t N>
bool contains(const std::array<std::string_view, N>& set, std::string_view key) {
  for (std::string_view member : set)
    if (member == key) return true;
  return false;
}

}  // namespace

Boolean _QBBundleInfoPlistKeyIsCommon(KRStringRef key) {
  const std::string_view text = kr::utf8(key);
  if (contains(kNeverCommon, text)) return false;
  if (contains(kAlwaysCommon, text)) return true;
  for (std::string_view prefix : kCommonPrefixes)
    if (text.starts_with(prefix)) return true;
  return false;
}
