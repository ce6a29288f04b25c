// QBTrustedPaths.h — the locations whose bundles register trusted: the
// platform's application and library folders.
//
// - A path is trusted when its resolved form (links followed, "." and ".."
//   applied: Kelvane/KRSafePath.h) lies inside one of the trusted folders
//   under the platform root (QB_ROOT), compared by whole components and with
//   case kept: "/System/ApplicationsX/Mail.app" is not inside
//   "/System/Applications", and "/applications/Mail.app" is not inside
//   "/Applications". Folders written with a closing "/" trust what lies below
//   them; the others trust themselves too.
// - A URL is trusted only when it is a file URL whose path can be made
//   (at most 1,023 bytes).
// Every function keeps no state and may be called from any thread; each
// resolves the path anew (the file system may have changed).
#pragma once

#include "Quaybell/base/QBBase.h"

QB_EXTERN_C_BEGIN

QB_EXPORT Boolean _QBPathIsTrusted(const char* path);
QB_EXPORT Boolean _QBURLIsAlwaysTrusted(KRURLRef url);

QB_EXTERN_C_END
