// QBSystemVersion.h — where the running system's version comes from.
//
// The system-version dictionary holds "ProductVersion" and
// "ProductBuildVersion" strings. It is read from the property list
// <root>/System/Library/CoreServices/SystemVersion.plist (root: the platform
// root, QB_ROOT) when that file exists, otherwise from the machine's
// /etc/os-release (VERSION_ID and BUILD_ID). Files larger than 64 KiB are not
// read. The process-wide cache of QBVersionNumber.h reads it once.
#pragma once

#include <string>
#include <string_view>

#include "Kelvane/KRBase.h"

namespace Quaybell {

// A new dictionary with whichever of the two keys the sources give, or null
// when neither source can be read.
kr::Ref<KRDictionaryRef> copySystemVersionDictionary();

// The value of one variable of an os-release text (unquoted, with its
// backslash escapes resolved); empty when absent. Lines are "NAME=value",
// values optionally in single or double quotes; "#" lines are comments.
std::string osReleaseValue(std::string_view text, std::string_view name);

}  // namespace Quaybell
