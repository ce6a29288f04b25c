// QBDTrustedSignatureService.h — the trusted-signature service
// "trustedsignatures" (connection type 8) as the daemon's framework runs it.
// Its table is registration's (Registration::trustedSignatureTable, which
// registration's client calls through); security adds the handlers there
// (security/QBTrustedSignatureRequests.h). Requests run on the service's
// concurrent queue.
#pragma once

#include "daemon/QBDService.h"

namespace Quaybell::Daemon {

// The daemon's side of the trusted-signature service: no state of its own.
class TrustedSignatureService {};

}  // namespace Quaybell::Daemon

// An accepted client of the trusted-signature service.
class _QBDTrustedSignatureClient final : public _QBDClient {
  RZ_DECLARE_CLASS(_QBDTrustedSignatureClient);
  using _QBDClient::_QBDClient;
};
