// QBQuellSel.h — the engine's side of the developer-directory selection
// library (Quaybell/base/QBQuellSel.h): the selected directory for this
// process, the path test of the library, and where the daemon's answer comes
// from in a client.
#pragma once

#include <functional>

#include "Kelvane/KRURL.h"
#include "Quaybell/base/QBQuellSel.h"

namespace Quaybell::QuellSel {

// The selected developer directory (a directory URL), or null: from the
// daemon when this process must ask it (currentProcessMustUseQBD), else from
// the library.
kr::Ref<KRURLRef> getSelectedDeveloperDirectoryURL();
// Whether the bundle path lies in the developer directory, as the library
// answers; false without the library or the function.
bool developerDirectoryMatchesPath(const char* developerDirectory, const char* bundlePath);
// Whether this process asks the daemon for the selected directory: never
// the daemon, never an unsandboxed process; a sandboxed one when its sandbox
// may not read the selection link "<root>/var/db/forgebench_select_link".
// Decided once.
bool currentProcessMustUseQBD();

// The client's question to the daemon (its read service), installed by the
// database subsystem; absent, the answer is none.
using DaemonDirectoryAsker = std::function<kr::Ref<KRURLRef>()>;
void setDaemonDirectoryAsker(DaemonDirectoryAsker asker);
bool daemonDirectoryAskerInstalled();

}  // namespace Quaybell::QuellSel
