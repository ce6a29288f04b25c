// QBTrustedSignatureRequests.h — the daemon's side of the trusted-signature
// service "trustedsignatures", added to its table
// (Registration::trustedSignatureTable) when the library installs its bodies.
//
//   trust:URL:completionHandler: — the system instance answers YES and stores
//     nothing; a peer without "com.orvane.private.quaybell.cansetapplicationstrusted"
//     gets -54; a file URL under an always-trusted location YES without a
//     signature; a quarantined item -10826; otherwise the signature is added
//     (or removed) in the user's database.
//   getIsTrustedForURL:completionHandler: — NO in the system instance; -54 for
//     an unentitled peer or a URL the peer cannot see; otherwise
//     _QBServer_IsURLKnownTrusted.
//   updateTrustExpirationDateForURL: — refreshes the date of the bundle's row,
//     for an entitled peer or the peer's own bundle (mayRefreshTrust); no reply.
// Signatures are computed only for file URLs the peer can see (-50, -54).
#pragma once

#include <optional>

#include "Kelvane/KRURL.h"
#include "Ostrabase/RZError.h"
#include "Quaybell/security/QBTrustedSignature.h"
#include "System/AuditToken.h"

namespace Quaybell::security {

struct TrustReply {
  bool success = false;
  kr::Ref<const RZError> error;
};

// The request bodies, for a peer with that entitlement answer and audit token.
TrustReply trust(bool trusted, KRURLRef url, bool peerEntitled, const audit_token_t& token);
void updateTrustExpirationDate(KRURLRef url, const audit_token_t& token);
// Whether a peer may refresh the trust of the bundle at url: an entitled
// peer any bundle's, any other peer only its own bundle's (peerBundle, the
// same file path once resolved); a refresh keeps a trust alive, so a stranger
// may not prolong another application's.
bool mayRefreshTrust(bool peerEntitled, KRURLRef peerBundle, KRURLRef url);
// The same rule for this process as a client, from its own entitlement and
// bundle (read once): false when the daemon would refuse its refresh of url,
// so the client need not ask. True when this process cannot tell (no token
// of its own): the daemon decides then.
bool thisProcessMayRefreshTrust(KRURLRef url);
std::optional<_QBTrustedSignature> trustedSignatureForURL(KRURLRef url, const audit_token_t& token,
                                                          kr::Ref<const RZError>* error);
// The follow-up of a registration with the trusted bit: trusts the bundle at
// url on the trusted-signature service's queue, as the daemon itself asks
// it (entitled, with its own audit token), and returns at once; `failed`
// hears the error when the trust is refused.
void trustRegisteredBundleURL(KRURLRef url, void (*failed)(KRURLRef url, const RZError* error));
// Whether the item at the file URL carries a quarantine record.
bool isURLQuarantined(KRURLRef url);

}  // namespace Quaybell::security
