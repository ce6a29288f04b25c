// QBDDeviceIdentifierClient.h — the client's side of the device-identifier
// service (its table: QBDDeviceIdentifierServiceInterface.h): the daemon
// services the records call (tables/QBDaemonServices.h).
//
// - _QBDDeviceIdentifierService_getIdentifier(type, URL) asks
//   getIdentifierOfType:forApplicationAtURL: of the default domain's daemon
//   over a synchronous proxy that waits at most ten seconds: the UUID, or
//   none with the connection's error (-50 when the daemon answered nil).
// - _QBDDeviceIdentifierService_clearAllIdentifiersOfType(type) sends the
//   one-way clear and waits for nothing.
#pragma once

namespace Quaybell::DeviceIdentifier {

// Installs the two calls (once, when the library installs its bodies).
void installDeviceIdentifierClient();

}  // namespace Quaybell::DeviceIdentifier
