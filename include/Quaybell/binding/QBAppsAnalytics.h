// QBAppsAnalytics.h — the start of the user's daemon's default-applications
// analytics (the daemon's start-up hook startAnalytics).
#pragma once

#include "Quaybell/base/QBBase.h"

QB_EXTERN_C_BEGIN

// Daemon only. In the user's daemon with the analytics library present,
// registers the repeating report; otherwise logs "Statwell library is not
// available." and registers nothing.
QB_EXPORT void _QBAppsAnalyticsStartListening(void);

QB_EXTERN_C_END
