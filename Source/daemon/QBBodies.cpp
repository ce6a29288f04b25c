#include "daemon/QBBodies.h"

void Quaybell::Installation::installDaemonBodies() {
  installQBDDeviceEncryptionService();
  installQBDDeviceIdentifierService();
  installQBDDisseminationClient();
  installQBDInstallationRequests();
  installQBDMaintenanceRequests();
  installQBDModifyClient();
  installQBDOpenService();
  installQBDReadClient();
  installQBDTrustedSignatureService();
  installDaemonClientRequests();
  installServerInterface();
}
