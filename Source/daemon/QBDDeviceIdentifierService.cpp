// The device-identifier service: the base secret, vendor identifiers, the
// service's requests and its start in the daemon.
#include "QBDDeviceIdentifierService.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>

#include "Dispatch/Locks.h"
#include "Kelvane/KRNumber.h"
#include "Quaybell/base/QBCallerIdentity.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/base/QBNameBasedUUID.h"
#include "Quaybell/database/QBDBExecutionContext.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/tables/QBBundleLookup.h"
#include "Quaybell/tables/QBBundleTable.h"
#include "Quaybell/tables/QBPluginData.h"
#include "Security/WyrRandom.h"
#include "Security/YJHmac.h"
#include "VXStore/VXString.h"
#include "base/QBImmortal.h"
#include "database/QBDatabaseContext.h"
#include "database/QBDServiceConnection.h"
#include "database/QBMapDBDomain.h"
#include "filesystem/FSNode.h"
#include "tables/QBDaemonServices.h"
#include "daemon/QBBodies.h"
#include "daemon/QBDDeviceIdentifierClient.h"

// Derives stable vendor identifiers from a per-user secret and a salt that names the vendor, and
// serves them to peers. A request is checked for type and entitlement, its application URL is
// resolved to a bundle in the database, the bundle gives a salt, and the salt is keyed with the
// secret to make the UUID. Nothing is stored per application: the same secret and salt give the
// same UUID again, and replacing the secret changes them all. The secret is cached under a lock
// shared by reading, making and clearing it.
RZ_REGISTER_CLASS(_QBDDeviceIdentifierClient, _QBDClient);

