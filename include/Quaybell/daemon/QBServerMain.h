// QBServerMain.h — the database daemon's entry: the whole body of `qbd`.
//
// _QBServerMain marks the process as the server, opens or builds its
// database (handing seeding to the seeding hook), hands the package
// extensions to the kernel, starts the services, registers for the
// language-preferences notification and runs the main run loop for the rest
// of the process's life. A language change ends the daemon once seeding,
// installations and the install-machinery synchronisation are over: it
// saves at once and exits with status 0. A stop signal (SIGTERM, SIGINT)
// ends it the same way, so that a stop never loses work a save has not
// written yet.
#pragma once

#include "Quaybell/base/QBBase.h"

#include <functional>

QB_EXTERN_C_BEGIN

// Runs the daemon; returns 0 only if the main run loop returns.
QB_EXPORT int _QBServerMain(void);

QB_EXTERN_C_END

namespace Quaybell::Daemon {

// What the daemon's start hands to subsystems built above it or not yet
// built. Unset members are absent: the default open below, or nothing.
struct ServerHooks {
  // Runs inside the bootstrap, with write access held: opens the store file
  // (or makes an empty database), installs it and seeds it (handing long
  // work to a queue inside the seeding group). Unset: the bootstrap opens
  // the store file as it is, or makes an empty database.
  std::function<void()> seedLocalDatabase;
  // The servers of a full instance (not of the lightweight system server;
  // the persona database is made without a hook).
  std::function<void()> startTranslocationServer;
  std::function<void()> beginProvidingVisualizationArchives;
  std::function<void()> startAnalytics;
};
// Installs the hooks (before _QBServerMain); the library's initialisation
// installs the real ones.
QB_EXPORT void setServerHooks(ServerHooks hooks);
// The hooks in force.
ServerHooks serverHooks();

// The seeding body that qbd installs as seedLocalDatabase: registration's
// database builder (on the registration I/O queue) opens the store file and,
// when it is not seeded for the running system, seeds it.
QB_EXPORT void seedLocalDatabaseWithBuilder();

// The notification that ends the daemon.
inline constexpr const char* kLanguagePreferencesChangedNotification = "OrvaneLanguagePreferencesChangedNotification";

// The notification's callback: waits for the three groups, saves, exits 0.
[[noreturn]] QB_EXPORT void languagePrefChanged();

}  // namespace Quaybell::Daemon
