// QBRegistrationDataServices.h — what the registration data of a bundle asks
// of launching (minimum versions) and of the string localizer (URL
// properties), whose subsystems sit above bundle reading and install these
// bodies when they load (Quaybell::Hooks<RegistrationDataServices>::install).
// Until then each entry has its least form, so registration data can be made
// without them.
//
// Entries and their least forms:
//   gatherLocalizedStrings (bundle, mutable Info dictionary, domain mask,
//     delegates-might-be-main-bundle, legacy localization list) → whether
//     localized strings were added: the bundle's localized strings put under
//     "_QBLocalizedStringsDictionary" (localization → key → string). Least
//     form (QBGatherInfoPlistStrings): each localization's InfoPlist.strings,
//     read as outside input (at most 1 MiB; entries that are not string to
//     string left out, localizations without any left out).
//   useLegacyLocalizationListForPlatform (platform, packed SDK version) →
//     whether the bundle's localizations are listed the old way. Least form:
//     never.
//   appInfoMeetsMinimumVersionRequirement (bundle identifier, version) → NO
//     when the launch-override exceptions block that version of that
//     identifier. Least form: every version meets it.
// Tests install fakes for a scope with qbtest::ScopedHooks.
#pragma once

#include "Kelvane/KRBundle.h"
#include "Kelvane/KRDictionary.h"
#include "Quaybell/base/QBVersionNumber.h"
#include "tables/QBHooks.h"

namespace Quaybell {

// The least form of gatherLocalizedStrings (see above); false when no
// localization gave a string.
bool QBGatherInfoPlistStrings(KRBundleRef bundle, KRMutableDictionaryRef info);

// "_QBLocalizedStringsDictionary".
KRStringRef kQBLocalizedStringsDictionaryKey();

struct RegistrationDataServices {
  bool (*gatherLocalizedStrings)(KRBundleRef bundle, KRMutableDictionaryRef info, uint32_t domains,
                                 bool delegatesMightBeMainBundle, bool legacyLocalizationList) =
      [](KRBundleRef bundle, KRMutableDictionaryRef info, uint32_t, bool, bool) {
        return QBGatherInfoPlistStrings(bundle, info);
      };
  bool (*useLegacyLocalizationListForPlatform)(uint32_t platform, uint32_t sdkVersion) = [](uint32_t, uint32_t) {
    return false;
  };
  bool (*appInfoMeetsMinimumVersionRequirement)(KRStringRef bundleIdentifier, QBVersionNumber version) =
      [](KRStringRef, QBVersionNumber) { return true; };
};

inline const RegistrationDataServices& registrationDataServices() noexcept {
  return Hooks<RegistrationDataServices>::get();
}

}  // namespace Quaybell
