// The device-encryption service: its key, its package, its requests and its
// start in the daemon.
#include "QBDDeviceEncryptionService.h"

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>

#include "Dispatch/Locks.h"
#include "Kelvane/KRNumber.h"
#include "Quaybell/base/KRDictionaryBuilders.h"
#include "Quaybell/base/QBCallerIdentity.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/daemon/QBSecretManagement.h"
#include "Security/WyrItem.h"
#include "Security/YJAESGCM.h"
#include "Security/WyrRandom.h"
#include "Security/YJBase.h"
#include "base/QBImmortal.h"
#include "database/QBMapDBDomain.h"
#include "tables/QBDaemonServices.h"
#include "daemon/QBBodies.h"
#include "daemon/QBDDeviceEncryptionClient.h"

// Seals data into packages and opens them again with one device key, and answers peers' requests
// to do so. A request passes from its handler through encrypt or decrypt to withKey, which gets
// the key from persistentKey and hands it to sealPackage or openPackage. The key sits in a
// process-wide cache backed by the keychain, and its reading, making and storing happen inside one
// locked call. Failures travel back through the optional error out-parameter, so a null or empty
// result is the sign of failure. The install functions at the end only register pieces; the key is
// not touched until it is first needed.
RZ_REGISTER_CLASS(_QBDDeviceEncryptionClient, _QBDClient);

