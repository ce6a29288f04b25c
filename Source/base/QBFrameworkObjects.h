// QBFrameworkObjects.h — the library's own objects (Quaybell/base/QBFrameworkObjects.h)
// and the current user's home folder.
#pragma once

#include "Quaybell/base/QBFrameworkObjects.h"

// The current user's home folder (under the platform root), found once per
// process; null when the user database has no entry for the user (borrowed).
KRStringRef GetHomeDirectoryPath();
