// Registration asks the daemon's known-trusted check through its hooks.
#include "Quaybell/security/QBTrustedSignature.h"
#include "registration/QBRegistrationSecurityServices.h"

namespace {

const bool gTrustHooksInstalled = [] {
  using Quaybell::Hooks;
  using Quaybell::RegistrationSecurityServices;
  RegistrationSecurityServices bodies = Hooks<RegistrationSecurityServices>::get();
  bodies._QBServer_IsURLKnownTrusted = &_QBServer_IsURLKnownTrusted;
  Hooks<RegistrationSecurityServices>::install(bodies);
  return true;
}();

}  // namespace
