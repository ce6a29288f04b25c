// PlatformPaths.h — where the platform's folders lie on this machine.
//
// The platform's folders ("/System/Library/…", "/Library/…", a user's
// "~/Library/…") live under one root folder: QB_ROOT from the environment when
// it is an absolute path, else "/". A user's home is $HOME for the effective
// user (when set and absolute), else the home folder of the user's account
// entry; it is placed under the root like every other platform folder. The
// environment is read at every call (through Kelvane/KREnvironment.h, so a
// program started with raised privileges ignores it), so tests can change it between
// calls. These are Kelvane's places (Kelvane/KRPlaces.h) in the form this
// layer uses, with $HOME taking precedence over the user database for the
// effective user. Nothing here creates or checks a folder: see PrivateFiles.h.
#pragma once

#include "Kelvane/KRBase.h"

#include <sys/types.h>

#include <string>
#include <string_view>

namespace sec {

// The root folder, without a trailing "/" unless it is "/" itself.
KR_EXPORT std::string platformRoot();
// An absolute platform path placed under the root ("/System/Library" becomes
// "<root>/System/Library").
KR_EXPORT std::string inPlatformRoot(std::string_view absolutePath);
// The home folder of a user, under the root; empty when the user has none.
KR_EXPORT std::string userHome(uid_t uid);
// userHome(uid) followed by "/Library".
KR_EXPORT std::string userLibrary(uid_t uid);

}  // namespace sec
