// QBLaunchSandboxExtension.h — the read sandbox extension a launch hands to
// the application it starts (a template's proxy gets one for its bundle).
#pragma once

#include "Kelvane/KRBase.h"

// A read sandbox extension for the item at the path (owned token string),
// or null when there is no path or the platform refuses. The token is a
// capability: it is never logged.
KRStringRef sandboxExtensionForPath(KRStringRef path);
