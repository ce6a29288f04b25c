// QBRuntimeLibrary.h — opening a platform library at run time.
//
// The library file under the platform root is opened once, checked (a
// regular file of root, or outside privileged programs of the effective
// user, that nobody else may write) and loaded through that same descriptor,
// so it cannot be swapped between the check and the load. A missing,
// untrusted or unloadable library answers null; the reason is logged, except
// for a missing file, which is an absent service.
#pragma once

#include <string_view>

namespace Quaybell {

// dlopen's handle for the library at `platformPath` (an absolute platform
// path, taken under the root), opened with `mode`; null otherwise.
void* openRuntimeLibrary(std::string_view platformPath, int mode);

}  // namespace Quaybell
