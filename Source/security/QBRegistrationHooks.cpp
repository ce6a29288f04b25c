// Registration asks the daemon's known-trusted check, translocation and the
// trust of a bundle it registered trusted through its hooks.
#include <cstring>

#include "Dispatch/Queue.h"
#include "Quaybell/base/QBErrors.h"
#include "security/QBQuarantineForRegistration.h"
#include "Quaybell/security/QBTranslocation.h"
#include "Quaybell/security/QBTrustedSignature.h"
#include "daemon/QBDService.h"
#include "registration/QBRegistrationSecurityServices.h"
#include "System/AuditToken.h"
#include "security/QBTrustedSignatureRequests.h"
#include "security/QBBodies.h"

namespace {

// The trusted-signature service's own queue: the follow-up runs as one of
// its requests, asked by the daemon itself (entitled, seeing what it sees).
const dispatch::Queue& trustedSignatureQueue() {
  static const dispatch::Queue queue = [] {
    for (const Quaybell::Daemon::ServiceDescription& service : Quaybell::Daemon::services())
      if (std::strcmp(service.className, "_QBDTrustedSignatureService") == 0)
        return Quaybell::Daemon::serviceQueue(service);
    return dispatch::Queue::concurrent("Quaybell trusted signature queue");
  }();
  return queue;
}

}  // namespace

namespace Quaybell::security {

void trustRegisteredBundleURL(KRURLRef url, void (*failed)(KRURLRef url, const RZError* error)) {
  kr::Ref<KRURLRef> kept(url);
  trustedSignatureQueue().async([kept, failed] {
    // This process's token as it is now (the daemon is its own peer here).
    const audit_token_t self = sys::auditTokenForSelf().value_or(audit_token_t{});
    Quaybell::security::TrustReply answer = Quaybell::security::trust(true, kept.get(), true, self);
    if (answer.success || !failed) return;
    kr::Ref<const RZError> error = answer.error;
    if (!error) error = kr::Ref<const RZError>(kr::Error::errorWithDomain(RZOSStatusErrorDomain, kQBUnknownError));
    failed(kept.get(), error.get());
  });
}

}  // namespace Quaybell::security

namespace {

void installRegistrationHooks() {
  using Quaybell::Hooks;
  using Quaybell::RegistrationSecurityServices;
  RegistrationSecurityServices bodies = Hooks<RegistrationSecurityServices>::get();
  bodies._QBServer_IsURLKnownTrusted = &_QBServer_IsURLKnownTrusted;
  bodies._QBIsNodeTranslocated = &_QBIsNodeTranslocated;
  bodies._QBGetUntranslocatedNodeForNode = &_QBGetUntranslocatedNodeForNode;
  bodies._QBTrustRegisteredBundleURL = &Quaybell::security::trustRegisteredBundleURL;
  bodies._QBCopyNodeQuarantineProperties = &Quaybell::security::copyNodeQuarantineProperties;
  bodies._QBIgnoreQuarantine = &Quaybell::security::ignoreQuarantine;
  bodies._QBSetProcessQuarantineProperties = &Quaybell::security::setProcessQuarantineProperties;
  Hooks<RegistrationSecurityServices>::install(bodies);
}

}  // namespace

void Quaybell::Installation::installRegistrationHooks() {
  ::installRegistrationHooks();
}
