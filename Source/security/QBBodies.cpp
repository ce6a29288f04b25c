#include "security/QBBodies.h"

void Quaybell::Installation::installSecurityBodies() {
  installApplicationRestrictionsManager();
  installQuarantine();
  installRegistrationHooks();
  installRiskPolicy();
  installTranslocation();
  installTrustedSignatureRequests();
  installYBRSupport();
}
