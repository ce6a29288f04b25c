// The trusted-signature service's start in the daemon.
#include "QBDTrustedSignatureService.h"

#include "Quaybell/base/QBLogging.h"
#include "registration/QBRegistrationRequests.h"

// Static initialisers register the client class and a starter under the service's name as this
// code loads. The service object is not made then.
RZ_REGISTER_CLASS(_QBDTrustedSignatureClient, _QBDClient);

namespace Quaybell::Daemon {

namespace {

const bool gClient = registerClientClass<_QBDTrustedSignatureClient>();

struct InstallStarter {
  InstallStarter() {
    // Each call of the starter makes a new service, shared by the returned implementation and its
    // served interface.
    setServiceStarter("_QBDTrustedSignatureService", [] {
      auto service = std::make_shared<TrustedSignatureService>();
      return ServiceImplementation{
          service, Registration::trustedSignatureTable().makeServedInterface(service, *_QBDefaultLog()), {}};
    });
  }
} gInstallStarter;

}  // namespace

}  // namespace Quaybell::Daemon
