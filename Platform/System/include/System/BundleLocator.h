// BundleLocator.h — finding the bundle folder that holds an executable.
//
// A bundle folder here is a directory whose name has a path extension
// (".app", ".appex", ".bundle", ".plugin", ...) and which holds an Info.plist
// either in Contents/ or at its top. The nearest such folder above the
// executable wins, so an extension inside an application answers the
// extension. The walk reads only the given path's ancestors; it neither
// resolves links nor follows ".." (an executable path from the kernel is
// already canonical), and a relative path has no bundle.
#pragma once

#include "Kelvane/KRBase.h"

#include <string>
#include <string_view>

namespace sys {

// The path of the nearest enclosing bundle folder, or empty.
KR_EXPORT std::string enclosingBundlePath(std::string_view executablePath);

}  // namespace sys