namespace Quaybell::DeviceIdentifier {

namespace {

const Log::Handle& log() { return *_QBDefaultLog(); }

// The size of a newly made secret only; a stored one is accepted at any length above zero.
constexpr size_t kSecretSize = 256;

using Secret = Daemon::KeychainSecret<sec::SecretBytes>;
Secret& keptSecret() {
  static constinit Immortal<Secret> secret{
      [] { return Secret("Quaybell device identifier base secret", "com.orvane.Quaybell.DeviceIdentifier", true); }};
  return secret.get();
}

}  // namespace

void setKeychainForTesting(const Daemon::KeychainCalls* calls) { keptSecret().setCallsForTesting(calls); }

// Tries the cache, then the keychain, then makes a new secret, all under the lock so that two
// first requests cannot end up with different secrets. None is returned when the keychain fails in
// an unclear way or when no random bytes can be had; the cache then stays empty and a later call
// tries again.
std::optional<sec::SecretBytes> baseSecret() {
  return keptSecret().locked([](std::optional<sec::SecretBytes>& cache,
                                const Daemon::KeychainItem& item) -> std::optional<sec::SecretBytes> {
    if (cache) return cache;
    // The system user's secret is neither read from the keychain nor added to it. It lives in the
    // cache alone, so identifiers derived from it last no longer than the process.
    const bool systemUser = __QBDefaultsGetSharedInstance()->proxyUIDForCurrentEffectiveUID() == 0;
    if (!systemUser) {
      Daemon::StoredItem stored = item.read();
      if (stored.status == errWyrSuccess && stored.data && KRDataGetLength(stored.data.get()) > 0) {
        const uint8_t* bytes = KRDataGetBytePtr(stored.data.get());
        // Copied out, because the stored data is released when this block ends.
        cache = sec::SecretBytes(bytes, bytes + KRDataGetLength(stored.data.get()));
        return cache;
      }
      if (stored.status == errWyrSuccess) {
        QB_LOG_ERROR(log(), "WyrItemCopyMatching returned success but did not return any base secret data!");
        stored.status = errWyrItemNotFound;
      }
      if (stored.status != errWyrItemNotFound) {
        // The item may still be there: a new secret would change every vendor
        // identifier of the user. This request goes without; the next asks again.
        QB_LOG_ERROR(log(), "Could not read device identifier secret from keychain: %d", int(stored.status));
        return std::nullopt;
      }
    }
    sec::SecretBytes secret(kSecretSize);
    if (!sec::randomBytes(secret)) {
      // Saved before either log call can change errno.
      const int status = errno;
      if (systemUser)
        QB_LOG_ERROR(log(), "root qbd couldn't copy random bytes for temporary device identifier secret: %d", status);
      else
        QB_LOG_ERROR(log(), "Couldn't copy random bytes for device identifier secret: %d", status);
      return std::nullopt;
    }
    if (!systemUser)
      if (const OSStatus added = item.add(secret, {{kWyrAttrAccessible, kWyrAttrAccessibleAfterFirstUnlock}});
          added != errWyrSuccess)
        QB_LOG_ERROR(log(), "Could not add device identifier secret to keychain: %d", int(added));
    cache = std::move(secret);
    return cache;
  });
}

// After this, the next baseSecret() call finds no cached secret and, once the item is gone, makes
// a new one, so each vendor identifier of the user changes. Item and cache are dropped under one
// lock, so no request can pick up the cached secret between the two steps. An item that was not
// there counts as cleared.
void clearBaseSecret() {
  keptSecret().locked([](std::optional<sec::SecretBytes>& cache, const Daemon::KeychainItem& item) {
    const OSStatus status = item.remove();
    if (status != errWyrSuccess && status != errWyrItemNotFound)
      QB_LOG_ERROR(log(), "Could not delete keychain item for device identifier base secret! %d", int(status));
    cache.reset();
  });
}

kr::Ref<KRUUIDRef> computeUUIDForSaltString(KRStringRef salt) {
  std::optional<sec::SecretBytes> secret = baseSecret();
  // Without a secret the answer is the null UUID, not a null reference, so a caller cannot detect
  // this by a pointer test.
  if (!secret) return kr::adopt(_QB_nullUUID());
  return uuidForSalt(salt, *secret);
}

// Depends on its two arguments alone. The salt's UTF-8 bytes are authenticated with the secret as
// the HMAC key, and the 64-byte result is reduced to a name-based UUID. A salt is often a public
// name, so it is the secret that keeps others from computing the identifier. Changing either step,
// or the digest, would change the identifiers already handed out.
kr::Ref<KRUUIDRef> uuidForSalt(KRStringRef salt, std::span<const uint8_t> secret) {
  const std::string_view text = kr::utf8(salt);
  const sec::SHA512Digest mac = sec::hmacSha512(secret, {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
  kr::Ref<KRDataRef> data = kr::adopt(KRDataCreate(nullptr, mac.data(), KRIndex(mac.size())));
  return kr::adopt(_QB_UUIDWithData(data.get(), kQBUUIDDigestSHA1));
}

namespace {

// An absent string and an empty one both give null, so callers can fall through to their next
// choice with one test.
kr::Ref<KRStringRef> storedString(_QBDatabase* db, VXStringID id) {
  if (!id) return nullptr;
  kr::Ref<KRStringRef> text = kr::adopt(_VXStringCopyKRString(db->store(), id));
  return text && KRStringGetLength(text.get()) > 0 ? text : nullptr;
}

// Whether the token's process is a background-assets extension: the support
// library that answers it is absent on this platform.
bool isBackgroundAssetsExtension(const audit_token_t&) { return false; }

}  // namespace

kr::Ref<KRStringRef> saltForBundle(_QBDatabase* db, const QBBundleData* data) {
  // The exact identifier is preferred, and the plain one is read only when that is absent or
  // empty.
  kr::Ref<KRStringRef> identifier = storedString(db, data->base.exactIdentifier);
  if (!identifier) identifier = storedString(db, data->identifier);
  // The temporary references live until the end of the full expression, so the raw pointers stay
  // valid throughout the call.
  return saltFor(storedString(db, data->vendorName).get(), storedString(db, data->base.teamID).get(), identifier.get());
}

// Applications with the same salt share a vendor identifier, so the order of choices matters:
// vendor name, then team, then bundle identifier. Reordering them would move existing applications
// to other identifiers.
kr::Ref<KRStringRef> saltFor(KRStringRef vendorName, KRStringRef teamIdentifier, KRStringRef bundleIdentifier) {
  if (vendorName && KRStringGetLength(vendorName) > 0) return kr::Ref<KRStringRef>(vendorName);
  if (teamIdentifier && KRStringGetLength(teamIdentifier) > 0) return kr::Ref<KRStringRef>(teamIdentifier);
  const std::string_view text = kr::utf8(bundleIdentifier);
  // Tests for a prefix with its final dot. "com.orvane.notes" matches and shares one fixed salt
  // with the others, while "com.orvane" alone does not and goes on to the rule below.
  if (text.rfind("com.orvane.", 0) == 0) return kr::makeString(kMakerSalt);
  // Drops the last component, so "com.example.mail" and "com.example.chat" both give the marker
  // followed by "com.example" and count as one vendor. An identifier without a dot, such as
  // "Tool", is used whole.
  const size_t dot = text.rfind('.');
  return kr::makeString(std::string(kBundleIdentifierSaltMarker) +
                        std::string(dot == std::string_view::npos ? text : text.substr(0, dot)));
}

// Returns 0 for each way of finding nothing: no URL, no database, no file node, or no matching
// bundle or plugin.
QBBundleID findAppBundleForExecutableURL(KRURLRef url, QBContext* context) {
  if (!url || !context || !context->db) return 0;
  kr::Ref<FSNode> node = FSNode::nodeWithURL(url, 0, nullptr);
  if (!node) return 0;
  QBBundleID unit = 0;
  const QBBundleData* data = nullptr;
  if (_QBBundleFindWithNode(context, node.get(), &unit, &data) == 0 && unit) return unit;
  QBPluginID plugin = 0;
  // An executable that is no bundle of its own may belong to a plugin. Its parent is returned
  // then, so the plugin gets the same vendor identifier as the application that contains it.
  const QBPluginData* found = _QBPluginFindWithInfo(context->db.get(), nullptr, nullptr, 0, node.get(), &plugin, nullptr);
  return found ? found->parent : 0;
}

// Works in two stages: the database read settles the salt and the hide flag, and the secret is
// applied afterwards. The hide flag is only reported here; the caller decides whether to honour
// it.
VendorIdentifier computeIDFVForBundleURL(KRURLRef url, const audit_token_t& requester) {
  VendorIdentifier answer{kr::adopt(_QB_nullUUID()), false};
  kr::Ref<KRStringRef> salt;
  bool hide = false;
  // Tells an unreachable database from a URL that no bundle matches. Only the second may fall back
  // to a path salt; otherwise a passing database failure would give a registered application a
  // different identifier.
  bool reached = false;
  const auto read = [&] {
    Database::Context context;
    QBContext* c = context;
    if (!c || !c->db) {
      QB_LOG_ERROR(log(), "Failed to reach database with error %{public}@", context.error());
      return;
    }
    reached = true;
    const QBBundleID unit = findAppBundleForExecutableURL(url, c);
    const QBBundleData* data = unit ? _QBBundleGet(c->db.get(), unit) : nullptr;
    if (data) {
      // What is needed from the record is taken while the database context is still open; the
      // record is not used after this read.
      salt = saltForBundle(c->db.get(), data);
      // The extension test answers false on this platform, so the bundle's flag alone decides.
      hide = (data->_bundleFlags & kQBBundleFlagGameSubscriptionApplication) != 0 &&
             !isBackgroundAssetsExtension(requester);
    } else {
      kr::Ref<KRStringRef> path = kr::adopt(KRURLCopyFileSystemPath(url, kKRURLPOSIXPathStyle));
      // An unregistered application is identified by its path, so moving it gives it another
      // identifier.
      salt = kr::makeString(std::string(kPathSaltMarker) + std::string(kr::utf8(path.get())));
    }
  };
  // In the server the read goes through the database's execution context, elsewhere it runs
  // directly on this thread. The callback writes to locals by reference and they are used right
  // below, so the read must be finished when this call returns.
  if (QBDBExecutionContext* execution = _QBServer_DatabaseExecutionContext())
    execution->syncRead([&](QBDBExecutionContext*, const RZError*) { read(); });
  else
    read();
  if (!reached || !salt) return answer;
  // Done after the read, so a slow keychain does not hold up the database.
  answer.uuid = computeUUIDForSaltString(salt.get());
  answer.hide = hide;
  return answer;
}

// Each known type has its own entitlement. For another type there is none to check, so the answer
// is false whatever the peer holds.
bool hasEntitlementToClearAllIdentifiersOfType(RZDWQConnection& peer, int64_t type) {
  const char* entitlement = type == kIdentifierForVendor      ? kClearVendorEntitlement
                            : type == kAdvertisingIdentifier ? kClearAdvertisingEntitlement
                                                              : nullptr;
  return entitlement && _QBCheckEntitlementForDWQConnection(peer.dwqConnection(), kr::constantString(entitlement));
}

bool canAccessAdvertisingIdentifier(RZDWQConnection& peer) {
  // This platform's restrictions manager never enables ad tracking.
  QB_LOG_DEFAULT(log(),
                 "Advertising identifier: PID %d access denied because app tracking disabled by device management "
                 "profile",
                 int(peer.processIdentifier()));
  return false;
}

// ---- The requests ---------------------------------------------------------------------

namespace {

// A missing UUID is sent as nil, which differs from the null UUID that the handlers send when an
// identifier is withheld.
void replyUUID(RZDWQReply& reply, const kr::Ref<KRUUIDRef>& uuid) {
  reply({uuid ? kr::Ref<const kr::Object>(rz::object(uuid.get())) : nullptr});
}

kr::Ref<KRUUIDRef> nullUUID() { return kr::adopt(_QB_nullUUID()); }

std::string describe(const RZDWQConnection& peer) { return "pid " + std::to_string(peer.processIdentifier()); }

bool hasVendorEntitlement(RZDWQConnection& peer) {
  return _QBCheckEntitlementForDWQConnection(peer.dwqConnection(), kr::constantString(kVendorEntitlement));
}

}  // namespace

void DeviceIdentifierService::refuse(const RZDWQConnection& peer, std::string_view request, std::string_view reason,
                                     RZDWQReply& reply) const {
  deviceIdentifierTable().refuse(log(), peer, request, reason, reply, kQBPermissionErr);
}

// Answers a peer about itself: the bundle comes from the connection, not from an argument, so no
// entitlement is asked for.
void DeviceIdentifierService::getIdentifier(RZDWQConnection& peer, ServiceArguments arguments, RZDWQReply reply) {
  // An argument that gives no number becomes -1 and goes through the same type checks as a number
  // that was sent.
  const int64_t type = arguments.get<int64_t>(0).value_or(-1);
  if (type == kAdvertisingIdentifier) return replyUUID(reply, nullUUID());
  if (type != kIdentifierForVendor)
    return refuse(peer, kGetIdentifier, "the type " + std::to_string(type) + " names no identifier", reply);
  kr::Ref<KRURLRef> bundle = kr::adopt(_QBCopyBundleURLForDWQConnection(peer.dwqConnection(), false));
  if (!bundle) return replyUUID(reply, nullUUID());
  VendorIdentifier identifier = computeIDFVForBundleURL(bundle.get(), peer.auditToken());
  // The peer is the application itself here, so the hide flag is honoured and it sees the null
  // UUID.
  replyUUID(reply, identifier.hide ? nullUUID() : identifier.uuid);
}

void DeviceIdentifierService::getIdentifierForApplication(RZDWQConnection& peer, ServiceArguments arguments,
                                                          RZDWQReply reply) {
  const int64_t type = arguments.get<int64_t>(0).value_or(-1);
  KRURLRef application = arguments.get<KRURLRef>(1);
  // Checked before the type and the URL, so a peer without the entitlement is refused the same way
  // whatever it asks.
  if (!hasVendorEntitlement(peer)) {
    QB_LOG_ERROR(log(), "Unentitled request from DWQ connection %{public}s for identifier type %i of url %@",
                 describe(peer).c_str(), int(type), application);
    return refuse(peer, kGetIdentifierForApplication, "the process lacks the entitlement", reply);
  }
  if (type == kVendorSeedData) {
    QB_LOG_ERROR(log(), "Invalid request for per-app vendor identifier seed from DWQ connection %{public}s",
                 describe(peer).c_str());
    return refuse(peer, kGetIdentifierForApplication, "the seed is never answered", reply);
  }
  if (type == kAdvertisingIdentifier) return replyUUID(reply, nullUUID());
  if (!application) {
    QB_LOG_ERROR(log(), "nil url provided to fetch identifier of type %d", int(type));
    return refuse(peer, kGetIdentifierForApplication, "no URL was given", reply);
  }
  // The hide flag is left aside: an entitled peer that asks about another application gets the
  // computed UUID.
  replyUUID(reply, computeIDFVForBundleURL(application, peer.auditToken()).uuid);
}

void DeviceIdentifierService::getIdentifierForVendorName(RZDWQConnection& peer, ServiceArguments arguments,
                                                         RZDWQReply reply) {
  const int64_t type = arguments.get<int64_t>(0).value_or(-1);
  KRStringRef vendor = arguments.get<KRStringRef>(1);
  if (!hasVendorEntitlement(peer)) {
    QB_LOG_ERROR(log(), "Unentitled request from DWQ connection %{public}s for identifier for vendor %@",
                 describe(peer).c_str(), vendor);
    return refuse(peer, kGetIdentifierForVendorName, "the process lacks the entitlement", reply);
  }
  if (type == kVendorSeedData) {
    QB_LOG_ERROR(log(), "Invalid request for per-vendor identifier seed from DWQ connection %{public}s for vendor %@",
                 describe(peer).c_str(), vendor);
    return refuse(peer, kGetIdentifierForVendorName, "the seed is never answered", reply);
  }
  if (type == kAdvertisingIdentifier) return replyUUID(reply, nullUUID());
  if (!vendor) {
    QB_LOG_ERROR(log(), "nil vendorName provided to fetch identifier of type %d", int(type));
    return refuse(peer, kGetIdentifierForVendorName, "no vendor name was given", reply);
  }
  // The name is used directly as the salt, without a database read. As saltFor also prefers the
  // vendor name, the result equals that of an application registered with the same one.
  replyUUID(reply, computeUUIDForSaltString(vendor));
}

void DeviceIdentifierService::clearAllIdentifiers(RZDWQConnection& peer, ServiceArguments arguments, RZDWQReply reply) {
  const int64_t type = arguments.get<int64_t>(0).value_or(-1);
  // An unknown type fails here too and is refused as lacking the entitlement, so only the two
  // clearable types go further.
  if (!hasEntitlementToClearAllIdentifiersOfType(peer, type)) {
    QB_LOG_ERROR(log(), "Unentitled request from DWQ connection %{public}s to clear all identifiers of type %i",
                 describe(peer).c_str(), int(type));
    return refuse(peer, kClearAllIdentifiers, "the process lacks the entitlement", reply);
  }
  QB_LOG_DEFAULT(log(), "Asking to clear all identifiers of type %i", int(type));
  // The reply is used for refusals alone; a request that is admitted ends without one, in keeping
  // with the client's one-way send. For the advertising type the request is only logged, as no
  // state is kept for it here.
  if (type == kIdentifierForVendor)
    clearBaseSecret();
  else
    QB_LOG_DEFAULT(log(), "Can't clear identifiers for type: %d", int(type));
}

namespace {

void registerClient() { (void)Daemon::registerClientClass<_QBDDeviceIdentifierClient>(); }

void installStarter() {
  Daemon::setServiceStarter("_QBDDeviceIdentifierService", [] {
    // The secret exists before the first request.
    (void)baseSecret();
    auto service = std::make_shared<DeviceIdentifierService>();
    // The empty last member means that no check is installed for new connections, so each handler
    // has to make its own entitlement check where one is needed.
    return Daemon::ServiceImplementation{service, deviceIdentifierTable().makeServedInterface(service, log()), {}};
  });
}

}  // namespace

}  // namespace Quaybell::DeviceIdentifier

// Registers the daemon's client class and starter along with the client's calls. The secret is not
// made here but when the starter runs.
void Quaybell::Installation::installQBDDeviceIdentifierService() {
  Quaybell::DeviceIdentifier::registerClient();
  Quaybell::DeviceIdentifier::installStarter();
  Quaybell::DeviceIdentifier::installDeviceIdentifierClient();
}