namespace Quaybell::DeviceEncryption {

namespace {

const Log::Handle& log() { return *_QBDefaultLog(); }

constexpr int64_t kCipherFailure = kQBUnknownError;
constexpr int64_t kTamperedPackage = errWyrDecode;
constexpr int32_t kCipherAuthenticationFailure = kYJDecodeError;

kr::Ref<const RZError> statusError(int64_t status, int line) {
  return makeRZError(RZOSStatusErrorDomain, status, "_QBDDeviceEncryptionService", line);
}

// An OSStatus-domain error of `code` whose underlying error is the cipher's
// status in the wrapping domain.
kr::Ref<const RZError> cipherError(int64_t code, YJStatus status, int line) {
  // Two layers: the outer code is what callers compare, while the underlying error keeps the
  // cipher's own status for diagnosis.
  kr::Ref<const RZError> underlying =
      makeRZError(kr::constantString("QBCipherwellWrappingDomain"), status, "_QBDDeviceEncryptionService", line);
  kr::Ref<KRDictionaryRef> info =
      kr::adopt(KRDictionaryCreateWithItems(RZUnderlyingErrorKey, underlying.get(), nullptr, nullptr));
  return makeRZError(RZOSStatusErrorDomain, code, "_QBDDeviceEncryptionService", line, info.get());
}

// Shared by the length and revision checks, so a caller sees the same domain and code for both;
// the log tells them apart.
kr::Ref<const RZError> badPackageError(int line) {
  return makeRZError(RZMochrelErrorDomain, RZFileReadCorruptFileError, "_QBDDeviceEncryptionService", line);
}

// The span borrows the data's bytes, so the data must outlive it. Null gives an empty span, so
// null and zero-length data are treated alike further on.
std::span<const uint8_t> bytesOf(KRDataRef data) {
  if (!data) return {};
  return {KRDataGetBytePtr(data), static_cast<size_t>(KRDataGetLength(data))};
}

// ---- The key --------------------------------------------------------------------------

using KeptKey = Daemon::KeychainSecret<Key>;
KeptKey& keptKey() {
  // These strings find the stored item. With either one changed, an existing key would no longer
  // be found, a new one would be made, and packages sealed earlier could not be opened.
  static constinit Immortal<KeptKey> key{[] { return KeptKey("com.orvane.Quaybell.encr.3", "com.orvane.Quaybell.secrets", false); }};
  return key.get();
}

// Makes, stores and caches a new key (under the key's lock).
std::optional<Key> makeKey(std::optional<Key>& cache, const Daemon::KeychainItem& item, kr::Ref<const RZError>* error) {
  // Must be called from inside the locked call, since it writes the cache through a reference. The
  // order is generate, store, cache: when an early step fails the cache stays empty, and the next
  // request starts again from the keychain.
  Key key{};
  if (!sec::randomBytes(key)) {
    // Copied before logging, because a later library call may overwrite errno.
    const int status = errno;
    QB_LOG_ERROR(log(), "Couldn't copy random bytes for device encryption service secret: %d", status);
    if (error) *error = statusError(status, __LINE__);
    return std::nullopt;
  }
  if (const OSStatus added = item.add(key); added != errWyrSuccess) {
    // Data is never encrypted with a key that is not kept.
    QB_LOG_ERROR(log(), "Could not add encryption service secret to keychain: %d", int(added));
    std::memset(key.data(), 0, key.size());
    if (error) *error = statusError(added, __LINE__);
    return std::nullopt;
  }
  QB_LOG_DEFAULT(log(), "set persistent key data.");
  // Reached only once the keychain has accepted the key, so a cached key is one that later
  // processes can read back.
  cache = key;
  return key;
}

}  // namespace

void setKeyStoreForTesting(const Daemon::KeychainCalls* store) { keptKey().setCallsForTesting(store); }

std::optional<Key> persistentKey(kr::Ref<const RZError>* error) {
  // The whole decision runs under the lock: cached key, then stored item, then a new key. A second
  // thread waits here and then finds the cache filled by the first.
  return keptKey().locked([error](std::optional<Key>& cache, const Daemon::KeychainItem& item) -> std::optional<Key> {
    // A hit leaves the error untouched and makes no keychain call.
    if (cache) return cache;
    const Daemon::StoredItem stored = item.read();
    // The one status that leads straight to a new key, because it says that there is none to lose.
    if (stored.status == errWyrItemNotFound) {
      QB_LOG_DEFAULT(log(), "WyrItemCopyMatching returned %d", int(stored.status));
      return makeKey(cache, item, error);
    }
    if (stored.status != errWyrSuccess) {
      // A keychain that cannot answer now may hold the key: making a new one
      // would lose every package made with it.
      QB_LOG_ERROR(log(), "WyrItemCopyMatching returned %d", int(stored.status));
      if (error) *error = statusError(stored.status, __LINE__);
      return std::nullopt;
    }
    // Success without data is not treated as a missing item: it is reported as a decode error and
    // no key is made.
    if (!stored.data) {
      QB_LOG_ERROR(log(), "WyrItemCopyMatching returned success but did not return any secret!");
      if (error) *error = statusError(errWyrDecode, __LINE__);
      return std::nullopt;
    }
    const std::span<const uint8_t> bytes = bytesOf(stored.data.get());
    if (bytes.empty()) {
      QB_LOG_DEFAULT(log(), "got data but it was of length zero. Regenerating.");
      // An empty item holds no key, so nothing is lost by replacing it. It has to go before
      // makeKey adds the new item; if removal fails, the request fails and no key is made.
      if (const OSStatus removed = item.remove(); removed != errWyrSuccess) {
        QB_LOG_ERROR(log(), "could not delete bogus data from keychain: %d", int(removed));
        if (error) *error = statusError(removed, __LINE__);
        return std::nullopt;
      }
      return makeKey(cache, item, error);
    }
    // The copy below takes exactly 32 bytes, so this check also keeps it within the item. A
    // 16-byte item, for example, ends here with a decode error and stays in the keychain.
    if (bytes.size() != kKeySize) {
      // Not a key of this revision: refused rather than replaced.
      QB_LOG_ERROR(log(), "persistent key data has length %zu", bytes.size());
      if (error) *error = statusError(errWyrDecode, __LINE__);
      return std::nullopt;
    }
    QB_LOG_DEFAULT(log(), "loaded persistent key data.");
    Key key{};
    std::memcpy(key.data(), bytes.data(), key.size());
    cache = key;
    return key;
  });
}

kr::Ref<KRDataRef> sealPackage(const Key& key, std::span<const uint8_t> plain, kr::Ref<const RZError>* error) {
  kr::Ref<KRMutableDataRef> package = kr::adopt(KRDataCreateMutable(nullptr, 0));
  // Sized once for header and ciphertext: 5 bytes of data make a 39-byte package. The spans below
  // point into this buffer, so its length must not change after they are made.
  KRDataSetLength(package.get(), KRIndex(kPackageHeaderSize + plain.size()));
  uint8_t* bytes = KRDataGetMutableBytePtr(package.get());
  // High byte first: revision 3 is written as 0 and then 3, which openPackage puts together as 0
  // << 8 | 3.
  bytes[0] = uint8_t(kPackageRevision >> 8);
  bytes[1] = uint8_t(kPackageRevision & 0xff);
  // The tag stands at offset 2 and the IV at 18, with the ciphertext from 34. openPackage reads
  // the same offsets, so the two must change together.
  const std::span<uint8_t> tag(bytes + 2, 16), iv(bytes + 18, 16), ciphertext(bytes + kPackageHeaderSize, plain.size());
  // The IV is drawn anew for each package. Reusing one under the same key would break GCM's
  // secrecy and its authentication.
  if (!sec::randomBytes(iv)) {
    if (error) *error = statusError(errno, __LINE__);
    return nullptr;
  }
  if (const YJStatus status = sec::aes256GcmEncrypt(key, iv, plain, ciphertext, tag); status != 0) {
    if (error) *error = cipherError(kCipherFailure, status, __LINE__);
    return nullptr;
  }
  // The result takes its own reference, as the local one is released on return.
  return kr::Ref<KRDataRef>(package.get());
}

kr::Ref<KRDataRef> openPackage(const Key& key, std::span<const uint8_t> package, kr::Ref<const RZError>* error) {
  // Comes before any indexing: it makes the reads of the revision, tag and IV valid and keeps the
  // subtraction below from wrapping. With 33 bytes, the length would otherwise become a huge
  // unsigned number.
  if (package.size() < kPackageHeaderSize) {
    QB_LOG_ERROR(log(), "provided data package for decryption was too small (%zu bytes)", package.size());
    if (error) *error = badPackageError(__LINE__);
    return nullptr;
  }
  const uint16_t revision = uint16_t(package[0] << 8 | package[1]);
  if (revision != kPackageRevision) {
    QB_LOG_ERROR(log(), "provided data package for decryption had revision %hu", revision);
    if (error) *error = badPackageError(__LINE__);
    return nullptr;
  }
  const size_t length = package.size() - kPackageHeaderSize;
  kr::Ref<KRMutableDataRef> plain = kr::adopt(KRDataCreateMutable(nullptr, 0));
  KRDataSetLength(plain.get(), KRIndex(length));
  const std::span<uint8_t> out(KRDataGetMutableBytePtr(plain.get()), length);
  // The arguments do not follow the package's order: the IV at 18 is passed before the tag at 2.
  const YJStatus status = sec::aes256GcmDecrypt(key, package.subspan(18, 16), package.subspan(kPackageHeaderSize),
                                                package.subspan(2, 16), out);
  // The output buffer is dropped on failure, so whatever the cipher wrote to it does not reach the
  // caller. Only a failed authentication becomes the tampered-package code; other cipher statuses
  // get the general one.
  if (status != 0) {
    if (error)
      *error = cipherError(status == kCipherAuthenticationFailure ? kTamperedPackage : kCipherFailure, status, __LINE__);
    return nullptr;
  }
  return kr::Ref<KRDataRef>(plain.get());
}

namespace {

// Runs `work` with the device key, logging what it does (`what`: "encryption"
// or "decryption").
kr::Ref<KRDataRef> withKey(const char* what, kr::Ref<const RZError>* error,
                           const std::function<kr::Ref<KRDataRef>(const Key&)>& work) {
  // Collected locally so that it can be logged even when the caller passed no error pointer.
  kr::Ref<const RZError> keyError;
  std::optional<Key> key = persistentKey(&keyError);
  if (!key) {
    QB_LOG_ERROR(log(), "could not get key data for %{public}s: %@", what, keyError.get());
    if (error) *error = keyError;
    return nullptr;
  }
  QB_LOG_DEFAULT(log(), "%{public}s data. Key length is %zu",
                 std::strcmp(what, "encryption") == 0 ? "encrypting" : "decrypting", key->size());
  kr::Ref<KRDataRef> result = work(*key);
  std::memset(key->data(), 0, key->size());
  return result;
}

}  // namespace

// Null data is sealed like empty data and gives a 34-byte package.
kr::Ref<KRDataRef> encrypt(KRDataRef data, kr::Ref<const RZError>* error) {
  return withKey("encryption", error, [&](const Key& key) { return sealPackage(key, bytesOf(data), error); });
}

// The key is fetched before the package is examined, so a keychain failure is reported ahead of a
// malformed package. A null package counts as zero bytes and fails the length check.
kr::Ref<KRDataRef> decrypt(KRDataRef package, kr::Ref<const RZError>* error) {
  return withKey("decryption", error, [&](const Key& key) { return openPackage(key, bytesOf(package), error); });
}

// Both conditions are needed: a server instance for another user fails the second, and a client
// process run by root fails the first.
bool isKeyHolder() {
  return __QBDefaultsGetSharedInstance()->isServer() &&
         _QBDefaults::proxyUIDForUID(static_cast<uint32_t>(::getuid())) == 0;
}

// ---- The service ----------------------------------------------------------------------

namespace {

// (data, none), or (none, error).
RZDWQArguments dataReply(const kr::Ref<KRDataRef>& data, const kr::Ref<const RZError>& error) {
  // Exactly one of the two places is filled on a request's answer, and the presence of data
  // decides which.
  return {data ? kr::Ref<const kr::Object>(rz::object(data.get())) : nullptr,
          data ? nullptr : kr::Ref<const kr::Object>(error.get())};
}

}  // namespace

void DeviceEncryptionService::encryptData(RZDWQConnection&, ServiceArguments arguments, RZDWQReply reply) {
  kr::Ref<const RZError> failure;
  kr::Ref<KRDataRef> package = encrypt(arguments.get<KRDataRef>(0), &failure);
  reply(dataReply(package, failure));
}

void DeviceEncryptionService::decryptData(RZDWQConnection&, ServiceArguments arguments, RZDWQReply reply) {
  kr::Ref<const RZError> failure;
  kr::Ref<KRDataRef> data = decrypt(arguments.get<KRDataRef>(0), &failure);
  reply(dataReply(data, failure));
}

// Decides for the whole connection, which is why the handlers do no entitlement check of their
// own.
bool DeviceEncryptionService::admitsPeer(RZDWQConnection& peer) {
  if (_QBCheckEntitlementForDWQConnection(peer.dwqConnection(), kr::constantString(kEntitlement))) return true;
  QB_LOG_ERROR(log(), "connecting pid %d is not entitled to use the device encryption service",
               int(peer.processIdentifier()));
  logRefusal(log(), kServiceName, "a connection", peer, "the process lacks the entitlement");
  return false;
}

namespace {

void registerClient() { (void)Daemon::registerClientClass<_QBDDeviceEncryptionClient>(); }

void installStarter() {
  // The body runs when the service is started, not when it is installed. The same shared object
  // goes to the implementation and to the served interface, so both work on one service.
  Daemon::setServiceStarter("_QBDDeviceEncryptionService", [] {
    auto service = std::make_shared<DeviceEncryptionService>();
    return Daemon::ServiceImplementation{service, deviceEncryptionTable().makeServedInterface(service, log()),
                                         &DeviceEncryptionService::admitsPeer};
  });
}

}  // namespace

}  // namespace Quaybell::DeviceEncryption

void Quaybell::Installation::installQBDDeviceEncryptionService() {
  Quaybell::DeviceEncryption::registerClient();
  Quaybell::DeviceEncryption::installStarter();
  Quaybell::DeviceEncryption::installDeviceEncryptionClient();
}
