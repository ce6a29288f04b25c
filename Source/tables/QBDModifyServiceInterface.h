// QBDModifyServiceInterface.h — the interface of the daemon's modify service
// "modifydb" as one table (selector, classes of each argument and reply
// argument, handler), shared by the daemon's side (QBDModifyService.h) and
// the client's (QBDModifyServiceClient.h).
//
// Wire form (remote objects, OstrabaseIPC/RZDWQConnection.h):
//   modify service "_QBDModifyService" (named service of connection type 1)
//     registerContainerURL:completionHandler: (file URL)
//         reply (container unit, error): the unit of the container of the
//         volume that holds the URL's item, registered when it was not yet;
//         0 and the error when it cannot be.
//     removeContainer: (container unit), one-way: the daemon removes the
//         container when it finds it gone itself.
//
// A subsystem above the tables adds its requests of the modify service to
// modifyServiceTable() when the library installs its bodies (QBServiceTable.h).
#pragma once

#include "base/QBServiceTable.h"

namespace Quaybell::ModifyDB {

class ModifyService;

inline constexpr const char* kServiceName = "modifydb";
inline constexpr const char* kRegisterContainerURL = "registerContainerURL:completionHandler:";
inline constexpr const char* kRemoveContainer = "removeContainer:";

// The table, made on first use and never freed.
ServiceTable<ModifyService>& modifyServiceTable();

// The interface without handlers (a client's remote interface).
kr::Ref<RZDWQInterface> makeModifyServiceInterface();

}  // namespace Quaybell::ModifyDB
