// QBDDeviceEncryptionClient.h — the client's side of the device-encryption
// service (its table: QBDDeviceEncryptionServiceInterface.h): the exported
// secret-management calls (Quaybell/daemon/QBSecretManagement.h) and the
// daemon service the records decrypt store metadata through.
//
// - The asynchronous calls send to the system instance's service and call
//   their reply once: with the reply's data and error, or with the
//   connection's error.
// - The synchronous decryption waits at most ten seconds.
// - The records' decryption (tables/QBDaemonServices.h) decrypts in process
//   in the instance that holds the key, elsewhere through the service.
#pragma once

namespace Quaybell::DeviceEncryption {

// Installs the records' decryption (once, when the library installs its
// bodies).
void installDeviceEncryptionClient();

}  // namespace Quaybell::DeviceEncryption
