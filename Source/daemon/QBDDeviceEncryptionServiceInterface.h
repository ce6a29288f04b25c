// QBDDeviceEncryptionServiceInterface.h — the interface of the daemon's
// device-encryption service "encryption" (connection type 12) as one table
// (selector, classes of each argument and reply argument, handler), shared
// by the daemon's side (QBDDeviceEncryptionService.h) and the client's
// (QBDDeviceEncryptionClient.h). The service exists only in the system
// instance (always privileged).
//
// Wire form (remote objects, protocol "_QBDDeviceEncryptionServiceProtocol"):
//   encryptData:reply: (data) → reply (package, error)
//   decryptData:reply: (package) → reply (data, error)
// A peer without "com.orvane.private.stratabase.canUseDeviceEncryptionService"
// is refused at connection, so it never hears a message.
#pragma once

#include "base/QBServiceTable.h"
#include "database/QBMapDBDomain.h"

namespace Quaybell::DeviceEncryption {

class DeviceEncryptionService;

inline constexpr const char* kServiceName = "encryption";
inline constexpr const char* kEncryptData = "encryptData:reply:";
inline constexpr const char* kDecryptData = "decryptData:reply:";
inline constexpr const char* kEntitlement = "com.orvane.private.stratabase.canUseDeviceEncryptionService";

// The table, made on first use and never freed.
ServiceTable<DeviceEncryptionService>& deviceEncryptionTable();
// The interface without handlers (a client's remote interface).
kr::Ref<RZDWQInterface> makeDeviceEncryptionInterface();
// The service as its clients see it ("_QBDDeviceEncryptionService",
// connection type 12, always privileged).
const QBDServiceClass& deviceEncryptionServiceClass();

}  // namespace Quaybell::DeviceEncryption
