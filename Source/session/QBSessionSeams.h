// QBSessionSeams.h — what the session subsystem asks of subsystems above it,
// installed by them: until they do, each answers as an absent one would.
#pragma once

#include "Quaybell/base/QBBase.h"

namespace Quaybell::Session {

// Installs the system-level handler of the "optc" event (open core); -3296
// until the open subsystem installs the real one.
using OPTCHandlerInstaller = OSStatus (*)();
void setSystemLevelOPTCHandlerInstaller(OPTCHandlerInstaller installer) noexcept;
bool systemLevelOPTCHandlerInstallerInstalled() noexcept;
QB_NODISCARD OSStatus installSystemLevelOPTCHandler();

}  // namespace Quaybell::Session
