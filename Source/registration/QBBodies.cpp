#include "registration/QBBodies.h"

void Quaybell::Installation::installRegistrationBodies() {
  installBundleNeedsRegistration();
  installClaimRegistration();
  installContainerState();
  installExtensionPointRegistration();
  installFindOrRegister();
  installFindOrRegisterServices();
  installInstallMachinerySync();
  installPrecondition();
  installRegistrationDispatch();
  installRegistrationEntryPoints();
  installRegistrationRequests();
  installUnregistration();
}
