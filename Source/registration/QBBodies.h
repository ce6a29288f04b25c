// QBBodies.h — what the registration subsystem installs: its bodies of the
// contracts of the layers below it (Quaybell::Hooks records, hook slots,
// service-table requests, class and observer registrations), one function
// per source file that has any. installRegistrationBodies() calls them in the order
// of their files' names; the library's initialisation calls each
// subsystem's function in layer order (library/QBLibrary.h). Installing
// twice is harmless: each function installs the same set again.
#pragma once

namespace Quaybell::Installation {

void installRegistrationBodies();

void installBundleNeedsRegistration();  // QBBundleNeedsRegistration.cpp
void installClaimRegistration();  // QBClaimRegistration.cpp
void installContainerState();  // QBContainerState.cpp
void installExtensionPointRegistration();  // QBExtensionPointRegistration.cpp
void installFindOrRegister();  // QBFindOrRegister.cpp
void installFindOrRegisterServices();  // QBFindOrRegisterServices.cpp
void installInstallMachinerySync();  // QBInstallMachinerySync.cpp
void installPrecondition();  // QBPrecondition.cpp
void installRegistrationDispatch();  // QBRegistrationDispatch.cpp
void installRegistrationEntryPoints();  // QBRegistrationEntryPoints.cpp
void installRegistrationRequests();  // QBRegistrationRequests.cpp
void installUnregistration();  // QBUnregistration.cpp

}  // namespace Quaybell::Installation
