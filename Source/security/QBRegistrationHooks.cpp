// Registration asks the daemon's known-trusted check and translocation
// through its hooks.
#include "Quaybell/security/QBTranslocation.h"
#include "Quaybell/security/QBTrustedSignature.h"
#include "registration/QBRegistrationSecurityServices.h"

namespace {

const bool gRegistrationHooksInstalled = [] {
  using Quaybell::Hooks;
  using Quaybell::RegistrationSecurityServices;
  RegistrationSecurityServices bodies = Hooks<RegistrationSecurityServices>::get();
  bodies._QBServer_IsURLKnownTrusted = &_QBServer_IsURLKnownTrusted;
  bodies._QBIsNodeTranslocated = &_QBIsNodeTranslocated;
  bodies._QBGetUntranslocatedNodeForNode = &_QBGetUntranslocatedNodeForNode;
  Hooks<RegistrationSecurityServices>::install(bodies);
  return true;
}();

}  // namespace
