// QBInfoPlistStrings.h — the least form of the string localizer's gathering
// of a bundle's localized strings for registration: each localization's
// InfoPlist.strings, read as outside input. The localizer (URL properties,
// QBURLPropertyServices.h) replaces it when the library installs its bodies.
//
// Guarantees: a strings file is read only as the bundle resolves it inside
// its own "<localization>.lproj" folder and only up to kKRBundleMaxInfoPlistSize
// bytes; only entries from a string to a string are kept, and a localization
// without any is left out.
#pragma once

#include "Kelvane/KRBundle.h"
#include "Kelvane/KRDictionary.h"

namespace Quaybell {

// "_QBLocalizedStringsDictionary": localization → key → string.
KRStringRef kQBLocalizedStringsDictionaryKey();

// Puts the strings under that key of the Info dictionary; false (and the
// dictionary unchanged) when no localization gave a string.
bool QBGatherInfoPlistStrings(KRBundleRef bundle, KRMutableDictionaryRef info);

}  // namespace Quaybell
