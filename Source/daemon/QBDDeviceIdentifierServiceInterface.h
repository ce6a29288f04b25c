// QBDDeviceIdentifierServiceInterface.h — the interface of the daemon's
// device-identifier service "advertisingidentifiers" (connection type 7) as
// one table (selector, classes of each argument and reply argument,
// handler), shared by the daemon's side (QBDDeviceIdentifierService.h) and
// the client's (QBDDeviceIdentifierClient.h).
//
// Wire form (remote objects, protocol "_QBDDeviceIdentifierProtocol"):
//   getIdentifierOfType:completionHandler: (type) → reply (UUID)
//   getIdentifierOfType:forApplicationAtURL:completionHandler: (type, URL)
//       → reply (UUID)
//   getIdentifierOfType:vendorName:completionHandler: (type, vendor name)
//       → reply (UUID)
//   clearAllIdentifiersOfType: (type), one-way
// Types: 0 identifier for vendor, 1 advertising identifier (always the null
// UUID here), 2 seed data (never answered). Unentitled and invalid requests
// are answered nil after a log line.
#pragma once

#include <cstdint>

#include "base/QBServiceTable.h"
#include "database/QBMapDBDomain.h"

namespace Quaybell::DeviceIdentifier {

class DeviceIdentifierService;

enum : int64_t { kIdentifierForVendor = 0, kAdvertisingIdentifier = 1, kVendorSeedData = 2 };

inline constexpr const char* kServiceName = "advertisingidentifiers";
inline constexpr const char* kGetIdentifier = "getIdentifierOfType:completionHandler:";
inline constexpr const char* kGetIdentifierForApplication = "getIdentifierOfType:forApplicationAtURL:completionHandler:";
inline constexpr const char* kGetIdentifierForVendorName = "getIdentifierOfType:vendorName:completionHandler:";
inline constexpr const char* kClearAllIdentifiers = "clearAllIdentifiersOfType:";

inline constexpr const char* kVendorEntitlement = "com.orvane.qbapplicationproxy.deviceidentifierforvendor";
inline constexpr const char* kClearVendorEntitlement = "com.orvane.quaybell.clearvendorid";
inline constexpr const char* kClearAdvertisingEntitlement = "com.orvane.quaybell.clearadvertisingid";

// The table, made on first use and never freed.
ServiceTable<DeviceIdentifierService>& deviceIdentifierTable();
// The interface without handlers (a client's remote interface).
kr::Ref<RZDWQInterface> makeDeviceIdentifierInterface();
// The service as its clients see it ("_QBDDeviceIdentifierService",
// connection type 7).
const QBDServiceClass& deviceIdentifierServiceClass();

}  // namespace Quaybell::DeviceIdentifier
