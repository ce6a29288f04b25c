// The trusted-signature service's start in the daemon.
#include "QBDTrustedSignatureService.h"

#include "Quaybell/base/QBLogging.h"
#include "registration/QBRegistrationRequests.h"
#include "daemon/QBBodies.h"

RZ_REGISTER_CLASS(_QBDTrustedSignatureClient, _QBDClient);

namespace Quaybell::Daemon {

namespace {

void registerClient() { (void)registerClientClass<_QBDTrustedSignatureClient>(); }

void installStarter() {
  setServiceStarter("_QBDTrustedSignatureService", [] {
    auto service = std::make_shared<TrustedSignatureService>();
    return ServiceImplementation{
        service, Registration::trustedSignatureTable().makeServedInterface(service, *_QBDefaultLog()), {}};
  });
}

}  // namespace

}  // namespace Quaybell::Daemon

void Quaybell::Installation::installQBDTrustedSignatureService() {
  Quaybell::Daemon::registerClient();
  Quaybell::Daemon::installStarter();
}
