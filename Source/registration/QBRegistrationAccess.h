// QBRegistrationAccess.h — what the daemon lets another process ask of a
// registration it sends (registerItemInfo). The options and the installation
// data a client sends are claims, never facts: the daemon decides them again
// from what it knows of the peer and of the bundle on disk.
//
// admitRegistration(peer, URL, action, options, installation dictionary or
// none) → an Admission:
// - Refused (kQBUnitNotStoredErr, with the reason logged by the handler):
//   a peer with an app container; kQBRegisterAnyClass (any bundle class, its
//   declarations counted as core: only the daemon's own code may ask it);
//   kQBRegisterInstallation outside the system instance or from a peer whose
//   allowed install calls do not list "InstallForQuaybell"; an installation
//   dictionary from such a peer, except the library form of a system-library
//   registration ({"KRBundleIdentifier": a library identifier}, rebuilt from
//   the identifier); kQBRegisterTrusted from a sandboxed peer without
//   "com.orvane.private.quaybell.cansetapplicationstrusted" for a bundle
//   outside the always-trusted places.
// - kQBRegisterTrustDecided is always dropped: the daemon makes the trust
//   test itself. kQBRegisterTrusted is kept (keepsTrustedBit) for a peer
//   with the trusted-registration entitlement, for a bundle in an
//   always-trusted place, and otherwise only while the bundle's item carries
//   no quarantine record (security's test; a record that cannot be read
//   counts as one). The same test decides the trusted bit of a retry after
//   -10675 and of a process's registration of itself.
//   With kQBRegisterAskSignatureTrust a bundle still untrusted becomes
//   trusted when the daemon knows it trusted by its signature.
// - Every other bit travels unchanged.
//
// accessRefusal(peer, URL or none, options) is the rule that registration
// and unregistration (unregisterBundleUnit, with no URL) share: the reason
// the peer is refused, or none. A peer with an app container is refused
// everything; kQBRegisterInstallation needs the installation right;
// kQBRegisterTrusted from a sandboxed peer without the trusted-registration
// entitlement needs a URL in an always-trusted place (so an unregistration
// asking it is refused).
//
// extensionPointRefusal(peer, identifier) is the rule for a client's
// registration or removal of an extension point: a peer with an app
// container is refused; a point whose identifier begins with "com.orvane."
// needs "com.orvane.private.stratabase.definesExtensionPoint", the right a
// bundle needs to declare one (_QBMayDeclareExtensionPoint). The reason, or
// none.
#pragma once

#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRURL.h"
#include "Quaybell/base/QBBase.h"

class RZDWQConnection;

namespace Quaybell::Registration {

// What the daemon knows of the peer.
struct PeerFacts {
  bool sandboxed = false;
  bool hasAppContainer = false;
  bool mayRegisterTrusted = false;        // holds the trusted-registration entitlement
  bool mayRegisterInstallations = false;  // allowed "InstallForQuaybell", in the system instance
};

// The facts a request of these options needs (entitlements are read only
// when the decision depends on them: the trusted-registration entitlement of
// a sandboxed peer or of a request asking the trusted bit, the installation
// right when the request asks an installation or carries installation
// data).
PeerFacts peerFacts(const RZDWQConnection& peer, uint32_t options, bool hasInstallationDictionary);

struct Admission {
  OSStatus status = 0;           // 0, or the refusal's status
  const char* reason = nullptr;  // the refusal's reason
  uint32_t options = 0;          // the options the daemon registers with
  kr::Ref<KRDictionaryRef> installationDictionary;  // the one kept, or null
};

const char* accessRefusal(const PeerFacts& peer, KRURLRef url, uint32_t options);

// Whether a registration of the URL asking kQBRegisterTrusted keeps it (the
// facts read for options holding kQBRegisterTrusted).
bool keepsTrustedBit(const PeerFacts& peer, KRURLRef url);

const char* extensionPointRefusal(const RZDWQConnection& peer, KRStringRef identifier);

Admission admitRegistration(const PeerFacts& peer, KRURLRef url, uint32_t action, uint32_t options,
                            KRDictionaryRef installationDictionary);

}  // namespace Quaybell::Registration
