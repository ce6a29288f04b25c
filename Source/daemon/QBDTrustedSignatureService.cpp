// The trusted-signature service's start in the daemon.
#include "QBDTrustedSignatureService.h"

#include "Quaybell/base/QBLogging.h"
#include "registration/QBRegistrationRequests.h"
#include "daemon/QBBodies.h"

// Static initialisers register the client class and a starter under the service's name as this
// code loads. The service object is not made then.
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

void TrustedSignatureService::refuse(const RZDWQConnection& peer, std::string_view request, std::string_view reason,
                                     RZDWQReply& reply, kr::Ref<const RZError> error) const {
  Registration::trustedSignatureTable().refuse(*_QBDefaultLog(), peer, request, reason, reply, std::move(error));
}

}  // namespace Quaybell::Daemon

void Quaybell::Installation::installQBDTrustedSignatureService() {
  Quaybell::Daemon::registerClient();
  Quaybell::Daemon::installStarter();
}
