// QBDDeviceIdentifierService.h — the daemon's side of the device-identifier
// service "advertisingidentifiers" (its table and wire form:
// QBDDeviceIdentifierServiceInterface.h): vendor identifiers derived from
// one per-user base secret, the requests' handlers, and the client object
// the daemon's framework runs.
//
// Every refused request is logged with its own line, then as every
// service's refusal ("advertisingidentifiers refused <request> from pid
// <pid> (euid <uid>): <reason>"), and answered nil.
//
// The base secret: 256 random bytes, the HMAC key of every identifier. For
// an ordinary user it is kept in the keychain (account "Quaybell device
// identifier base secret", access group
// "com.orvane.Quaybell.DeviceIdentifier") and survives restarts; a system
// user's daemon makes a new one at every start and stores nothing. Only an
// item that is not found makes a new secret; any other keychain failure
// gives that request the null UUID, and the next request asks again. The
// secret is cached for the process under one lock (Daemon::KeychainSecret).
//
// A UUID from a salt: HMAC-SHA-512 of the salt's UTF-8 bytes under the
// secret, then the first 16 bytes of its SHA-1 digest as a version-5 RFC
// 4122 UUID. The salt of a bundle is its vendor name, else its team, else
// its bundle identifier: kMakerSalt for the maker's own ("com.orvane."),
// else kBundleIdentifierSaltMarker followed by the identifier without its
// last component (the whole identifier when it has no dot). A URL of no
// registered bundle is salted with kPathSaltMarker followed by its path.
// The three markers are fixed: changing one changes identifiers already
// handed out.
#pragma once

#include <optional>
#include <span>

#include "Kelvane/KRString.h"
#include "Kelvane/KRURL.h"
#include "Kelvane/KRUUID.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/tables/QBBundleData.h"
#include "Security/YJBase.h"
#include "System/AuditToken.h"
#include "daemon/QBDDeviceIdentifierServiceInterface.h"
#include "daemon/QBDKeychainCalls.h"
#include "daemon/QBDService.h"

namespace Quaybell::DeviceIdentifier {

inline constexpr const char* kMakerSalt = "QBIDFV-maker:orvane";
inline constexpr const char* kBundleIdentifierSaltMarker = "QBIDFV-bundle:";
inline constexpr const char* kPathSaltMarker = "QBIDFV-path:";

// The base secret (cached, else read or made); none when it cannot be had
// now (a keychain failure other than "not found", or no random bytes).
std::optional<sec::SecretBytes> baseSecret();
// Deletes the stored secret and forgets the cached one.
void clearBaseSecret();
// Installs the keychain calls (null: the keychain) and forgets the cache.
void setKeychainForTesting(const Daemon::KeychainCalls* calls);

// The UUID of the salt under the base secret; the null UUID without one.
kr::Ref<KRUUIDRef> computeUUIDForSaltString(KRStringRef salt);
// The UUID of the salt under `secret`.
kr::Ref<KRUUIDRef> uuidForSalt(KRStringRef salt, std::span<const uint8_t> secret);
// The salt of a bundle with these values (each may be null or empty), and of
// a registered bundle (see above).
kr::Ref<KRStringRef> saltFor(KRStringRef vendorName, KRStringRef teamIdentifier, KRStringRef bundleIdentifier);
kr::Ref<KRStringRef> saltForBundle(_QBDatabase* db, const QBBundleData* data);
// The bundle registered at the URL, or the bundle holding the plug-in
// registered there; 0 when neither.
QBBundleID findAppBundleForExecutableURL(KRURLRef url, QBContext* context);

struct VendorIdentifier {
  kr::Ref<KRUUIDRef> uuid;
  bool hide = false;  // a game-subscription application asking for itself
};
// The vendor identifier of the bundle at the URL, read inside a shared read
// of the daemon's database; the null UUID when the database cannot be had.
VendorIdentifier computeIDFVForBundleURL(KRURLRef url, const audit_token_t& requester);

// Whether the peer may clear every identifier of the type.
bool hasEntitlementToClearAllIdentifiersOfType(RZDWQConnection& peer, int64_t type);
// Whether the peer may read the advertising identifier; never here, since
// this platform's restrictions leave ad tracking off.
bool canAccessAdvertisingIdentifier(RZDWQConnection& peer);

// The daemon's side of the service: no state of its own.
class DeviceIdentifierService {
 public:
  // The handlers of the table.
  void getIdentifier(RZDWQConnection& peer, ServiceArguments arguments, RZDWQReply reply);
  void getIdentifierForApplication(RZDWQConnection& peer, ServiceArguments arguments, RZDWQReply reply);
  void getIdentifierForVendorName(RZDWQConnection& peer, ServiceArguments arguments, RZDWQReply reply);
  void clearAllIdentifiers(RZDWQConnection& peer, ServiceArguments arguments, RZDWQReply reply);

  // Logs the refusal of `request` from `peer` and answers `reply` (when it
  // has one) with nil (ServiceTable::refuse).
  void refuse(const RZDWQConnection& peer, std::string_view request, std::string_view reason, RZDWQReply& reply) const;
};

}  // namespace Quaybell::DeviceIdentifier

// An accepted client of the device-identifier service.
class _QBDDeviceIdentifierClient final : public _QBDClient {
  RZ_DECLARE_CLASS(_QBDDeviceIdentifierClient);
  using _QBDClient::_QBDClient;
};
