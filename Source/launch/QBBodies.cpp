#include "launch/QBBodies.h"

void Quaybell::Installation::installLaunchBodies() {
  installLaunchArchitectures();
  installLaunchCompletion();
  installLaunchSupportChecks();
}
