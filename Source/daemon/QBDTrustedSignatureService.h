// QBDTrustedSignatureService.h — the trusted-signature service
// "trustedsignatures" (connection type 8) as the daemon's framework runs it.
// Its table is registration's (Registration::trustedSignatureTable, which
// registration's client calls through); security adds the handlers there
// (security/QBTrustedSignatureRequests.h). Requests run on the service's
// concurrent queue.
#pragma once

#include "daemon/QBDService.h"

#include <string_view>

namespace Quaybell::Daemon {

// The daemon's side of the trusted-signature service: no state of its own.
class TrustedSignatureService {
 public:
  // Logs the refusal of `request` from `peer` ("trustedsignatures refused
  // …") and answers `reply` (when it has one) with `error` in its error
  // place (ServiceTable::refuse).
  void refuse(const RZDWQConnection& peer, std::string_view request, std::string_view reason, RZDWQReply& reply,
              kr::Ref<const RZError> error) const;
};

}  // namespace Quaybell::Daemon

// An accepted client of the trusted-signature service.
class _QBDTrustedSignatureClient final : public _QBDClient {
  RZ_DECLARE_CLASS(_QBDTrustedSignatureClient);
  using _QBDClient::_QBDClient;
};
