// The seams of the session subsystem toward the subsystems above it.
#include "session/QBSessionSeams.h"
#include "Quaybell/base/QBErrors.h"

#include <atomic>

namespace {
QB_NODISCARD OSStatus absentOPTCInstaller() { return kQBWindowServerUnavailableErr; }
std::atomic<Quaybell::Session::OPTCHandlerInstaller> gInstaller{&absentOPTCInstaller};
}  // namespace

namespace Quaybell::Session {

void setSystemLevelOPTCHandlerInstaller(OPTCHandlerInstaller installer) noexcept {
  gInstaller.store(installer ? installer : &absentOPTCInstaller);
}

bool systemLevelOPTCHandlerInstallerInstalled() noexcept { return gInstaller.load() != &absentOPTCInstaller; }

OSStatus installSystemLevelOPTCHandler() { return gInstaller.load()(); }

}  // namespace Quaybell::Session
