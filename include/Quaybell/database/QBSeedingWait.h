// QBSeedingWait.h — waiting until the daemon's database is seeded.
//
// The wait asks the daemon for its session status (_QBGetStatus) and never
// fails: it returns when the database is seeded, when the daemon was not
// seeding after a one-second grace, or when the limit runs out (a limit that
// is not a finite number is 60 seconds), and logs which. While the daemon
// seeds it waits for kQBNotificationDatabaseSeedingComplete, blocking the
// calling thread; the notification's handler runs on a global queue.
#pragma once

#include "Quaybell/base/QBBase.h"

inline constexpr const char* kQBNotificationDatabaseSeedingStart = "com.orvane.Quaybell.DatabaseSeedingStart";
inline constexpr const char* kQBNotificationDatabaseSeedingComplete = "com.orvane.Quaybell.DatabaseSeedingComplete";

QB_EXTERN_C_BEGIN

QB_EXPORT void _QBWaitUntilSeedingComplete(double seconds);
QB_EXPORT void blockWhileSeedingDatabase(double seconds);

QB_EXTERN_C_END
