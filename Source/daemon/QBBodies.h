// QBBodies.h — what the daemon subsystem installs: its bodies of the
// contracts of the layers below it (Quaybell::Hooks records, hook slots,
// service-table requests, class and observer registrations), one function
// per source file that has any. installDaemonBodies() calls them in the order
// of their files' names; the library's initialisation calls each
// subsystem's function in layer order (library/QBLibrary.h). Installing
// twice is harmless: each function installs the same set again.
#pragma once

namespace Quaybell::Installation {

void installDaemonBodies();

void installQBDDeviceEncryptionService();  // QBDDeviceEncryptionService.cpp
void installQBDDeviceIdentifierService();  // QBDDeviceIdentifierService.cpp
void installQBDDisseminationClient();  // QBDDisseminationClient.cpp
void installQBDInstallationRequests();  // QBDInstallationRequests.cpp
void installQBDMaintenanceRequests();  // QBDMaintenanceRequests.cpp
void installQBDModifyClient();  // QBDModifyClient.cpp
void installQBDOpenService();  // QBDOpenService.cpp
void installQBDReadClient();  // QBDReadClient.cpp
void installQBDTrustedSignatureService();  // QBDTrustedSignatureService.cpp
void installDaemonClientRequests();  // QBDaemonClientRequests.cpp
void installServerInterface();  // QBServerInterface.cpp

}  // namespace Quaybell::Installation
