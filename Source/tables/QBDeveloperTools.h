// QBDeveloperTools.h — the engine's side of developer tools
// (Quaybell/tables/QBDeveloperTools.h): the cleaning step that rewrites the
// bundles' developer-tool flags, and the read service's request for the
// selected developer directory.
//
// Wire form: the read service "mapdb" (database/QBDReadServiceInterface.h)
// serves getSelectedDeveloperDirectoryURLWithCompletionHandler: (no
// arguments) with reply (URL or none): the daemon's own answer from the
// selection library. A client waits at most the read service's reply limit;
// a reply that is not a file URL counts as none.
#pragma once

#include <string>

#include "Kelvane/KRURL.h"
#include "Quaybell/tables/QBDeveloperTools.h"

namespace Quaybell::DeveloperTools {

inline constexpr const char* kGetSelectedDeveloperDirectoryURL =
    "getSelectedDeveloperDirectoryURLWithCompletionHandler:";

// The daemon's selected developer directory, asked through the read service
// of the process's session; none when the daemon gives none or does not
// answer. Installed as the selection library's question to the daemon.
kr::Ref<KRURLRef> copySelectedDeveloperDirectoryFromDaemon();

// The file-system path of a file URL; empty for none.
std::string pathOf(KRURLRef url);

// Sets or clears the developer-tool flag of every bundle with an identifier
// to the selection library's answer, writing only the bundles whose flag
// changes. The units are collected before any is written.
void updateDeveloperToolFlags(_QBDatabase* db);

}  // namespace Quaybell::DeveloperTools
