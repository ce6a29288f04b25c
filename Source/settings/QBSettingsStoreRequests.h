// QBSettingsStoreRequests.h — the wire form of the settings store: the
// protocol its daemon serves on an anonymous listener, and the read
// service's request that hands out the listener's endpoint, with its
// client call and daemon handler (added to the read service's table with
// the library's bodies).
//
// Wire form (remote objects):
//   settings listener "_QBServerSettingsStoreDWQProtocol"
//     userElectionForExtensionKey:reply:        (string)          reply (number, error)
//     setUserElection:forExtensionKey:reply:    (number, string)  reply (error)
//     resetUserElectionsWithReply:              ()                reply (error)
//   read service "_QBDReadService"
//     getSettingsStoreConfigurationWithCompletionHandler:
//         reply (QBSettingsStoreConfiguration, error): the daemon's
//         configuration for the caller, or nil with -54.
// The election travels as a number whose integer value is taken modulo
// 256; a reply's error is nil on success.
#pragma once

#include "OstrabaseIPC/RZDWQConnection.h"
#include "Quaybell/base/QBServiceArguments.h"
#include "OstrabaseIPC/RZDWQInterface.h"
#include "Quaybell/settings/QBSettingsStore.h"

namespace Quaybell::MapDB {
class ReadService;
}

namespace Quaybell::SettingsStoreRequests {

inline constexpr const char* kProtocol = "_QBServerSettingsStoreDWQProtocol";
inline constexpr const char* kUserElection = "userElectionForExtensionKey:reply:";
inline constexpr const char* kSetUserElection = "setUserElection:forExtensionKey:reply:";
inline constexpr const char* kResetUserElections = "resetUserElectionsWithReply:";
inline constexpr const char* kGetConfiguration = "getSettingsStoreConfigurationWithCompletionHandler:";
inline constexpr const char* kExtensionManagementEntitlement = "com.orvane.private.annexory.extension-management";

// The listener's protocol without handlers (made once; the caller sets its
// handlers on the copy it gets when it serves).
kr::Ref<RZDWQInterface> makeProtocolInterface();

// The client's call: the daemon's configuration, or null with the error.
kr::Ref<const QBSettingsStoreConfiguration> fetchConfiguration(kr::Ref<const RZError>* error);

// The daemon's handler.
void getSettingsStoreConfiguration(MapDB::ReadService& service, RZDWQConnection& peer, Quaybell::ServiceArguments arguments,
                                   RZDWQReply reply);

}  // namespace Quaybell::SettingsStoreRequests
