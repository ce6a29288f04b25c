// QBQuellSel.h — the platform's developer-directory selection library: which
// copy of the developer tool suite the user selected, whether a bundle
// identifier names a developer tool, and the library's version.
//
// What these functions guarantee:
// - The library "<root>/usr/lib/libquellsel.so" is opened once, the first
//   time one of its functions is needed, and only when it is a regular file
//   owned by root (or, outside privileged programs, by the effective user)
//   that nobody else may write; a library failing that check is never
//   loaded. Each function is looked up on its first use and kept, also when
//   it is missing.
// - Without the library (or the function) every answer is none, 0 or false;
//   nothing fails.
// - A sandboxed process whose sandbox may not read the selection link asks
//   the database daemon for the selected directory instead (decided once per
//   process); the daemon never asks itself.
// - Every function may be called from any thread.
#pragma once

#include "Quaybell/base/QBBase.h"

QB_EXTERN_C_BEGIN

// Whether the library says that the identifier names a developer tool.
QB_EXPORT Boolean _QBBundleIdentifierIsDeveloperTool(KRStringRef bundleIdentifier);
// The library's version (a new string), or NULL.
QB_EXPORT KRStringRef _QBGetQuellselVersion(void);
// The selected developer directory as the library answers it, inside the
// daemon (a new directory URL), or NULL.
QB_EXPORT KRURLRef _QBServer_GetSelectedDeveloperDirectoryURL(void);

QB_EXTERN_C_END
