#include "registration/QBBodies.h"

void Quaybell::Installation::installRegistrationBodies() {
  installBundleNeedsRegistration();
  installClaimRegistration();
  installContainerState();
  installExtensionPointRegistration();
  installFindOrRegister();
  installInstallMachinerySync();
  installRegistrationDispatch();
  installRegistrationEntryPoints();
  installRegistrationRequests();
  installUnregistration();
}
