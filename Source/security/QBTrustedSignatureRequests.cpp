// The daemon's answers to the trusted-signature service's requests: who may
// mark bundles trusted, which URLs are answered without computing anything,
// and the per-user database behind them.
#include "security/QBTrustedSignatureRequests.h"

#include <filesystem>
#include <string>

#include "filesystem/FSNode.h"
#include "Kelvane/KRNumber.h"
#include "Ostrabase/RZObject.h"
#include "Quaybell/base/QBCallerIdentity.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/base/QBEntitlementNames.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBUtils.h"
#include "Quaybell/registration/QBTrustedPaths.h"
#include "Quaybell/security/QBQuarantine.h"
#include "Quaybell/security/QBTrustedSignature.h"
#include "daemon/QBDTrustedSignatureService.h"
#include "filesystem/FSNodeSandbox.h"
#include "registration/QBRegistrationRequests.h"
#include "security/QBSecuritySupport.h"
#include "security/QBBodies.h"

namespace Quaybell::security {

namespace {

// Decides who may set or clear a bundle's trust, ask whether a URL is trusted, or refresh a
// trust's date, and carries out what is allowed. Each handler reads its arguments by position,
// settles whether the peer may ask, and then either refuses through the service or moves on to the
// work. The bodies trust and updateTrustExpirationDate both get the signature from
// trustedSignatureForURL, which tests the URL and the peer's view of it before computing anything,
// and only then open the shared database. addRequests binds the handlers to the service's table,
// so nothing here is reachable through that table until it has run.
constexpr const char* kSetTrustedEntitlement = Quaybell::entitlement::kCanRegisterApplicationAsTrusted;

bool isSystemInstance() { return __QBDefaultsGetSharedInstance()->proxyUIDForCurrentEffectiveUID() == 0; }

kr::Ref<const RZError> statusError(OSStatus status, const char* debugDescription = nullptr) {
  if (debugDescription)
    return kr::Ref<const RZError>(kr::Error::errorWithDomain(RZOSStatusErrorDomain, status, debugDescription));
  return kr::Ref<const RZError>(kr::Error::errorWithDomain(RZOSStatusErrorDomain, status));
}

kr::Ref<const kr::Object> boolean(bool value) {
  return kr::Ref<const kr::Object>(rz::object(value ? kKRBooleanTrue : kKRBooleanFalse));
}

// Null and non-file URLs drop out first, so _QBURLIsAlwaysTrusted is only asked about file URLs.
bool isAlwaysTrustedFileURL(KRURLRef url) { return url && isFileURL(url) && _QBURLIsAlwaysTrusted(url); }

// The order, result and then error, must match the reply classes given in addRequests. An empty
// reply is skipped instead of being called.
void reply2(RZDWQReply& reply, kr::Ref<const kr::Object> first, kr::Ref<const RZError> error) {
  if (reply) reply({std::move(first), kr::Ref<const kr::Object>(error.get())});
}

}  // namespace

// False also covers a null URL, a URL that yields no node and properties that cannot be read; the
// lookup error is dropped, so a caller cannot tell these from an item without quarantine.
bool isURLQuarantined(KRURLRef url) {
  if (!url) return false;
  kr::Ref<const RZError> ignored;
  kr::Ref<FSNode> node = FSNode::nodeWithURL(url, 0, &ignored);
  Boolean quarantined = false;
  return node && _QBCopyNodeQuarantineProperties(node.get(), &quarantined, nullptr) == 0 && quarantined;
}

std::optional<_QBTrustedSignature> trustedSignatureForURL(KRURLRef url, const audit_token_t& token,
                                                          kr::Ref<const RZError>* error) {
  if (!url || !isFileURL(url)) {
    if (error) *error = statusError(kQBParamErr, "url");
    return std::nullopt;
  }
  // The sandbox test uses the caller's token, not the daemon's own rights, and has to precede
  // initWithBundleURL, or the daemon would read a bundle on behalf of a peer that cannot see it.
  if (!FSNodeSandbox::canReadMetadataOfURLFromSandboxWithAuditToken(url, &token)) {
    if (error) *error = statusError(kQBPermissionErr);
    return std::nullopt;
  }
  kr::Ref<const RZError> failure;
  std::optional<_QBTrustedSignature> signature = _QBTrustedSignature::initWithBundleURL(url, &failure);
  if (!signature && error) *error = failure;
  return signature;
}

// The order of the tests decides the answer. The first four returns come before any signature or
// database work, and those that answer success do so without looking at `trusted`, so they hold
// for removal as well as adding. A null or non-file URL passes both file tests and is turned down
// by trustedSignatureForURL with kQBParamErr.
TrustReply trust(bool trusted, KRURLRef url, bool peerEntitled, const audit_token_t& token) {
  _QBAssertRunningInServer("-[_QBDTrustedSignatureClient trust:URL:completionHandler:]");
  if (isSystemInstance()) return {true, nullptr};
  if (!peerEntitled) return {false, statusError(kQBPermissionErr)};
  if (isAlwaysTrustedFileURL(url)) return {true, nullptr};
  if (url && isFileURL(url) && isURLQuarantined(url)) return {false, statusError(kQBNoLaunchPermissionErr)};
  kr::Ref<const RZError> error;
  std::optional<_QBTrustedSignature> signature = trustedSignatureForURL(url, token, &error);
  if (!signature) return {false, error};
  _QBTrustedSignatureDatabase* db = _QBTrustedSignatureDatabase::sharedDatabaseWithError(&error);
  if (!db) return {false, error};
  const bool done = trusted ? db->addTrustedSignature(*signature, url, &error)
                            : db->removeTrustedSignature(*signature, url, &error);
  // An error is handed on only when the database call failed, so a successful answer never carries
  // one.
  return {done, done ? nullptr : error};
}

bool mayRefreshTrust(bool peerEntitled, KRURLRef peerBundle, KRURLRef url) {
  if (peerEntitled) return true;
  if (!peerBundle || !url || !isFileURL(peerBundle) || !isFileURL(url)) return false;
  const auto pathOf = [](KRURLRef of) {
    kr::Ref<KRStringRef> path = kr::adopt(KRURLCopyFileSystemPath(of, kKRURLPOSIXPathStyle));
    // The error_code overload reports failure by returning an empty path instead of throwing.
    // Resolving also makes different spellings equal: "/Apps/./X.app" and "/Apps/X.app" compare as
    // the same bundle.
    std::error_code ignored;
    return path ? std::filesystem::weakly_canonical(std::string(kr::utf8(path.get())), ignored).string() : std::string();
  };
  const std::string own = pathOf(peerBundle);
  // Two paths that both failed to resolve would be equal as empty strings, so an empty own path
  // has to be rejected before the comparison.
  return !own.empty() && own == pathOf(url);
}

bool thisProcessMayRefreshTrust(KRURLRef url) {
  struct Self {
    // Tells "no token could be read" apart from "read, and not entitled"; both leave `entitled`
    // false, but only the first lets the client ask anyway.
    bool known = false;
    bool entitled = false;
    kr::Ref<KRURLRef> bundle;
  };
  // The daemon asks the kernel for the same token and reads the same
  // entitlement and bundle of it.
  static const Self self = [] {
    Self made;
    const audit_token_t* token = _QBGetAuditTokenForSelf();
    if (!token) return made;
    made.known = true;
    made.entitled = _QBCheckEntitlementForAuditToken(token, kr::constantString(kSetTrustedEntitlement));
    made.bundle = kr::adopt(_QBCopyBundleURLForAuditToken(token, false));
    return made;
  }();
  return !self.known || mayRefreshTrust(self.entitled, self.bundle.get(), url);
}

// The caller gets no result: a system instance, an always-trusted location, an unreadable URL and
// a database that will not open all end in a quiet return.
void updateTrustExpirationDate(KRURLRef url, const audit_token_t& token) {
  _QBAssertRunningInServer("-[_QBDTrustedSignatureClient updateTrustExpirationDateForURL:]");
  if (isSystemInstance() || isAlwaysTrustedFileURL(url)) return;
  std::optional<_QBTrustedSignature> signature = trustedSignatureForURL(url, token, nullptr);
  if (!signature) return;
  if (_QBTrustedSignatureDatabase* db = _QBTrustedSignatureDatabase::sharedDatabaseWithError(nullptr))
    db->updateTimestampForTrustedSignature(*signature);
}

namespace {

bool peerIsEntitled(RZDWQConnection& peer) {
  return _QBCheckEntitlementForDWQConnection(peer.dwqConnection(), kr::constantString(kSetTrustedEntitlement));
}

void handleTrust(Daemon::TrustedSignatureService& service, RZDWQConnection& peer, ServiceArguments arguments,
                 RZDWQReply reply) {
  // An absent flag reads as false, which is the removing direction.
  const bool trusted = arguments.get<bool>(0).value_or(false);
  KRURLRef url = arguments.get<KRURLRef>(1);
  // In the system instance the peer's entitlement is not looked up, because trust answers success
  // there before it reads that argument.
  const bool entitled = isSystemInstance() || peerIsEntitled(peer);
  if (!entitled)
    return service.refuse(peer, Registration::kTrust, "the process lacks the entitlement", reply,
                          statusError(kQBPermissionErr));
  TrustReply answer = trust(trusted, url, entitled, peer.auditToken());
  reply2(reply, boolean(answer.success), answer.error);
}

void handleGetIsTrusted(Daemon::TrustedSignatureService& service, RZDWQConnection& peer, ServiceArguments arguments,
                        RZDWQReply reply) {
  _QBAssertRunningInServer("-[_QBDTrustedSignatureClient getIsTrustedForURL:completionHandler:]");
  KRURLRef url = arguments.get<KRURLRef>(0);
  const long pid = long(peer.processIdentifier());
  // This comes before the entitlement check, so in the system instance even an unentitled peer
  // gets a plain false and no error.
  if (isSystemInstance()) return reply2(reply, boolean(false), nullptr);
  if (!peerIsEntitled(peer)) {
    QB_LOG_DEBUG(securityLog(), "unentitled client of trusted signature service pid %ld", pid);
    return service.refuse(peer, Registration::kGetIsTrustedForURL, "the process lacks the entitlement", reply,
                          statusError(kQBPermissionErr));
  }
  // A null URL skips the visibility test and goes on to _QBServer_IsURLKnownTrusted, whose error,
  // if it gives no answer, becomes the reply.
  if (url && !FSNodeSandbox::canReadMetadataOfURLForPeer(url, peer.dwqConnection())) {
    QB_LOG_DEBUG(securityLog(), "pid %ld can't see URL %@", pid, url);
    return service.refuse(peer, Registration::kGetIsTrustedForURL, "the process may not read the URL's metadata", reply,
                          statusError(kQBPermissionErr));
  }
  kr::Ref<const RZError> error;
  kr::Ref<const kr::Object> answer = _QBServer_IsURLKnownTrusted(url, &error);
  QB_LOG_DEBUG(securityLog(), "item %@ trusted? %@ %@", url,
               answer ? rz::handle<KRTypeRef>(answer.get()) : static_cast<KRTypeRef>(KRSTR("(error)")), error.get());
  reply2(reply, answer, answer ? nullptr : error);
}

void handleUpdateExpiration(Daemon::TrustedSignatureService& service, RZDWQConnection& peer, ServiceArguments arguments,
                            RZDWQReply none) {
  KRURLRef url = arguments.get<KRURLRef>(0);
  // This is null when the peer has no bundle; mayRefreshTrust then lets only an entitled peer
  // through.
  kr::Ref<KRURLRef> own = kr::adopt(_QBCopyBundleURLForDWQConnection(peer.dwqConnection(), false));
  if (!mayRefreshTrust(peerIsEntitled(peer), own.get(), url)) {
    QB_LOG_DEFAULT(securityLog(), "pid %ld may not refresh the trust of %@", long(peer.processIdentifier()), url);
    return service.refuse(peer, Registration::kUpdateTrustExpirationDateForURL,
                          "the process is not entitled and the URL is not its own bundle", none,
                          statusError(kQBPermissionErr));
  }
  updateTrustExpirationDate(url, peer.auditToken());
}

// The argument classes must stay in the order the handlers index them: for kTrust the number is
// argument 0 and the URL argument 1. The refresh row has no reply classes, since its handler sends
// no result.
void addRequests() {
  using namespace Classes;
  auto& table = Registration::trustedSignatureTable();
  table.add({Registration::kTrust, {number, url}, {success, error}, &handleTrust});
  table.add({Registration::kGetIsTrustedForURL, {url}, {number, error}, &handleGetIsTrusted});
  table.add({Registration::kUpdateTrustExpirationDateForURL, {url}, {}, &handleUpdateExpiration, true});
}

}  // namespace

}  // namespace Quaybell::security

void Quaybell::Installation::installTrustedSignatureRequests() {
  Quaybell::security::addRequests();
}
